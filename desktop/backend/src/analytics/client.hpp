// The analytics client of a build that carries an analytics key: the opt-out
// rules, the installation id, the event records, the in-memory queue and its
// upload in batches. No GTK here; the program wires it to the application.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "config/config_store.hpp"
#include "core/env.hpp"
#include "net/download_client.hpp"

namespace nembrosa::analytics {

inline constexpr std::string_view kTarget = "nembrosa_daverizezi::analytics";
inline constexpr std::string_view kClientTarget = "nembrosa_daverizezi::analytics::client";
inline constexpr std::size_t kQueueLimit = 1000;
inline constexpr std::size_t kBatchSize = 25;
inline constexpr std::string_view kInstallIdKey = "analytics_install_id";
inline constexpr std::string_view kEnabledKey = "analytics_enabled";

// Copied into every event's "systemProps".
struct SystemProps {
  std::string app_version;
  std::string os_name;
  std::string os_version;
  std::string locale;
  std::string engine_version;
};

using Clock = std::chrono::system_clock;
using StoreOpener = std::function<Result<std::shared_ptr<ConfigStore>>()>;

struct ClientOptions {
  std::string endpoint;
  std::string app_key;
  std::string app_commit;
  SystemProps system;
  // Whom the uploads' TLS trusts besides the system (the test build only).
  net::DownloadTrust trust;
  // The settings store of the application; an error means it cannot be opened.
  StoreOpener open_store;
  // A command-line run may run beside a live window: it reads a stored id but never saves one.
  bool save_install_id = true;
  EnvLookup env = process_env();
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The opt-out rules: the two environment variables, then the store's setting
// (a store that cannot be opened, passed as null, means off).
bool analytics_enabled(const EnvLookup& env, const ConfigStore* store);

// "%Y-%m-%dT%H:%M:%S.mmmZ" in UTC.
std::string event_timestamp(Clock::time_point when);
// The first 36 hexadecimal digits of SHA-256(install id, key, UTC date).
std::string session_id(std::string_view install_id, std::string_view app_key, Clock::time_point when);
// A random version-4 UUID, lowercase and hyphenated.
std::string random_uuid_v4();
// "2s", "1.5s", "250ms".
std::string format_limit(std::chrono::milliseconds limit);
// "400 Bad Request"; the code alone when it has no common reason phrase.
std::string status_text(long status);

class AnalyticsClient {
 public:
  static Result<std::unique_ptr<AnalyticsClient>> create(ClientOptions options);

  // Never fails and never waits on the network.
  void track(std::string_view name, const std::optional<nlohmann::json>& properties);
  // Sends the queue in batches within `limit`; never fails outward.
  void flush(std::chrono::milliseconds limit);

  // The queued events, oldest first.
  std::vector<nlohmann::json> queued() const;
  // The installation id an event made now would carry.
  std::string install_id();

 private:
  AnalyticsClient(ClientOptions options, net::DownloadClient http);
  bool enabled() const;
  std::string find_install_id(ConfigStore* store);
  std::string fallback_id();
  enum class BatchOutcome { Delivered, Dropped, Kept, TimedOut };
  BatchOutcome send_batch(std::span<const nlohmann::json> batch, std::stop_token stop) const;

  const ClientOptions options_;
  const net::DownloadClient http_;

  mutable std::mutex queue_mutex_;
  std::vector<nlohmann::json> queue_;

  std::mutex id_mutex_;
  std::optional<std::string> install_id_;
  std::once_flag fallback_once_;
  std::string fallback_id_;
};

}  // namespace nembrosa::analytics
