// The crash-report mode: the program started again by its crash handler shows
// one dialog and, when asked, opens the prepared bug-report e-mail.
#pragma once

namespace nembrosa {

// `argv` is "PROGRAM --crash-report LINK"; returns the process's exit code.
int run_crash_report(int argc, char** argv);

}  // namespace nembrosa
