/*
 * Decides when the meeting prompt appears and disappears, and where, through plain functions over
 * MeetingPromptFields that take no lock themselves. Detector states set `current` and `pending`;
 * dismissals and recordings set `handled`, which suppresses offers until the detector reports no
 * meeting or the fields are reset.
 */
#include "meetings/meeting_prompt_state.hpp"

#include <cmath>
#include <limits>

namespace nembrosa {

PromptChange apply_detector_state(MeetingPromptFields& f, const MeetingState& state) {
  const auto before = f.pending;
  if (!state.recording) {
    f.current.reset();
    f.pending.reset();
    f.handled = false;
    return before ? PromptChange{PromptAction::Hide, std::nullopt} : PromptChange{};
  }
  f.current = state.source;
  // A meeting that starts during a recording is never offered, not even after it.
  if (f.recordings > 0) f.handled = true;
  const bool suppress = f.handled || !state.source || f.recordings > 0;
  f.pending = suppress ? std::nullopt : state.source;
  // Repeated states are silent: a first state with source A gives Show, the same state again gives
  // no action, and a change to source B gives Show once more.
  if (f.pending == before) return {};
  if (suppress) return {PromptAction::Hide, std::nullopt};
  return {PromptAction::Show, f.pending};
}

bool dismiss_pending_prompt(MeetingPromptFields& f) {
  // Without a current meeting nothing is marked, so a late dismissal cannot suppress the next
  // meeting.
  if (f.current) f.handled = true;
  const bool was = f.pending.has_value();
  f.pending.reset();
  return was;
}

bool note_recording_started(MeetingPromptFields& f) {
  if (f.recordings < std::numeric_limits<std::uint32_t>::max()) ++f.recordings;
  if (f.current) f.handled = true;
  const bool was = f.pending.has_value();
  f.pending.reset();
  return was;
}

void note_recording_stopped(MeetingPromptFields& f) {
  if (f.recordings > 0) --f.recordings;
}

bool reset_meeting_prompt(MeetingPromptFields& f) {
  const bool was = f.pending.has_value();
  // `recordings` is left alone, since switching detection off ends no recording.
  f.current.reset();
  f.pending.reset();
  f.handled = false;
  return was;
}

nlohmann::json meeting_prompt_payload(MeetingSource source) {
  return nlohmann::json{{"source", std::string(meeting_detector::source_name(source))}};
}

namespace {
int to_coordinate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  // Converting an out-of-range double to int is undefined behaviour, so both ends are clamped
  // first.
  if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}
}  // namespace

std::pair<int, int> meeting_prompt_position(const shell::Monitor& m) {
  // A monitor 1920 wide at x = 1920 gives 1920 + 1920 - 324 = 3516.
  const double x = static_cast<double>(m.x) + m.width - (kMeetingPromptWidth + kMeetingPromptMargin);
  const double y = static_cast<double>(m.y) + kMeetingPromptMargin;
  return {to_coordinate(x), to_coordinate(y)};
}

}  // namespace nembrosa
