// Sleep inhibition: the caller tags and the "keepawake" worker thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace nembrosa {

// Sleep inhibition: flags by caller tag, and the channel to the "keepawake" thread.
class KeepAwake {
 public:
  struct Message {
    std::string tag;
    nlohmann::json flags;  // null to release the tag
  };
  // Starts the "keepawake" worker thread; fails when the thread cannot start.
  static Result<std::shared_ptr<KeepAwake>> start();
  ~KeepAwake();
  void send(Message message);

  std::mutex tags_mutex;
  std::map<std::string, nlohmann::json> tags;

 private:
  KeepAwake() = default;
  void worker();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nembrosa
