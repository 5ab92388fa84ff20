// The meeting prompt's decisions, apart from any window: what the detector's
// states, a dismissal and the recording hooks do to the shared fields, and
// where the window goes on a monitor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "meeting_detector/meeting_detector.hpp"
#include "shell/window.hpp"

namespace nembrosa {

using MeetingSource = meeting_detector::MeetingSource;
using MeetingState = meeting_detector::MeetingState;

struct MeetingPromptFields {
  // Recordings in progress; saturating at both ends.
  std::uint32_t recordings = 0;
  // The meeting the detector last reported active.
  std::optional<MeetingSource> current;
  // The source the prompt offers; set means the window is meant to be visible.
  std::optional<MeetingSource> pending;
  // The current meeting needs no prompt any more (dismissed or recorded).
  bool handled = false;
};

enum class PromptAction { None, Show, Hide };
struct PromptChange {
  PromptAction action = PromptAction::None;
  std::optional<MeetingSource> source;  // for Show
  bool operator==(const PromptChange&) const = default;
};

// A state from the detector. Show is only a wish: the caller still checks
// that detection is switched on.
PromptChange apply_detector_state(MeetingPromptFields& f, const MeetingState& state);
// The user declined: the current meeting is handled. True when a prompt was pending.
bool dismiss_pending_prompt(MeetingPromptFields& f);
// A recording started: no prompt for this meeting. True when a prompt was pending.
bool note_recording_started(MeetingPromptFields& f);
void note_recording_stopped(MeetingPromptFields& f);
// Detection switched off: back to no meeting. True when a prompt was pending.
bool reset_meeting_prompt(MeetingPromptFields& f);

// {"source": "zoom" | "teams" | "meet"}
nlohmann::json meeting_prompt_payload(MeetingSource source);

// Logical size of the prompt window and its distance from the monitor's top
// right corner; GTK's coordinates already carry the monitor's scale factor.
inline constexpr int kMeetingPromptWidth = 304;
inline constexpr int kMeetingPromptHeight = 152;
inline constexpr int kMeetingPromptMargin = 20;

// Top left corner of the prompt on `monitor`: its right edge 20 from the
// monitor's right edge, its top 20 below the monitor's top.
std::pair<int, int> meeting_prompt_position(const shell::Monitor& monitor);

}  // namespace nembrosa
