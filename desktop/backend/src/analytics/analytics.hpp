// Usage events of the program. Only a build with an analytics key and ingest
// endpoint (build settings) carries a client; without one, events are only
// logged at DEBUG and nothing is ever sent.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace nembrosa {

// Whether this build carries an analytics key and endpoint.
bool analytics_client_present();
// Queues a usage event; never fails, never waits. The first event sets the
// client up with the application it belongs to.
void track_event(const shell::App& app, std::string_view name,
                 std::optional<nlohmann::json> properties = std::nullopt);
// Sends queued events within `deadline`; returns at once without a client.
void flush_analytics(std::chrono::milliseconds deadline);

}  // namespace nembrosa
