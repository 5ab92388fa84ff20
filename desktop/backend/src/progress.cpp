/*
 * Shows one optional progress value in two places: an event emitted through the app, and the
 * launcher's bar, driven by a D-Bus signal on the session bus. set_progress sends the event first,
 * then taskbar_for chooses between a visible bar, a hidden one and no signal. Nothing is
 * remembered between calls, so the bar is hidden by passing no value.
 */
#include "progress.hpp"

#include <gio/gio.h>

#include <cmath>
#include <limits>

#include "logging.hpp"

namespace nembrosa {

namespace {

constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherObject = "/com/canonical/unity/launcherentry/1";

Status emit_launcher_entry(const shell::App& app, const TaskbarProgress& p) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = err ? err->message : "no session bus";
    g_clear_error(&err);
    return Error(text).context("set taskbar progress");
  }
  const std::string uri = "application://" + app.context().identity.identifier + ".desktop";
  // The parameters are a floating GVariant that the emit call takes over, so what is left to
  // release is the bus reference and, on failure, the error.
  const gboolean ok = g_dbus_connection_emit_signal(bus, nullptr, kLauncherObject, kLauncherInterface,
                                                    "Update", launcher_entry_parameters(uri, p), &err);
  g_object_unref(bus);
  if (!ok) {
    std::string text = err ? err->message : "emit failed";
    g_clear_error(&err);
    return Error(text).context("set taskbar progress");
  }
  return {};
}

}  // namespace

std::optional<TaskbarProgress> taskbar_for(std::optional<double> value) {
  if (!value) return TaskbarProgress{false, 0};
  // The negated comparison also catches NaN. For 1.0 and below no signal goes out, while 42.9
  // shows as 42.
  if (!(*value > 1.0)) return std::nullopt;
  // The bar is a percentage: anything past 100 shows a full bar.
  const double clamped = std::min(*value, 100.0);
  return TaskbarProgress{true, static_cast<std::uint64_t>(std::trunc(clamped))};
}

GVariant* launcher_entry_parameters(const std::string& app_uri, const TaskbarProgress& p) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // The signal carries a fraction: 42 becomes 0.42.
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(static_cast<double>(p.progress) / 100.0));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(p.visible));
  return g_variant_new("(sa{sv})", app_uri.c_str(), &props);
}

Status set_progress(const shell::App& app, std::optional<double> value) {
  if (!app.get_window("main")) return Error("get window");
  if (value) {
    log::debug(kUiTarget, "set_progress_bar {}", *value);
    // JSON has no NaN or infinity, so these are emitted as null.
    app.emit("daverizezi_progress", std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr));
  }
  auto bar = taskbar_for(value);
  if (!bar) return {};
  return emit_launcher_entry(app, *bar);
}

}  // namespace nembrosa
