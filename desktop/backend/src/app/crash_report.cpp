/*
 * Checks the arguments, shows the crash dialog and, only once its button is pressed, hands the
 * link to the desktop's default handler. The exit code is 2 for bad arguments, 1 when the dialog
 * or the handler fails, and 0 when the link was launched or the dialog ended without a press.
 */
#include "app/crash_report.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "app/test_hooks.hpp"
#include "shell/desktop.hpp"

namespace nembrosa {

int run_crash_report(int argc, char** argv) {
  if (argc != 3) {
    // With argc 0, argv[0] is a null pointer, which %s must not be given.
    std::fprintf(stderr, "usage: %s --crash-report MAILTO-LINK\n", argc > 0 ? argv[0] : "");
    return 2;
  }
  const std::string link = argv[2];
  // Only the crash handler's own kind of link: this mode never opens anything else.
  if (!std::string_view(link).starts_with("mailto:")) {
    std::fprintf(stderr, "the crash report link must be a mailto: link\n");
    return 2;
  }
  auto pressed = shell::run_crash_dialog({
      .title = "Nembrosa Daverizezi Crashed",
      .text = "App crashed with error. Please register to Github and then click report.",
      .report_label = "Report",
      .press_report_when_shown = test_hooks().crash_report_presses_report,
  });
  if (!pressed.ok()) {
    std::fprintf(stderr, "cannot show the crash report: %s\n", pressed.error().short_form().c_str());
    return 1;
  }
  if (!*pressed) return 0;
  if (auto s = shell::launch_default_for_uri(link); !s.ok()) {
    std::fprintf(stderr, "could not open the bug report: %s\n", s.error().short_form().c_str());
    return 1;
  }
  return 0;
}

}  // namespace nembrosa
