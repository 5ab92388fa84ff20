// A stand-in for the desktop's inhibitors on the bus of DBUS_SESSION_BUS_ADDRESS:
//   fake_inhibit_service screensaver|login1 LOG_FILE [--fail]
// "screensaver" owns org.freedesktop.ScreenSaver (Inhibit gives a cookie,
// UnInhibit takes it); "login1" owns org.freedesktop.login1 (Inhibit gives a
// descriptor; the inhibitor lasts until every copy of it is closed). Each call
// and release is one line in LOG_FILE; "ready" once the name is owned.
// With --fail every Inhibit is refused.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Sets up one of two D-Bus services, chosen by g_login1, and answers their calls from a single
// handler. main fills the globals and asks for the bus name; on_bus exports the object, on_name
// logs that the name is held, and on_call then serves requests from the main loop. A screensaver
// caller gets a number, while a login1 caller gets the write end of a pipe whose hang-up makes
// on_released log the number that on_call logged. The XML decides which methods and argument types
// GDBus lets through to on_call.
constexpr const char* kScreenSaverXml = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

constexpr const char* kLogin1Xml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

std::string g_log_path;
bool g_login1 = false;
bool g_fail = false;
// The last number handed out: the first is 1, and calls refused through g_fail take none.
guint32 g_next = 0;

void note(const std::string& line) {
  if (FILE* f = std::fopen(g_log_path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Here data is the inhibitor's number itself, packed into the pointer, so there is nothing to
// free.
gboolean on_released(gint fd, GIOCondition, gpointer data) {
  note("Released " + std::to_string(GPOINTER_TO_UINT(data)));
  close(fd);
  // Removing the source keeps the loop from polling the descriptor just closed.
  return G_SOURCE_REMOVE;
}

// Each path answers inv once. Answering gives up inv, and with it the strings borrowed from
// params, so the log line is written first; a caller holding its reply can then already find that
// line.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
  // Tested ahead of g_fail, so a release is still logged and answered under --fail.
  if (g_strcmp0(method, "UnInhibit") == 0) {
    guint32 cookie = 0;
    g_variant_get(params, "(u)", &cookie);
    note("UnInhibit " + std::to_string(cookie));
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (g_fail) {
    note("Refused");
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                               "inhibiting is not allowed here");
    return;
  }
  const guint32 n = ++g_next;
  if (!g_login1) {
    const gchar *app = nullptr, *reason = nullptr;
    g_variant_get(params, "(&s&s)", &app, &reason);
    note(std::string("Inhibit ") + app + " | " + reason + " -> " + std::to_string(n));
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n));
    return;
  }
  const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
  int fds[2];
  if (pipe(fds) != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no pipe");
    return;
  }
  note(std::string("Inhibit ") + what + " | " + who + " | " + why + " | " + mode + " -> " + std::to_string(n));
  // The read end hears a hang-up once the caller's copy of the write end is closed.
  g_unix_fd_add(fds[0], G_IO_HUP, on_released, GUINT_TO_POINTER(n));
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
  // The "h" value is an index into the list, 0 for its one descriptor, not a descriptor number.
  g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
  // The reply keeps its own reference until it is sent; after that this process's write end closes
  // with the list, and just the caller's copies hold off the hang-up.
  g_object_unref(list);
}

// Runs once connected but before the name is requested, so clients that see the name find the
// object in place.
void on_bus(GDBusConnection* c, const gchar*, gpointer) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(g_login1 ? kLogin1Xml : kScreenSaverXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(c, g_login1 ? "/org/freedesktop/login1" : "/org/freedesktop/ScreenSaver",
                                    info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar*, gpointer) { note("ready"); }

void on_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "fake_inhibit_service: could not own %s\n", name);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc == 4 && std::string(argv[3]) != "--fail") || argc > 4) {
    std::fprintf(stderr, "usage: fake_inhibit_service screensaver|login1 LOG_FILE [--fail]\n");
    return 2;
  }
  g_login1 = std::string(argv[1]) == "login1";
  g_log_path = argv[2];
  g_fail = argc == 4;
  g_bus_own_name(G_BUS_TYPE_SESSION, g_login1 ? "org.freedesktop.login1" : "org.freedesktop.ScreenSaver",
                 G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
