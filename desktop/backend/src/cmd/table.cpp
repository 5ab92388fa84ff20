/*
 * Maps the command name an invoke carries to its handler and runs it. The entries live in one
 * Table, built on first use and constant afterwards, so lookups in it need no lock; commands added
 * through register_extra_commands sit in a separate list under a mutex and are searched second.
 * dispatch_invoke finds the entry, and run_entry either calls it on the dispatching thread or
 * hands it to the shared runtime. install_command_table connects this to the application, and
 * command_table_json writes the same entries out as text.
 */
#include "cmd/table.hpp"

#include <array>
#include <cstdlib>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cmd/analytics.hpp"
#include "cmd/app.hpp"
#include "cmd/audio.hpp"
#include "cmd/config.hpp"
#include "cmd/daverizezi.hpp"
#include "cmd/desktop_integration.hpp"
#include "cmd/meetings.hpp"
#include "cmd/download.hpp"
#include "cmd/files.hpp"
#include "cmd/handoff.hpp"
#include "cmd/server_cmd.hpp"
#include "cmd/ytdlp.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace nembrosa {

namespace {

using enum CommandMode;

// Several names can share a handler: the three open_..._settings commands all run
// open_permission_settings, and the permission status and request groups do the same. The order
// here is the order of command_table and of the JSON.
std::vector<CommandEntry> make_table() {
  return {
      command("get_config_path", Sync, cmd::get_config_path),
      command("write_config_atomically", Sync, cmd::write_config_atomically),
      command("get_logs", Sync, cmd::get_logs),
      command("is_avx2_enabled", Sync, cmd::is_avx2_enabled),
      command("get_commit_hash", Sync, cmd::get_commit_hash),
      command("get_build_features", Sync, cmd::get_build_features),
      command("rename_crash_file", Sync, cmd::rename_crash_file),
      command("is_crashed_recently", Sync, cmd::is_crashed_recently),
      command("get_logs_folder", Sync, cmd::get_logs_folder),
      command("get_models_folder", Sync, cmd::get_models_folder),
      command("get_argv", Sync, cmd::get_argv),
      command("is_online", Async, cmd::is_online),
      command("show_temp_path", Async, cmd::show_temp_path),
      command("show_log_path", Async, cmd::show_log_path),
      command("start_api_server", Async, cmd::start_api_server),
      command("stop_api_server", Async, cmd::stop_api_server),
      command("get_api_base_url", Async, cmd::get_api_base_url),
      command("get_model_metadata", Async, cmd::get_model_metadata),
      command("get_gpu_devices", Async, cmd::get_gpu_devices),
      command("load_model", Async, cmd::load_model),
      command("download_model", Async, cmd::download_model),
      command("cleanup_partial_downloads", Sync, cmd::cleanup_partial_downloads),
      command("check_model_files", Sync, cmd::check_model_files),
      command("daverizezi", Async, cmd::daverizezi_command),
      command("pick_media_paths", Async, cmd::pick_media_paths),
      command("glob_files", Async, cmd::glob_files),
      command("open_path", Async, cmd::open_path),
      command("get_temp_path", Sync, cmd::get_temp_path),
      command("get_ffmpeg_path", Sync, cmd::get_ffmpeg_path),
      command("get_default_projects_path", Sync, cmd::get_default_projects_path),
      command("get_save_path", Sync, cmd::get_save_path),
      command("get_path_dst", Sync, cmd::get_path_dst),
      command("get_audio_devices", Sync, cmd::get_audio_devices),
      command("start_record", Async, cmd::start_record),
      command("get_latest_ytdlp_version", Async, cmd::get_latest_ytdlp_version),
      command("download_ytdlp", Async, cmd::download_ytdlp),
      command("download_audio", Async, cmd::download_audio),
      command("show_dictation_indicator", Sync, cmd::show_dictation_indicator),
      command("hide_dictation_indicator", Sync, cmd::hide_dictation_indicator),
      command("dictation_indicator_ready", Sync, cmd::dictation_indicator_ready),
      command("get_dictation_indicator_state", Sync, cmd::get_dictation_indicator_state),
      command("set_dictation_indicator_enabled", Sync, cmd::set_dictation_indicator_enabled),
      command("get_dictation_indicator_enabled", Sync, cmd::get_dictation_indicator_enabled),
      command("meeting_prompt_ready", Sync, cmd::meeting_prompt_ready),
      command("get_meeting_prompt_state", Sync, cmd::get_meeting_prompt_state),
      command("set_meeting_detection_enabled", Sync, cmd::set_meeting_detection_enabled),
      command("get_meeting_detection_enabled", Sync, cmd::get_meeting_detection_enabled),
      command("dismiss_meeting_prompt", Sync, cmd::dismiss_meeting_prompt),
      command("set_tray", Sync, cmd::set_tray),
      command("keepawake_start", Sync, cmd::keepawake_start),
      command("keepawake_stop", Sync, cmd::keepawake_stop),
      command("type_text", Sync, cmd::type_text),
      command("get_agent_paths", Sync, cmd::get_agent_paths),
      command("install_agent_skill", Sync, cmd::install_agent_skill),
      command("open_microphone_settings", Sync, cmd::open_permission_settings),
      command("open_screen_recording_settings", Sync, cmd::open_permission_settings),
      command("open_system_audio_settings", Sync, cmd::open_permission_settings),
      command("get_microphone_permission_status", Sync, cmd::get_permission_status),
      command("get_screen_recording_permission_status", Sync, cmd::get_permission_status),
      command("get_system_audio_permission_status", Sync, cmd::get_permission_status),
      command("request_microphone_permission", Async, cmd::request_permission),
      command("request_screen_recording_permission", Async, cmd::request_permission),
      command("request_system_audio_permission", Async, cmd::request_permission),
      command("handoff_start", Async, cmd::handoff_start),
      command("handoff_stop", Async, cmd::handoff_stop),
      command("handoff_status", Async, cmd::handoff_status),
      command("handoff_revoke_device", Async, cmd::handoff_revoke_device),
      command("handoff_revoke_all", Async, cmd::handoff_revoke_all),
      command("handoff_regenerate_token", Async, cmd::handoff_regenerate_token),
      command("track_analytics_event", Sync, cmd::track_analytics_event),
  };
}

// Each is heard by the commands named beside it.
constexpr std::array<std::string_view, 6> kPageEvents = {
    "stop_record",                      // start_record
    "abort_daverizezi",                 // daverizezi
    "abort_download",                   // download_model, download_ytdlp
    "ytdlp-cancel",                     // download_audio
    "meeting-prompt-start-recording",   // the meeting prompt asks "main" to record
    "meeting-prompt-recording-result",  // and "main" answers it
};

// No command name is shorter or longer; anything outside is rejected unread.
constexpr std::size_t kShortestName = 8;
// "get_logs" has 8 bytes and "get_screen_recording_permission_status" has 38. A new name beyond
// either bound needs the bound moved with it, or Table aborts when it is built.
constexpr std::size_t kLongestName = 38;

// Member initializers run before the constructor body, so entries is full when by_length is
// filled. The array has 39 slots so that 38 is itself an index; slots 0 to 7 stay empty.
struct Table {
  std::vector<CommandEntry> entries = make_table();
  // Entry indices by name length, so a lookup compares only same-length names.
  std::array<std::vector<std::size_t>, kLongestName + 1> by_length;

  Table() {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t n = entries[i].name.size();
      // Tested before by_length is indexed, since a length above 38 would reach past the array.
      if (n < kShortestName || n > kLongestName) {
        // A name outside the bounds could never be matched: a mistake in the table above.
        std::fprintf(stderr, "command name out of bounds: %.*s\n", static_cast<int>(n), entries[i].name.data());
        std::abort();
      }
      by_length[n].push_back(i);
    }
  }
};

// A function-local static is built once even when several threads arrive together, and it is not
// changed later, so the pointers match_command hands out stay valid until the program exits.
const Table& table() {
  static const Table t;
  return t;
}

std::mutex g_extra_mutex;
// Callers hold g_extra_mutex for as long as they use the returned list.
std::vector<CommandEntry>& extra_commands() {
  static std::vector<CommandEntry> extra;
  return extra;
}

// Sync returns after the handler has run, Async returns at once and the answer comes later through
// the resolver. The result says that the invoke was taken, not that the command succeeded.
bool run_entry(const CommandEntry& entry, shell::Invoke invoke) {
  if (entry.mode == CommandMode::Sync) {
    entry.run(std::move(invoke));
  } else {
    // The handler is copied into the task because an extra entry lives in a vector that may move
    // its elements when more are registered. The lambda is mutable so that the invoke can be moved
    // out of it.
    shell::Runtime::shared().spawn(
        [run = entry.run, invoke = std::move(invoke)]() mutable { run(std::move(invoke)); });
  }
  return true;
}

}  // namespace

CommandEntry command(std::string_view name, CommandMode mode, void (*handler)(shell::Invoke)) {
  return CommandEntry{name, mode, handler, {}};
}

// The empty handler makes built() false. dispatch_invoke then returns false for the name without
// going on to the extra commands.
CommandEntry not_built(std::string_view name, CommandMode mode) { return CommandEntry{name, mode, {}, {}}; }

std::span<const CommandEntry> command_table() { return table().entries; }

// For "set_tray" n is 8, so it is compared with get_logs and get_argv and then matches, and no
// other entry is looked at.
const CommandEntry* match_command(std::string_view name) {
  const std::size_t n = name.size();
  if (n < kShortestName || n > kLongestName) return nullptr;
  const Table& t = table();
  for (std::size_t i : t.by_length[n]) {
    if (t.entries[i].name == name) return &t.entries[i];
  }
  return nullptr;
}

std::string command_table_json() {
  nlohmann::ordered_json commands = nlohmann::ordered_json::array();
  for (const auto& e : command_table()) {
    nlohmann::ordered_json row;
    row["name"] = e.name;
    row["mode"] = e.mode == CommandMode::Sync ? "sync" : "async";
    row["built"] = e.built();
    if (e.built()) {
      // Assigned before the loop so that a command without arguments gets an empty list; null is
      // kept for commands that are not built.
      row["args"] = nlohmann::ordered_json::array();
      for (auto key : e.arg_keys) row["args"].push_back(key);
    } else {
      row["args"] = nullptr;
    }
    commands.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["commands"] = std::move(commands);
  return out.dump(2) + "\n";
}

std::span<const std::string_view> command_page_events() { return kPageEvents; }

void install_command_table(shell::AppBuilder& builder) {
  builder.invoke_handler(dispatch_invoke);
  builder.page_events(kPageEvents);
}

// Neither duplicates nor the length bounds are checked here. The first extra entry of a name wins,
// and one that repeats a name of the table is never reached.
void register_extra_commands(std::span<const CommandEntry> entries) {
  std::lock_guard lock(g_extra_mutex);
  for (const auto& e : entries) extra_commands().push_back(e);
}

bool dispatch_invoke(shell::Invoke invoke) {
  if (const CommandEntry* entry = match_command(invoke.command)) {
    if (!entry->built()) return false;
    return run_entry(*entry, std::move(invoke));
  }
  // The lock is held until run_entry returns, so a Sync extra command runs under it and must not
  // register or dispatch extra commands itself.
  std::lock_guard lock(g_extra_mutex);
  for (const auto& entry : extra_commands()) {
    if (entry.name == invoke.command) return run_entry(entry, std::move(invoke));
  }
  return false;
}

}  // namespace nembrosa
