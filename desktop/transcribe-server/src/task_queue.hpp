// The HTTP server's request threads, each with its own alternate signal
// stack, so a crash while serving a request still leaves the crash marker.
#pragma once

#include <cstddef>
#include <functional>

#include <httplib.h>

#include "common/signal_stack.hpp"

namespace nembrosa::server {

// cpp-httplib's pool, whose threads make their signal stack at their first task.
class SignalStackTaskQueue : public httplib::TaskQueue {
 public:
  explicit SignalStackTaskQueue(std::size_t threads) : pool_(threads) {}

  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn)] {
      // One per pool thread, kept until the thread ends.
      thread_local const ThreadSignalStack signal_stack;
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

}  // namespace nembrosa::server
