// Commands and hooks that exist only in test builds, for the end-to-end suites.
#pragma once

#include "shell/app.hpp"

namespace nembrosa {

// The test-only commands, and the hooks the suites steer through the
// environment (NEMBROSA_TEST_CRASH_IN_SETUP, NEMBROSA_TEST_FAIL_SETUP,
// NEMBROSA_TEST_CRASH_AUTOREPORT, NEMBROSA_TEST_CA_BUNDLE,
// NEMBROSA_TEST_ANALYTICS_KEY with NEMBROSA_TEST_ANALYTICS_ENDPOINT) and through
// arguments ("testProbes").
void register_test_commands();
void install_test_build_hooks();

}  // namespace nembrosa
