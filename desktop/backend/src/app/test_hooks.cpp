/*
 * Keeps one process-wide set of hooks, built on first use with every default.
 */
#include "app/test_hooks.hpp"

namespace nembrosa {

namespace {
TestHooks& hooks_slot() {
  static TestHooks hooks;
  return hooks;
}
}  // namespace

void install_test_hooks(TestHooks hooks) { hooks_slot() = std::move(hooks); }
const TestHooks& test_hooks() { return hooks_slot(); }

}  // namespace nembrosa
