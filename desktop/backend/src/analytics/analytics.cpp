#include "analytics/analytics.hpp"

#include "core/logging.hpp"

namespace nembrosa {

namespace {
constexpr std::string_view kAnalyticsTarget = "nembrosa_daverizezi::analytics";
}

bool analytics_client_present() { return false; }

void track_event(const shell::App&, std::string_view name, std::optional<nlohmann::json>) {
  if (!analytics_client_present()) {
    log::debug(kAnalyticsTarget, "analytics event '{}' dropped: no Aptabase key in this build", name);
  }
}

void flush_analytics(std::chrono::milliseconds) {}

}  // namespace nembrosa
