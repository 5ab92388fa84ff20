/*
 * Keeps a worker thread fed by a mutex-guarded queue, and holds the one process-wide slot for the
 * application handle used on a crash. Senders push under the lock and wake the worker; the
 * destructor raises a flag, wakes it and joins. The start-up handoff check reads one setting and
 * logs, and analytics events end in a debug line.
 */
#include "services.hpp"

#include <pthread.h>

#include "config_store.hpp"
#include "common/signal_stack.hpp"
#include "logging.hpp"

namespace nembrosa {

namespace {
constexpr std::string_view kAnalyticsTarget = "nembrosa_daverizezi::analytics";
}

Result<std::shared_ptr<KeepAwake>> KeepAwake::start() {
  std::shared_ptr<KeepAwake> k(new KeepAwake());
  try {
    // The thread gets a raw pointer: an owning one would keep the object alive, and the destructor
    // that ends the thread would never run.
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
  // Not joinable when start_thread threw; the object is then destroyed without a worker.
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
    // Stopping wins over queued messages, which are dropped.
    if (stopping_) return;
    queue_.clear();
  }
}

void restore_handoff_at_startup(const shell::App& app) {
  constexpr std::string_view kHandoffTarget = "nembrosa_daverizezi::handoff";
  auto store = open_config_store(app);
  const auto enabled = store.ok() ? (*store)->get("handoff.enabled") : std::nullopt;
  if (!(enabled && *enabled == true)) {
    log::debug(kHandoffTarget, "handoff is disabled; not restoring");
    return;
  }
  log::warn(kHandoffTarget, "handoff is enabled, but this build has no phone handoff; not restoring");
}

CrashAppHandle& crash_app_handle() {
  static CrashAppHandle slot;
  return slot;
}

bool analytics_client_present() { return false; }

void track_event(const shell::App&, std::string_view name, std::optional<nlohmann::json>) {
  if (!analytics_client_present()) {
    log::debug(kAnalyticsTarget, "analytics event '{}' dropped: no Aptabase key in this build", name);
  }
}

void flush_analytics(std::chrono::milliseconds) {}

}  // namespace nembrosa
