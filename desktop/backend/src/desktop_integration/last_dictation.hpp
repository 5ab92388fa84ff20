// When the last dictation recording finished: a one-shot permission to type.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace nembrosa {

// One process-wide value, never written to disk. The recording finish stores
// the time a recording stopped; the typing command takes it out (empty after).
class LastDictationFinished {
 public:
  using Clock = std::chrono::steady_clock;

  static LastDictationFinished& instance() {
    static LastDictationFinished value;
    return value;
  }

  void store(Clock::time_point when) {
    std::lock_guard lock(mutex_);
    value_ = when;
  }

  std::optional<Clock::time_point> take() {
    std::lock_guard lock(mutex_);
    auto taken = value_;
    value_.reset();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> value_;
};

}  // namespace nembrosa
