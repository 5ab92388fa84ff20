// Sleep inhibition: what each caller tag asks for, and the "keepawake" worker
// thread, the only place that talks to the desktop's services, so a slow or
// failing service never blocks a command.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "common/json_record.hpp"

namespace nembrosa {

struct KeepAwakeFlags {
  bool display = false;  // keep the display from blanking and the screen saver away
  bool idle = false;     // keep the system from sleeping when idle

  bool operator==(const KeepAwakeFlags&) const = default;
};

// The inhibitor's fixed texts.
inline constexpr std::string_view kInhibitReason = "Nembrosa Daverizezi is working";
inline constexpr std::string_view kInhibitAppName = "Nembrosa Daverizezi";
inline constexpr std::string_view kInhibitAppId = "com.nembrosa.daverizezi";

class KeepAwake {
 public:
  // Starts the "keepawake" worker thread; fails when the thread cannot start.
  static Result<std::shared_ptr<KeepAwake>> start();
  // Closes the channel: the worker releases what it holds and ends.
  ~KeepAwake();

  // Store or replace the tag's flags / forget the tag; either way the union
  // of all tags goes to the worker (even when it did not change).
  void start_tag(const std::string& tag, KeepAwakeFlags flags);
  void stop_tag(const std::string& tag);

  // The union of all tags, none when no tag asks for anything.
  static std::optional<KeepAwakeFlags> union_of(const std::map<std::string, KeepAwakeFlags>& tags);

 private:
  KeepAwake() = default;
  // Called with tags_mutex_ held, so messages leave in the order of the updates.
  void apply_locked();
  void worker();

  std::mutex tags_mutex_;
  std::map<std::string, KeepAwakeFlags> tags_;

  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<std::optional<KeepAwakeFlags>> queue_;
  bool closed_ = false;
  std::thread thread_;
};

template <>
struct JsonRead<KeepAwakeFlags> {
  // An object with optional booleans "display" and "idle", or an array of at
  // most two booleans, display first; what is missing is false.
  static Result<KeepAwakeFlags> read(const json& v);
};

}  // namespace nembrosa
