#include "core/command_error.hpp"

#include <array>

#include "core/logging.hpp"

namespace nembrosa {

CommandError internal_command_error(Error error) {
  return CommandError{"internal_error", error.short_form()};
}

nlohmann::ordered_json command_error_to_json(const CommandError& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  return out;
}

void log_error(std::optional<Error> error) {
  if (!error) return;
  log::error(kErrorTarget, "Error: {}", error->full_form());
}

void log_shell_error(const Status& result) {
  if (result.ok()) return;
  log::error(kErrorTarget, "Error: {}", result.error().full_form());
}

namespace {

using enum CommandMode;

constexpr std::array kCommands{
    CommandInfo{"get_config_path", Sync},
    CommandInfo{"write_config_atomically", Sync},
    CommandInfo{"get_logs", Sync},
    CommandInfo{"is_avx2_enabled", Sync},
    CommandInfo{"get_commit_hash", Sync},
    CommandInfo{"get_build_features", Sync},
    CommandInfo{"rename_crash_file", Sync},
    CommandInfo{"is_crashed_recently", Sync},
    CommandInfo{"get_logs_folder", Sync},
    CommandInfo{"get_models_folder", Sync},
    CommandInfo{"get_argv", Sync},
    CommandInfo{"is_online", Async},
    CommandInfo{"show_temp_path", Async},
    CommandInfo{"show_log_path", Async},
    CommandInfo{"start_api_server", Async},
    CommandInfo{"stop_api_server", Async},
    CommandInfo{"get_api_base_url", Async},
    CommandInfo{"get_model_metadata", Async},
    CommandInfo{"get_gpu_devices", Async},
    CommandInfo{"load_model", Async},
    CommandInfo{"download_model", Async},
    CommandInfo{"cleanup_partial_downloads", Sync},
    CommandInfo{"check_model_files", Sync},
    CommandInfo{"daverizezi", Async},
    CommandInfo{"pick_media_paths", Async},
    CommandInfo{"glob_files", Async},
    CommandInfo{"open_path", Async},
    CommandInfo{"get_temp_path", Sync},
    CommandInfo{"get_ffmpeg_path", Sync},
    CommandInfo{"get_default_projects_path", Sync},
    CommandInfo{"get_save_path", Sync},
    CommandInfo{"get_path_dst", Sync},
    CommandInfo{"get_audio_devices", Sync},
    CommandInfo{"start_record", Async},
    CommandInfo{"get_latest_ytdlp_version", Async},
    CommandInfo{"download_ytdlp", Async},
    CommandInfo{"download_audio", Async},
    CommandInfo{"show_dictation_indicator", Sync},
    CommandInfo{"hide_dictation_indicator", Sync},
    CommandInfo{"dictation_indicator_ready", Sync},
    CommandInfo{"get_dictation_indicator_state", Sync},
    CommandInfo{"set_dictation_indicator_enabled", Sync},
    CommandInfo{"get_dictation_indicator_enabled", Sync},
    CommandInfo{"meeting_prompt_ready", Sync},
    CommandInfo{"get_meeting_prompt_state", Sync},
    CommandInfo{"set_meeting_detection_enabled", Sync},
    CommandInfo{"get_meeting_detection_enabled", Sync},
    CommandInfo{"dismiss_meeting_prompt", Sync},
    CommandInfo{"set_tray", Sync},
    CommandInfo{"keepawake_start", Sync},
    CommandInfo{"keepawake_stop", Sync},
    CommandInfo{"type_text", Sync},
    CommandInfo{"get_agent_paths", Sync},
    CommandInfo{"install_agent_skill", Sync},
    CommandInfo{"open_microphone_settings", Sync},
    CommandInfo{"open_screen_recording_settings", Sync},
    CommandInfo{"open_system_audio_settings", Sync},
    CommandInfo{"get_microphone_permission_status", Sync},
    CommandInfo{"get_screen_recording_permission_status", Sync},
    CommandInfo{"get_system_audio_permission_status", Sync},
    CommandInfo{"request_microphone_permission", Async},
    CommandInfo{"request_screen_recording_permission", Async},
    CommandInfo{"request_system_audio_permission", Async},
    CommandInfo{"handoff_start", Async},
    CommandInfo{"handoff_stop", Async},
    CommandInfo{"handoff_status", Async},
    CommandInfo{"handoff_revoke_device", Async},
    CommandInfo{"handoff_revoke_all", Async},
    CommandInfo{"handoff_regenerate_token", Async},
    CommandInfo{"track_analytics_event", Sync},
};

// No command name is shorter or longer; anything outside is rejected unread.
constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 38;

constexpr bool names_within_bounds() {
  for (const auto& c : kCommands) {
    if (c.name.size() < kShortestName || c.name.size() > kLongestName) return false;
  }
  return true;
}
static_assert(names_within_bounds());

// Commands grouped by name length so a lookup compares only same-length names.
struct ByLength {
  std::array<std::size_t, kCommands.size()> order{};
  std::array<std::size_t, kLongestName + 2> first{};  // index into `order` per length
};

constexpr ByLength group_by_length() {
  ByLength g;
  std::size_t k = 0;
  for (std::size_t len = 0; len <= kLongestName; ++len) {
    g.first[len] = k;
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
      if (kCommands[i].name.size() == len) g.order[k++] = i;
    }
  }
  g.first[kLongestName + 1] = k;
  return g;
}

constexpr ByLength kByLength = group_by_length();

}  // namespace

std::span<const CommandInfo> command_table() { return kCommands; }

std::optional<CommandInfo> match_command(std::string_view name) {
  const std::size_t n = name.size();
  if (n < kShortestName || n > kLongestName) return std::nullopt;
  for (std::size_t k = kByLength.first[n]; k < kByLength.first[n + 1]; ++k) {
    const CommandInfo& c = kCommands[kByLength.order[k]];
    if (c.name == name) return c;
  }
  return std::nullopt;
}

}  // namespace nembrosa
