#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "common/signal_stack.hpp"

namespace nembrosa {
namespace {

constexpr int kHandledExit = 42;

// AddressSanitizer gives every thread a signal stack of its own and handles
// stack overflows itself, so what these tests show cannot be seen under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  if (kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer owns the threads' signal stacks"

void exit_from_handler(int) { _exit(kHandledExit); }

// Runs until the thread's stack is gone; every frame stays, as nothing is a tail call.
[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: keeps the recursion from looking endless
  return overflow_stack(depth + 1) + frame[0];
}

void install_segv_handler_on_alternate_stack() {
  struct sigaction action {};
  action.sa_handler = exit_from_handler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}

TEST(ThreadSignalStackDeathTest, AThreadThatOverflowsItsStackStillReachesTheHandler) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_segv_handler_on_alternate_stack();
        start_thread([] { overflow_stack(0); }).join();
      },
      testing::ExitedWithCode(kHandledExit), "");
  // What the helper is for: without it the handler has no stack to run on.
  EXPECT_EXIT(
      {
        install_segv_handler_on_alternate_stack();
        std::thread([] { overflow_stack(0); }).join();
      },
      testing::KilledBySignal(SIGSEGV), "");
}

stack_t current_signal_stack() {
  stack_t s{};
  EXPECT_EQ(sigaltstack(nullptr, &s), 0);
  return s;
}

TEST(ThreadSignalStack, LastsAsLongAsTheObjectAndKeepsAStackThatWasThere) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  std::thread([] {
    ASSERT_NE(current_signal_stack().ss_flags & SS_DISABLE, 0);
    {
      const ThreadSignalStack stack;
      EXPECT_TRUE(stack.active());
      const stack_t s = current_signal_stack();
      EXPECT_EQ(s.ss_flags & SS_DISABLE, 0);
      EXPECT_GE(s.ss_size, 64u * 1024);
      // A second one on the same thread leaves the first in place.
      const ThreadSignalStack nested;
      EXPECT_FALSE(nested.active());
      EXPECT_EQ(current_signal_stack().ss_sp, s.ss_sp);
    }
    EXPECT_NE(current_signal_stack().ss_flags & SS_DISABLE, 0);
  }).join();
}

}  // namespace
}  // namespace nembrosa
