// The meeting prompt's commands: the prompt page's and the settings screen's.
#pragma once

#include "core/command_args.hpp"
#include "shell/invoke.hpp"

namespace nembrosa {

namespace cmd {

struct MeetingDetectionArgs {
  bool enabled = false;
};

void meeting_prompt_ready(shell::Invoke invoke);
void get_meeting_prompt_state(shell::Invoke invoke);
void dismiss_meeting_prompt(shell::Invoke invoke);
void set_meeting_detection_enabled(shell::Invoke invoke, MeetingDetectionArgs args);
void get_meeting_detection_enabled(shell::Invoke invoke);

}  // namespace cmd

template <>
struct RecordFields<cmd::MeetingDetectionArgs> {
  static constexpr std::string_view name = "MeetingDetectionArgs";
  static constexpr auto fields = std::tuple{field("enabled", &cmd::MeetingDetectionArgs::enabled)};
};

}  // namespace nembrosa
