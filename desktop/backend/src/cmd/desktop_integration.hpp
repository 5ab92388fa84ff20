// The desktop-integration commands: the dictation indicator, the tray, sleep
// inhibition, typing, the permission answers and the agent skill.
#pragma once

#include <cstdint>
#include <string>

#include "common/json_record.hpp"
#include "desktop_integration/dictation_indicator.hpp"
#include "desktop_integration/keep_awake.hpp"
#include "desktop_integration/tray.hpp"
#include "shell/invoke.hpp"

namespace nembrosa::cmd {

// In each of these structs the string in field() is the JSON key and the pointer is the member it
// fills. The keys are the contract with the page: a member can be renamed freely, a key cannot.
struct ShowIndicatorArgs {
  DictationIndicatorPayload state;
  static constexpr RecordFields fields{"ShowIndicatorArgs", field("state", &ShowIndicatorArgs::state)};
};
struct HideIndicatorArgs {
  // The key is "sessionId" in camel case, unlike the member's name.
  std::uint64_t session_id = 0;
  static constexpr RecordFields fields{"HideIndicatorArgs", field("sessionId", &HideIndicatorArgs::session_id)};
};
struct EnabledArgs {
  bool enabled = false;
  static constexpr RecordFields fields{"EnabledArgs", field("enabled", &EnabledArgs::enabled)};
};
// The labels go to the tray together with the flag, whether it turns the tray on or off.
struct SetTrayArgs {
  bool enabled = false;
  TrayLabels labels;
  static constexpr RecordFields fields{"SetTrayArgs",
      field("enabled", &SetTrayArgs::enabled), field("labels", &SetTrayArgs::labels)};
};
// The tag links a start to its stop: keepawake_stop sends the tag alone, without flags.
struct KeepAwakeStartArgs {
  std::string tag;
  KeepAwakeFlags flags;
  static constexpr RecordFields fields{"KeepAwakeStartArgs",
      field("tag", &KeepAwakeStartArgs::tag), field("flags", &KeepAwakeStartArgs::flags)};
};
struct KeepAwakeStopArgs {
  std::string tag;
  static constexpr RecordFields fields{"KeepAwakeStopArgs", field("tag", &KeepAwakeStopArgs::tag)};
};
struct TypeTextArgs {
  std::string text;
  static constexpr RecordFields fields{"TypeTextArgs", field("text", &TypeTextArgs::text)};
};
// Both strings come from the page; the home folder they are combined with is resolved by the
// command itself.
struct InstallSkillArgs {
  std::string target;
  std::string contents;
  static constexpr RecordFields fields{"InstallSkillArgs",
      field("target", &InstallSkillArgs::target), field("contents", &InstallSkillArgs::contents)};
};

void show_dictation_indicator(shell::Invoke invoke, ShowIndicatorArgs args);
void hide_dictation_indicator(shell::Invoke invoke, HideIndicatorArgs args);
void dictation_indicator_ready(shell::Invoke invoke);
// Replies null both when no indicator runtime is managed and when it holds no payload.
void get_dictation_indicator_state(shell::Invoke invoke);
void set_dictation_indicator_enabled(shell::Invoke invoke, EnabledArgs args);
void get_dictation_indicator_enabled(shell::Invoke invoke);
void set_tray(shell::Invoke invoke, SetTrayArgs args);
void keepawake_start(shell::Invoke invoke, KeepAwakeStartArgs args);
void keepawake_stop(shell::Invoke invoke, KeepAwakeStopArgs args);
// Can return before the reply is sent, because the resolver is carried into the typing callback.
void type_text(shell::Invoke invoke, TypeTextArgs args);
void get_permission_status(shell::Invoke invoke);
void request_permission(shell::Invoke invoke);
void open_permission_settings(shell::Invoke invoke);
void get_agent_paths(shell::Invoke invoke);
void install_agent_skill(shell::Invoke invoke, InstallSkillArgs args);

}  // namespace nembrosa::cmd
