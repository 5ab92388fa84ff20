#include "cmd/analytics.hpp"

#include "analytics/allowlist.hpp"
#include "analytics/analytics.hpp"
#include "analytics/client.hpp"
#include "core/logging.hpp"

namespace nembrosa::cmd {

void track_analytics_event(shell::Invoke invoke, TrackAnalyticsEventArgs args) {
  auto props = analytics::filter_interface_event(args.name, args.props.value_or(nullptr));
  if (!props) {
    // The name is the page's text: it is not logged.
    log::debug(analytics::kTarget, "analytics event from the webview dropped: not on the allowlist");
  } else {
    track_event(invoke.handle(), args.name, std::move(*props));
  }
  invoke.resolver.resolve(nullptr);
}

}  // namespace nembrosa::cmd
