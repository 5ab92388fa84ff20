// An unbounded channel between two threads: any number of senders, one
// receiver. The last sender going away closes it; the receiver going away
// makes every later send fail, which tells the sender nobody listens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nembrosa::meeting_detector {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { close(); }

  // False when the receiver is gone (or this sender was closed); the value is dropped.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  // Gives up this end; the channel closes when no sender is left.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->ready.notify_all();
    core_.reset();
  }

  bool valid() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // A queued value, or Closed once the queue is empty and no sender is left, or
  // Timeout when `deadline` passes first. Values sent before the close are
  // still delivered.
  template <class Clock, class Duration>
  Received<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(core_->mutex);
    const auto has_news = [&] { return !core_->queue.empty() || core_->senders == 0; };
    if (!core_->ready.wait_until(lock, deadline, has_news)) return {RecvStatus::Timeout, std::nullopt};
    if (core_->queue.empty()) return {RecvStatus::Closed, std::nullopt};
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return {RecvStatus::Value, std::move(value)};
  }

  // The same without waiting: Timeout when nothing is queued and a sender is left.
  Received<T> try_recv() {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    std::lock_guard lock(core_->mutex);
    if (core_->queue.empty()) {
      return {core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
    }
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return {RecvStatus::Value, std::move(value)};
  }

  bool valid() const { return core_ != nullptr; }

 private:
  void release() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    core_->queue.clear();
    // core_ itself is released with the object.
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace nembrosa::meeting_detector
