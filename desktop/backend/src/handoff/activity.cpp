#include "handoff/activity.hpp"

#include "core/command_error.hpp"

namespace nembrosa::handoff {

std::string handoff_activity_json(const HandoffActivity& activity) {
  // Replacement rather than a throw: a file name from the phone may not be UTF-8.
  return to_json(activity).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status emit_handoff_activity(const HandoffHost& host, const HandoffActivity& activity) {
  return host.emit_to_main(kActivityEvent, handoff_activity_json(activity));
}

void emit_handoff_state(const HandoffHost& host, std::string state, std::optional<std::string> message) {
  log_shell_error(emit_handoff_activity(host, HandoffActivity{.state = std::move(state), .message = std::move(message)}));
}

}  // namespace nembrosa::handoff
