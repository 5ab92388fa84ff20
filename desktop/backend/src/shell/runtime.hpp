// The shared asynchronous runtime: a thread pool for asynchronous commands and
// background tasks, created on first use, plus posting work to the main loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace nembrosa::shell {

class Runtime {
 public:
  // The process-wide runtime, started on first use.
  static Runtime& shared();

  // Runs `task` on a worker. A task may block for a long time (a server
  // spawn waits up to a minute): when every worker is busy a new one starts,
  // so blocked tasks never starve the others.
  void spawn(std::function<void()> task);

  std::size_t worker_count() const;

 private:
  Runtime() = default;
  void worker_loop();

  // Idle workers above the core count leave after this long without work.
  static constexpr std::chrono::seconds kIdleExit{30};
  // A ceiling on threads, far above what the program ever runs at once.
  static constexpr std::size_t kMaxWorkers = 256;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

// Runs `fn` on the GTK main thread, after what was posted before it.
void post_to_main(std::function<void()> fn);
// Whether the calling thread is the main (GTK) thread.
bool on_main_thread();
// Marks the calling thread as the main thread; done once before the loop runs.
void mark_main_thread();

}  // namespace nembrosa::shell
