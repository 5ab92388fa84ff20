// Usage events. A build without an analytics client only logs them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace nembrosa {

// Whether this build carries an analytics key and endpoint (a build setting).
bool analytics_client_present();
// Queues a usage event; never fails, never waits. Without an analytics client
// the event is only logged at DEBUG.
void track_event(const shell::App& app, std::string_view name,
                 std::optional<nlohmann::json> properties = std::nullopt);
// Sends queued events within `deadline`; returns at once without a client.
void flush_analytics(std::chrono::milliseconds deadline);

}  // namespace nembrosa
