/*
 * Claims a name on the session bus for the first process and, when another process holds it, sends
 * this launch's arguments there. claim_single_instance exports a D-Bus object, requests the name,
 * and then either keeps both in the static Claim or drops the object and calls forward. In the
 * owner, on_method_call unpacks a later launch, answers it and posts it to the main loop, where
 * deliver runs the callback or queues the launch until the plugin's initialize supplies the App.
 * release_single_instance gives the claim up when the event loop ends.
 */
#include "single_instance.hpp"

#include <gio/gio.h>

#include <optional>
#include <utility>

#include "core/logging.hpp"
#include "shell/runtime.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::single_instance";
constexpr char kMethod[] = "ExecuteCallback";
// A running instance that has not taken the arguments in this long is wedged, not busy.
constexpr int kForwardTimeoutMs = 5000;
// RequestName flags and replies, as the D-Bus protocol defines them.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

using Launch = std::pair<std::vector<std::string>, std::string>;

// The claim of this process; main thread only.
struct Claim {
  // Non-null exactly while this process holds the claim: a second claim is refused on it, and a
  // release without a claim returns early.
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::string bus_name;
  SecondInstanceCallback callback;
  std::optional<App> app;
  std::vector<Launch> pending;  // launches that came before the application existed
};

Claim& claim() {
  static Claim c;
  return c;
}

std::string gerror_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Bus-name elements hold [A-Za-z0-9_-] and do not start with a digit.
std::string sanitize(std::string_view identifier, bool allow_dash) {
  // With dashes allowed, "com.7zip.my-app" becomes "com._7zip.my-app"; without them,
  // "com._7zip.my_app". Dots that would leave an empty element are dropped, so ".a..b." gives
  // "a.b".
  std::string out;
  bool element_start = true;
  for (char c : identifier) {
    if (c == '.') {
      if (!element_start) out += '.';
      element_start = true;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (element_start && c >= '0' && c <= '9') out += '_';
    out += (alnum || c == '_' || (allow_dash && c == '-')) ? c : '_';
    element_start = false;
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// D-Bus interface names, unlike bus names, cannot hold a dash, so dashes turn into underscores
// here.
std::string interface_name(std::string_view identifier) {
  return sanitize(identifier, false) + ".SingleInstance";
}

// GDBus checks incoming calls against this description before the handler runs, which is why
// on_method_call can unpack the parameters without testing their types. The argument types must
// stay in step with the tuple that forward builds.
std::string introspection_xml(std::string_view identifier) {
  return fmt::format(
      "<node><interface name='{}'><method name='{}'>"
      "<arg type='as' name='argv' direction='in'/><arg type='s' name='cwd' direction='in'/>"
      "</method></interface></node>",
      interface_name(identifier), kMethod);
}

void deliver(Launch launch) {
  Claim& c = claim();
  // Between a won claim and the plugin's initialize there is no App to hand over, so the launch
  // waits in the queue.
  if (!c.app) {
    c.pending.push_back(std::move(launch));
    return;
  }
  App app = *c.app;
  if (c.callback) c.callback(app, std::move(launch.first), std::move(launch.second));
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer) {
  if (g_strcmp0(method, kMethod) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  gchar** argv = nullptr;
  const gchar* cwd = nullptr;
  // This format allocates just the array; its strings and cwd point into the parameters. They are
  // copied into the launch before the reply goes out, because replying gives up the invocation
  // that keeps the parameters alive.
  g_variant_get(parameters, "(^a&s&s)", &argv, &cwd);
  Launch launch;
  for (gchar** a = argv; a != nullptr && *a != nullptr; ++a) launch.first.emplace_back(*a);
  launch.second = cwd != nullptr ? cwd : "";
  g_free(argv);  // the strings belong to `parameters`
  // Answer first: the new launch only waits to know its arguments arrived.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  log::debug(kTarget, "a later launch handed over {} arguments", launch.first.size());
  post_to_main([launch = std::move(launch)]() mutable { deliver(std::move(launch)); });
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

// Asks the bus daemon for the name and returns its numeric answer. Without the do-not-queue flag a
// later process would wait in line and become owner once the first one ended, instead of learning
// at once that the name is taken.
Result<guint32> request_name(GDBusConnection* connection, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return Error(gerror_text(error)).context(fmt::format("could not request {}", name));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer;
}

// Calls the owner's exported method and waits for its empty reply, which confirms that the
// arguments arrived and not that the callback has run. The no-auto-start flag keeps the bus from
// launching a service if the owner has vanished since the name was refused.
Status forward(GDBusConnection* connection, std::string_view identifier,
               const std::vector<std::string>& argv, const std::string& cwd) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&args, "s", a.c_str());
  GError* error = nullptr;
  const std::string name = single_instance_bus_name(identifier);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, name.c_str(), single_instance_object_path(identifier).c_str(),
      interface_name(identifier).c_str(), kMethod, g_variant_new("(ass)", &args, cwd.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kForwardTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    return Error(gerror_text(error)).context("the running instance did not take the arguments");
  }
  g_variant_unref(reply);
  return {};
}

class SingleInstancePlugin : public Plugin {
 public:
  std::string_view name() const override { return "single-instance"; }
  Status initialize(App& app) override {
    Claim& c = claim();
    // From here on deliver calls the callback directly, so this must be set before the queued
    // launches are posted again.
    c.app = app;
    // A process on its way out takes no more launches: the next one starts afresh.
    WindowObserver observer;
    observer.loop_ended = [] { release_single_instance(); };
    app.observe_windows(std::move(observer));
    // Launches that came while the application was being built.
    for (auto& launch : std::exchange(c.pending, {})) {
      post_to_main([launch = std::move(launch)]() mutable { deliver(std::move(launch)); });
    }
    return {};
  }
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    invoke.resolver.reject(fmt::format("Command plugin:single-instance|{} not found", command));
  }
};

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
  return sanitize(identifier, true) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view identifier) {
  std::string path = "/" + sanitize(identifier, false);
  // Object paths separate elements with slashes and allow no dashes, hence the sanitizing without
  // dashes above.
  for (char& ch : path)
    if (ch == '.') ch = '/';
  return path + "/SingleInstance";
}

Result<SingleInstanceOutcome> claim_single_instance(std::string_view identifier,
                                                    std::vector<std::string> argv,
                                                    std::string cwd,
                                                    SecondInstanceCallback callback) {
  const std::string name = single_instance_bus_name(identifier);
  const std::string path = single_instance_object_path(identifier);
  // An identifier with nothing usable, such as "...", sanitizes to nothing and leaves
  // ".SingleInstance", which is no valid bus name and is refused here before the bus is touched.
  if (!g_dbus_is_name(name.c_str()) || !g_variant_is_object_path(path.c_str())) {
    return Error(fmt::format("no D-Bus name can be made from the identifier {}", identifier));
  }
  Claim& c = claim();
  if (c.connection != nullptr) return Error("the single instance was claimed already");

  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    return Error(gerror_text(error)).context("could not connect to the session bus");
  }
  // Losing the bus later must not end the program.
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  // The object is exported before the name is owned, so a launch that sees
  // the name can always call it.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml(identifier).c_str(), &error);
  if (node == nullptr) {
    g_object_unref(connection);
    return Error(gerror_text(error)).context("bad single-instance interface");
  }
  const guint registration = g_dbus_connection_register_object(
      connection, path.c_str(), node->interfaces[0], &kVTable, nullptr, nullptr, &error);
  // The registration holds its own reference to the interface description, so the node can go
  // whether or not the export worked.
  g_dbus_node_info_unref(node);
  if (registration == 0) {
    g_object_unref(connection);
    return Error(gerror_text(error)).context(fmt::format("could not export {}", path));
  }

  auto answer = request_name(connection, name);
  // Both answers mean that this connection holds the name. The connection reference and the
  // registration then pass to the claim, and release_single_instance gives them back.
  if (answer.ok() && (*answer == kPrimaryOwner || *answer == kAlreadyOwner)) {
    c.connection = connection;
    c.registration = registration;
    c.bus_name = name;
    c.callback = std::move(callback);
    log::debug(kTarget, "owning {}", name);
    return SingleInstanceOutcome::First;
  }
  // This process is not the owner, so its own object is withdrawn before the error is returned or
  // the arguments are forwarded.
  g_dbus_connection_unregister_object(connection, registration);
  if (!answer.ok()) {
    g_object_unref(connection);
    return std::move(answer).error();
  }
  Status sent = forward(connection, identifier, argv, cwd);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  if (!sent.ok()) return std::move(sent).error();
  return SingleInstanceOutcome::Forwarded;
}

void release_single_instance() {
  Claim& c = claim();
  if (c.connection == nullptr) return;
  g_dbus_connection_unregister_object(c.connection, c.registration);
  GError* error = nullptr;
  // Waits for the daemon's answer, so after a successful call the name is free before a restart
  // replaces the process image. A failure is just logged, since the process is ending anyway.
  GVariant* reply = g_dbus_connection_call_sync(
      c.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", c.bus_name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    log::warn(kTarget, "could not release {}: {}", c.bus_name, gerror_text(error));
  } else {
    g_variant_unref(reply);
  }
  g_object_unref(c.connection);
  // Makes a second call do nothing, which matters because a restart calls this directly and the
  // loop_ended observer calls it too.
  c.connection = nullptr;
}

std::unique_ptr<Plugin> single_instance_plugin() { return std::make_unique<SingleInstancePlugin>(); }

}  // namespace nembrosa::shell
