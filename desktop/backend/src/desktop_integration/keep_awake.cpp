#include "desktop_integration/keep_awake.hpp"
#include "common/signal_stack.hpp"

#include <pthread.h>

namespace nembrosa {

Result<std::shared_ptr<KeepAwake>> KeepAwake::start() {
  std::shared_ptr<KeepAwake> k(new KeepAwake());
  try {
    k->thread_ = start_thread([raw = k.get()] {
      pthread_setname_np(pthread_self(), "keepawake");
      raw->worker();
    });
  } catch (const std::system_error&) {
    return Error("failed to spawn the keepawake thread");
  }
  return k;
}

KeepAwake::~KeepAwake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void KeepAwake::send(Message message) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
  }
  wake_.notify_one();
}

void KeepAwake::worker() {
  // Drains requests until the sleep-inhibition backend takes them over.
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    queue_.clear();
  }
}

}  // namespace nembrosa
