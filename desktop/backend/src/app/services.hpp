// Shared state registered at process start, and the usage-event services of a
// build without an analytics client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "server/process.hpp"  // ServerState, the transcription server the program holds
#include "shell/app.hpp"

namespace nembrosa {

// The tray icon, when one is shown (filled by the tray feature).
struct TrayState {
  std::mutex mutex;
  std::optional<std::string> icon_id;
};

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

// The phone-handoff endpoint slot, empty until the handoff feature starts one.
struct HandoffEndpoint;
struct HandoffState {
  std::mutex mutex;
  std::shared_ptr<HandoffEndpoint> endpoint;
};

// The dictation indicator's current payload, if one is shown.
struct DictationIndicatorRuntime {
  std::mutex mutex;
  std::optional<nlohmann::json> payload;
};

// The application handle a fatal-signal report may use; set by the start-up routine.
struct CrashAppHandle {
  std::mutex mutex;
  std::optional<shell::App> app;
};
CrashAppHandle& crash_app_handle();

// Restores the phone-handoff endpoint in the background when "handoff.enabled" is true.
void restore_handoff_at_startup(const shell::App& app);

// Whether this build carries an analytics key and endpoint (a build setting).
bool analytics_client_present();
// Queues a usage event; never fails, never waits. Without an analytics client
// the event is only logged at DEBUG.
void track_event(const shell::App& app, std::string_view name,
                 std::optional<nlohmann::json> properties = std::nullopt);
// Sends queued events within `deadline`; returns at once without a client.
void flush_analytics(std::chrono::milliseconds deadline);

}  // namespace nembrosa
