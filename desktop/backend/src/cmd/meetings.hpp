// The meeting prompt's commands: the prompt page's and the settings screen's.
#pragma once

#include "core/command_args.hpp"
#include "shell/invoke.hpp"

namespace nembrosa {

namespace cmd {

struct MeetingDetectionArgs {
  bool enabled = false;
  static constexpr RecordFields fields{"MeetingDetectionArgs", field("enabled", &MeetingDetectionArgs::enabled)};
};

void meeting_prompt_ready(shell::Invoke invoke);
void get_meeting_prompt_state(shell::Invoke invoke);
void dismiss_meeting_prompt(shell::Invoke invoke);
void set_meeting_detection_enabled(shell::Invoke invoke, MeetingDetectionArgs args);
void get_meeting_detection_enabled(shell::Invoke invoke);

}  // namespace cmd

}  // namespace nembrosa
