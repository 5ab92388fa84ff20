// The meeting prompt's shared state and its window, which exists hidden from
// the start of window mode and is only shown and hidden afterwards.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa {

enum class MeetingSource { Zoom, Teams, Meet };

struct MeetingPromptRuntime {
  std::mutex mutex;
  // The running detector: its stop flag and thread (filled by the detector feature).
  std::optional<std::thread> detector;
  unsigned recordings = 0;
  std::optional<MeetingSource> current;
  std::optional<MeetingSource> pending;
  bool handled = false;
};

inline constexpr std::string_view kMeetingPromptLabel = "meeting-prompt";

Result<shell::Window> create_meeting_prompt_window(const shell::App& app);
Result<shell::Window> ensure_meeting_prompt_window(const shell::App& app);
void hide_meeting_prompt_window(const shell::App& app);

// The recording hooks: while a recording runs no prompt is offered, and the
// meeting it started in counts as handled (it stays so after the recording).
void meeting_prompt_recording_started(const shell::App& app);
void meeting_prompt_recording_stopped(const shell::App& app);

}  // namespace nembrosa
