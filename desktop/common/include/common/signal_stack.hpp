// Alternate signal stacks for the threads we start.
//
// A fatal-signal handler installed with SA_ONSTACK runs on the crashing
// thread's alternate stack, if that thread has one, and on the thread's own
// stack otherwise; a thread that overflowed its stack then faults again in the
// handler and dies without a report. The alternate stack is a setting of each
// thread, so every thread we create makes its own first thing.
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

namespace nembrosa {

// Gives the calling thread an alternate signal stack for as long as the
// object lives; create and destroy it on the same thread. A thread that has
// one already keeps it. Never fails outward: without memory for the stack the
// thread runs as it would have without it (see active()).
class ThreadSignalStack {
 public:
  ThreadSignalStack() noexcept;
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  // Whether this object set the thread's alternate stack.
  bool active() const { return mapping_ != nullptr; }
  // The usable size of the stack (a guard page below it is not counted).
  static std::size_t size();

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
};

// A std::thread running `f(args...)` with a ThreadSignalStack of its own.
template <class F, class... Args>
std::thread start_thread(F&& f, Args&&... args) {
  return std::thread([f = std::forward<F>(f), ... args = std::forward<Args>(args)]() mutable {
    const ThreadSignalStack signal_stack;
    std::invoke(std::move(f), std::move(args)...);
  });
}

}  // namespace nembrosa
