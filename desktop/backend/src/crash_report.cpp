#include "crash_report.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace nembrosa {

namespace {

constexpr int kReportResponse = 1;

#ifdef NEMBROSA_TEST_HOOKS
gboolean press_report(gpointer button) {
  gtk_button_clicked(GTK_BUTTON(button));
  return G_SOURCE_REMOVE;
}

void on_dialog_mapped(GtkWidget*, gpointer button) { g_idle_add(press_report, button); }
#endif

}  // namespace

int run_crash_report(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s --crash-report MAILTO-LINK\n", argc > 0 ? argv[0] : "");
    return 2;
  }
  const std::string_view link = argv[2];
  // Only the crash handler's own kind of link: this mode never opens anything else.
  if (!link.starts_with("mailto:")) {
    std::fprintf(stderr, "the crash report link must be a mailto: link\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot show the crash report: no display\n");
    return 1;
  }
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
      "App crashed with error. Please register to Github and then click report.");
  gtk_window_set_title(GTK_WINDOW(dialog), "Nembrosa Daverizezi Crashed");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  GtkWidget* report = gtk_dialog_add_button(GTK_DIALOG(dialog), "Report", kReportResponse);
#ifdef NEMBROSA_TEST_HOOKS
  const char* autoreport = std::getenv("NEMBROSA_TEST_CRASH_AUTOREPORT");
  if (autoreport && std::string_view(autoreport) == "1") {
    g_signal_connect(dialog, "map", G_CALLBACK(on_dialog_mapped), report);
  }
#else
  (void)report;
#endif
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (response != kReportResponse) return 0;

  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(argv[2], nullptr, &error)) {
    std::fprintf(stderr, "could not open the bug report: %s\n",
                 error ? error->message : "unknown error");
    g_clear_error(&error);
    return 1;
  }
  return 0;
}

}  // namespace nembrosa
