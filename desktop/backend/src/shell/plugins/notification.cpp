/*
 * Answers the page's notification commands and sends notifications to the desktop over D-Bus.
 * Permission queries are settled at once inside handle, while "notify" reads its options, starts
 * an asynchronous bus call and returns before the outcome is known. on_notified settles the
 * request later, when the service replies, fails or runs out of time. A heap copy of the resolver
 * travels with the call, because the Invoke is gone by then.
 */
#include "notification.hpp"

#include <gio/gio.h>

#include "core/command_args.hpp"
#include "core/logging.hpp"

namespace nembrosa::shell {

struct NotifyOptions {
  std::string title;
  std::optional<std::string> body;
  static constexpr RecordFields fields{"NotifyOptions",
      field("title", &NotifyOptions::title), field("body", &NotifyOptions::body)};
};

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::notification";
// A notification service answers at once; one that does not is not there.
constexpr int kCallTimeoutMs = 5000;

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the Resolver that notify allocated, so it is freed on both the failure and the
  // success path.
  std::unique_ptr<Resolver> resolver(static_cast<Resolver*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    const std::string text = fmt::format("could not show the notification: {}", error ? error->message : "?");
    g_clear_error(&error);
    log::warn(kTarget, "{}", text);
    resolver->reject(text);
    return;
  }
  // The reply only carries the notification's id, which is dropped; the page gets null.
  g_variant_unref(reply);
  resolver->resolve(nullptr);
}

class NotificationPlugin : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }

  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    // Desktop notifications need no permission here.
    if (command == "is_permission_granted") return invoke.resolver.resolve(true);
    if (command == "request_permission" || command == "permission_state") return invoke.resolver.resolve("granted");
    if (command == "notify") return notify(std::move(invoke));
    invoke.resolver.reject(fmt::format("{} is not available on this platform", invoke.command));
  }

 private:
  void notify(Invoke invoke) {
    auto options = read_arg<NotifyOptions>(invoke.args, "options", invoke.command);
    if (!options.ok()) return invoke.resolver.reject(options.error().short_form());
    GError* error = nullptr;
    // Blocks until the bus is connected. The returned reference is given back at the end of this
    // method.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      invoke.resolver.reject(fmt::format("could not show the notification: no session bus: {}", error ? error->message : "?"));
      g_clear_error(&error);
      return;
    }
    const std::string app_name(invoke.handle().context().identity.product_name);
    const std::string app_icon(invoke.handle().context().identity.identifier);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_icon.c_str()));
    // The arguments are application name, id to replace (0 makes a new notification), icon, title,
    // body, actions, hints and expiry (-1 leaves it to the service). A missing body goes out as
    // "". Building the tuple consumes both builders, so neither is cleared here.
    GVariant* params = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, app_icon.c_str(), options->title.c_str(),
                                     options->body.value_or("").c_str(), &actions, &hints, -1);
    // The call takes over the floating params, and a reply of any type other than (u) reaches
    // on_notified as an error.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_notified,
                           new Resolver(invoke.resolver));
    // Drops only this method's reference; the pending call holds its own on the connection.
    g_object_unref(bus);
  }
};

}  // namespace

std::unique_ptr<Plugin> notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace nembrosa::shell
