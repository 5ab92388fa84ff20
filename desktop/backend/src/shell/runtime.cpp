/*
 * Runs tasks on detached worker threads that share one queue and passes work back to the GLib main
 * loop. Runtime::spawn queues a task and either wakes an idle worker or starts one, and
 * worker_loop takes tasks in order with mutex_ released while they run. mutex_ guards the queue
 * and both counters.
 */
#include "runtime.hpp"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

#include "core/logging.hpp"
#include "common/signal_stack.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::runtime";

std::thread::id g_main_thread;

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Runtime& Runtime::shared() {
  // Never destroyed: detached workers may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // A woken worker lowers idle_ only once it holds the lock again, so the queue length is compared
  // instead: with one idle worker, a second task queued before it wakes gives 2 > 1 and starts a
  // thread.
  queue_.push_back(std::move(task));
  // Every queued task needs a worker of its own that is free to take it.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  if (workers_ >= kMaxWorkers) {
    log::warn(kTarget, "runtime at {} workers; the task waits for a free one", workers_);
    return;
  }
  ++workers_;
  lock.unlock();
  start_thread([this] { worker_loop(); }).detach();
}

std::size_t Runtime::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void Runtime::worker_loop() {
  pthread_setname_np(pthread_self(), "nembrosa-rt");
  const std::size_t core = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      ++idle_;
      const bool woke = wake_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
      --idle_;
      // Only a timed-out worker above the core count leaves; hardware_concurrency may report 0,
      // hence the floor of 2.
      if (!woke && workers_ > core) {
        --workers_;
        return;
      }
      if (!woke) continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void post_to_main(std::function<void()> fn) {
  // Default priority idle sources run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

// False on every thread until mark_main_thread has run, since a default id matches no running
// thread.
bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

}  // namespace nembrosa::shell
