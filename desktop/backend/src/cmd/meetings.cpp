/*
 * Passes the meeting prompt's commands on to the functions of the same names in the outer
 * namespace and sends back null, a value or the error.
 */
#include "cmd/meetings.hpp"

#include "meetings/meeting_prompt.hpp"

namespace nembrosa::cmd {

namespace {
void answer(const shell::Invoke& invoke, const Status& s) {
  if (!s.ok()) return invoke.resolver.reject_error(s.error());
  invoke.resolver.resolve(nullptr);
}
}  // namespace

void meeting_prompt_ready(shell::Invoke invoke) {
  answer(invoke, nembrosa::meeting_prompt_ready(invoke.handle(), invoke.window_label));
}

void get_meeting_prompt_state(shell::Invoke invoke) {
  // There are two layers here: a failed lookup rejects, while a successful one may still hold no
  // prompt, which replies null. Hence the double dereference for the prompt itself.
  auto pending = pending_meeting_prompt(invoke.handle());
  if (!pending.ok()) return invoke.resolver.reject_error(pending.error());
  invoke.resolver.resolve(*pending ? meeting_prompt_payload(**pending) : nlohmann::json(nullptr));
}

void dismiss_meeting_prompt(shell::Invoke invoke) {
  answer(invoke, nembrosa::dismiss_meeting_prompt(invoke.handle()));
}

void set_meeting_detection_enabled(shell::Invoke invoke, MeetingDetectionArgs args) {
  answer(invoke, nembrosa::set_meeting_detection_enabled(invoke.handle(), args.enabled));
}

void get_meeting_detection_enabled(shell::Invoke invoke) {
  invoke.resolver.resolve(is_meeting_detection_enabled(invoke.handle()));
}

}  // namespace nembrosa::cmd
