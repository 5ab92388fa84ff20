// A tray host stand-in on the session bus: it owns
// org.kde.StatusNotifierWatcher, says a host is present, and writes each item
// that registers to the file named by the first argument, one line
// "<bus name> <object path>", so a test can reach the item and its menu.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Keeps a list of registered tray items and shows it over D-Bus as a method, a signal and
// properties. main creates the list and requests the name, on_bus exports the object, and on_call
// then adds items that on_get reads back. Callbacks run on the one main loop, so the shared list
// needs no lock. Entries are not removed or merged: an item registering twice is listed and logged
// twice.
constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string g_log_path;
// Owns its strings through g_free, so what is added must be allocated by GLib.
GPtrArray* g_items = nullptr;

void note(const std::string& line) {
  if (FILE* f = std::fopen(g_log_path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Handles both declared methods: a host registration skips the block and just gets the empty reply
// at the end.
void on_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // Items pass either their object path or a bus name.
    const std::string path = arg[0] == '/' ? arg : "/StatusNotifierItem";
    // With sender ":1.7", the argument "/Tray" gives name ":1.7" and item ":1.7/Tray"; the
    // argument "org.demo.App" gives item "org.demo.App/StatusNotifierItem".
    const std::string name = arg[0] == '/' ? sender : arg;
    const std::string item = name + path;
    g_ptr_array_add(g_items, g_strdup(item.c_str()));
    // The log separates name and path with a space, unlike the joined form in the list and the
    // signal. It is written before the signal and the reply, so whoever receives either can
    // already read the line.
    note(name + " " + path);
    g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                 gpointer) {
  if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems, as GDBus passes on just the properties declared
  // in the XML. Giving the builder its type up front makes an empty list a valid "as" value.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < g_items->len; ++i) g_variant_builder_add(&b, "s", g_ptr_array_index(g_items, i));
  return g_variant_builder_end(&b);
}

void on_bus(GDBusConnection* c, const gchar*, gpointer) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar*, gpointer) { note("ready"); }

// Also reached when another process already holds the name, because the flags in main do not ask
// to replace it, or when the bus cannot be reached. Exiting lets a waiting test see the failure
// instead of a missing "ready".
void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "fake_status_watcher: could not own org.kde.StatusNotifierWatcher\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_status_watcher LOG_FILE\n");
    return 2;
  }
  g_log_path = argv[1];
  // The log path and the list must exist before the loop runs, since the callbacks use both
  // without checking.
  g_items = g_ptr_array_new_with_free_func(g_free);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                 on_name, on_lost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
