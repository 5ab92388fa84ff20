// Commands and hooks that exist only in test builds, for the end-to-end suites.
#pragma once

#include "../shell/app.hpp"

namespace nembrosa {

void register_test_commands();
// Native listeners the suites observe through "test_native_events".
void install_test_listeners(const shell::App& app);
// Raises SIGSEGV when NEMBROSA_TEST_CRASH_IN_SETUP is "1" (the start-up
// routine calls it while the crash handler is attached).
void maybe_crash_for_test();

}  // namespace nembrosa
