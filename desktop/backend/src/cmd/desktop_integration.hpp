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

struct ShowIndicatorArgs {
  DictationIndicatorPayload state;
};
struct HideIndicatorArgs {
  std::uint64_t session_id = 0;
};
struct EnabledArgs {
  bool enabled = false;
};
struct SetTrayArgs {
  bool enabled = false;
  TrayLabels labels;
};
struct KeepAwakeStartArgs {
  std::string tag;
  KeepAwakeFlags flags;
};
struct KeepAwakeStopArgs {
  std::string tag;
};
struct TypeTextArgs {
  std::string text;
};
struct InstallSkillArgs {
  std::string target;
  std::string contents;
};

void show_dictation_indicator(shell::Invoke invoke, ShowIndicatorArgs args);
void hide_dictation_indicator(shell::Invoke invoke, HideIndicatorArgs args);
void dictation_indicator_ready(shell::Invoke invoke);
void get_dictation_indicator_state(shell::Invoke invoke);
void set_dictation_indicator_enabled(shell::Invoke invoke, EnabledArgs args);
void get_dictation_indicator_enabled(shell::Invoke invoke);
void set_tray(shell::Invoke invoke, SetTrayArgs args);
void keepawake_start(shell::Invoke invoke, KeepAwakeStartArgs args);
void keepawake_stop(shell::Invoke invoke, KeepAwakeStopArgs args);
void type_text(shell::Invoke invoke, TypeTextArgs args);
void get_permission_status(shell::Invoke invoke);
void request_permission(shell::Invoke invoke);
void open_permission_settings(shell::Invoke invoke);
void get_agent_paths(shell::Invoke invoke);
void install_agent_skill(shell::Invoke invoke, InstallSkillArgs args);

}  // namespace nembrosa::cmd

namespace nembrosa {

template <>
struct RecordFields<cmd::ShowIndicatorArgs> {
  static constexpr std::string_view name = "ShowIndicatorArgs";
  static constexpr auto fields = std::tuple{field("state", &cmd::ShowIndicatorArgs::state)};
};
template <>
struct RecordFields<cmd::HideIndicatorArgs> {
  static constexpr std::string_view name = "HideIndicatorArgs";
  static constexpr auto fields = std::tuple{field("sessionId", &cmd::HideIndicatorArgs::session_id)};
};
template <>
struct RecordFields<cmd::EnabledArgs> {
  static constexpr std::string_view name = "EnabledArgs";
  static constexpr auto fields = std::tuple{field("enabled", &cmd::EnabledArgs::enabled)};
};
template <>
struct RecordFields<cmd::SetTrayArgs> {
  static constexpr std::string_view name = "SetTrayArgs";
  static constexpr auto fields =
      std::tuple{field("enabled", &cmd::SetTrayArgs::enabled), field("labels", &cmd::SetTrayArgs::labels)};
};
template <>
struct RecordFields<cmd::KeepAwakeStartArgs> {
  static constexpr std::string_view name = "KeepAwakeStartArgs";
  static constexpr auto fields = std::tuple{field("tag", &cmd::KeepAwakeStartArgs::tag),
                                            field("flags", &cmd::KeepAwakeStartArgs::flags)};
};
template <>
struct RecordFields<cmd::KeepAwakeStopArgs> {
  static constexpr std::string_view name = "KeepAwakeStopArgs";
  static constexpr auto fields = std::tuple{field("tag", &cmd::KeepAwakeStopArgs::tag)};
};
template <>
struct RecordFields<cmd::TypeTextArgs> {
  static constexpr std::string_view name = "TypeTextArgs";
  static constexpr auto fields = std::tuple{field("text", &cmd::TypeTextArgs::text)};
};
template <>
struct RecordFields<cmd::InstallSkillArgs> {
  static constexpr std::string_view name = "InstallSkillArgs";
  static constexpr auto fields = std::tuple{field("target", &cmd::InstallSkillArgs::target),
                                            field("contents", &cmd::InstallSkillArgs::contents)};
};

}  // namespace nembrosa
