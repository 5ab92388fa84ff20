// Transcription and download progress: the "daverizezi_progress" event to
// every window and the taskbar bar of "main".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa {

inline constexpr std::string_view kUiTarget = "nembrosa_daverizezi::cmd::ui";

// What the taskbar shows: hidden, or a whole percentage.
struct TaskbarProgress {
  bool visible = false;
  std::uint64_t progress = 0;
};
// The taskbar state for `value`, or none when the taskbar is left as it was.
std::optional<TaskbarProgress> taskbar_for(std::optional<double> value);

// A value emits the event (and above 1 shows the bar); none hides the bar.
Status set_progress(const shell::App& app, std::optional<double> value);

}  // namespace nembrosa
