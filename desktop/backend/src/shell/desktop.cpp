/*
 * Wraps GTK, GIO and D-Bus calls so that their failures come back as the program's own errors
 * instead of GLib's. GError results pass through one helper that copies the message and frees the
 * original. The crash dialog initializes GTK itself and blocks until it is answered, while
 * launcher progress goes out as a session bus signal.
 */
#include "shell/desktop.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "core/command_error.hpp"

namespace nembrosa::shell {

namespace {

constexpr int kReportResponse = 1;
constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherObject = "/com/canonical/unity/launcherentry/1";

// Removing the source makes this a single click; otherwise the idle callback would run again and
// again.
gboolean press_button(gpointer button) {
  gtk_button_clicked(GTK_BUTTON(button));
  return G_SOURCE_REMOVE;
}

// The click waits for an idle turn because "map" arrives while the dialog is still being shown,
// before gtk_dialog_run listens for a response.
void on_dialog_mapped(GtkWidget*, gpointer button) { g_idle_add(press_button, button); }

// The message must be copied before g_clear_error frees it. The call also nulls the caller's
// pointer, and the fallback covers a failure that set no error.
Error take_gerror(GError*& err, std::string_view fallback) {
  std::string text = err ? err->message : std::string(fallback);
  g_clear_error(&err);
  return Error(std::move(text));
}

}  // namespace

std::string web_view_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

Result<bool> run_crash_dialog(const CrashDialog& d) {
  // Unlike gtk_init, the check returns on failure instead of ending the process, so the caller
  // gets an error it can handle.
  if (!gtk_init_check(nullptr, nullptr)) return Error("no display");
  // GTK wants NUL-terminated text, which a string_view does not promise, hence the copies.
  const std::string text(d.text);
  const std::string title(d.title);
  const std::string label(d.report_label);
  // Passing the text through "%s" keeps any percent sign in it literal.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GtkWidget* report = gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), kReportResponse);
  if (d.press_report_when_shown) g_signal_connect(dialog, "map", G_CALLBACK(on_dialog_mapped), report);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog by other means gives one of GTK's negative response codes, so it counts as
  // not reported.
  return response == kReportResponse;
}

Status launch_default_for_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    return take_gerror(err, "unknown error");
  }
  return {};
}

GVariant* launcher_entry_parameters(const std::string& app_uri, bool visible, std::uint64_t percent) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // The signal carries a fraction: 45 percent is sent as 0.45.
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(static_cast<double>(percent) / 100.0));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  // Collecting "a{sv}" from the builder's address also ends the builder, so it needs no clearing.
  return g_variant_new("(sa{sv})", app_uri.c_str(), &props);
}

Status set_launcher_progress(const App& app, bool visible, std::uint64_t percent) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return take_gerror(err, "no session bus").context("set taskbar progress");
  const std::string uri = "application://" + app.context().identity.identifier + ".desktop";
  // Emitting takes over the floating parameters, so they are not released here. Success means the
  // signal was handed to the connection, not that a launcher received it.
  const gboolean ok = g_dbus_connection_emit_signal(bus, nullptr, kLauncherObject, kLauncherInterface, "Update",
                                                    launcher_entry_parameters(uri, visible, percent), &err);
  g_object_unref(bus);
  if (!ok) return take_gerror(err, "emit failed").context("set taskbar progress");
  return {};
}

void show_main_window(const App& app) {
  auto window = app.get_window("main");
  if (!window) {
    log_error(Error("the main window does not exist"));
    return;
  }
  // All three calls run, in this order, before the loop looks at the results, so one failure does
  // not stop the others.
  for (Status s : {window->unminimize(), window->show(), window->set_focus()}) {
    if (!s.ok()) log_error(std::move(s).error());
  }
}

}  // namespace nembrosa::shell
