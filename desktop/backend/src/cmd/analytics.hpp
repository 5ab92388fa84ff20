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
};

// Only allowed events and properties reach the analytics; replies null either way.
void track_analytics_event(shell::Invoke invoke, TrackAnalyticsEventArgs args);

}  // namespace cmd

template <>
struct RecordFields<cmd::TrackAnalyticsEventArgs> {
  static constexpr std::string_view name = "TrackAnalyticsEventArgs";
  static constexpr auto fields = std::tuple{field("name", &cmd::TrackAnalyticsEventArgs::name),
                                            field("props", &cmd::TrackAnalyticsEventArgs::props)};
};

}  // namespace nembrosa
