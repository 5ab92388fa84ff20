// Desktop facilities outside the windows that the program's features use:
// the web view's version, the crash report's dialog, the taskbar progress and
// bringing the main window forward.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <glib.h>

#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

// "MAJOR.MINOR.MICRO" of the web engine the windows run on.
std::string web_view_version();

struct CrashDialog {
  std::string_view title;
  std::string_view text;
  std::string_view report_label;
  // Presses the report button as soon as the dialog shows (test builds).
  bool press_report_when_shown = false;
};
// Shows the dialog modally in a process that has no windows of its own yet.
// True when the report button was pressed; fails without a display.
Result<bool> run_crash_dialog(const CrashDialog& dialog);
// Opens `uri` with the desktop's default handler.
Status launch_default_for_uri(const std::string& uri);

// The taskbar bar of the program's launcher entry: hidden, or a whole percentage.
Status set_launcher_progress(const App& app, bool visible, std::uint64_t percent);
// The launcher-entry Update parameters for the desktop id `app_uri` (floating reference).
GVariant* launcher_entry_parameters(const std::string& app_uri, bool visible, std::uint64_t percent);

// Un-minimizes, shows and focuses "main"; failures are logged.
void show_main_window(const App& app);

}  // namespace nembrosa::shell
