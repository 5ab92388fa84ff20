// The interface's usage events.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "shell/invoke.hpp"

namespace nembrosa {

namespace cmd {

struct TrackAnalyticsEventArgs {
  std::string name;
  std::optional<nlohmann::json> props;
  static constexpr RecordFields fields{"TrackAnalyticsEventArgs",
      field("name", &TrackAnalyticsEventArgs::name), field("props", &TrackAnalyticsEventArgs::props)};
};

// Only allowed events and properties reach the analytics; replies null either way.
void track_analytics_event(shell::Invoke invoke, TrackAnalyticsEventArgs args);

}  // namespace cmd

}  // namespace nembrosa
