// Usage events of the program. Only a program whose settings carry an
// analytics key and ingest endpoint has a client; without one, events are
// only logged at DEBUG and nothing is ever sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/download_client.hpp"
#include "shell/app.hpp"

namespace nembrosa {

// What the analytics client is set up with; the program manages one as the
// application's state before it runs.
struct AnalyticsSettings {
  std::string key;
  std::string endpoint;
  // Whom the uploads trust besides the system's authorities.
  net::DownloadTrust trust;
  // Only a windowed launch keeps the install id it makes.
  bool save_install_id = false;
};
// The key and endpoint this build was configured with (both empty by default).
AnalyticsSettings build_analytics_settings();

// Whether the application's settings carry an analytics key and endpoint.
bool analytics_client_present(const shell::App& app);
// Queues a usage event; never fails, never waits. The first event sets the
// client up with the application it belongs to.
void track_event(const shell::App& app, std::string_view name,
                 std::optional<nlohmann::json> properties = std::nullopt);
// Sends queued events within `deadline`; returns at once without a client.
void flush_analytics(std::chrono::milliseconds deadline);

}  // namespace nembrosa
