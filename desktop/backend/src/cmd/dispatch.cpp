/*
 * Routes an invoke to the function registered under its name. A name that match_command knows is
 * searched for in the built table alone, and any other name in the extra table alone, so an extra
 * entry can never stand in for a known command. The matching entry then takes the invoke over and
 * runs on the calling thread or on the shared runtime, depending on its mode.
 */
#include "dispatch.hpp"

#include <mutex>
#include <vector>

#include "shell/runtime.hpp"
#include "app.hpp"
#include "config.hpp"
#include "daverizezi.hpp"
#include "server_cmd.hpp"

namespace nembrosa {

namespace {

// Commands of this build, by name; a name of the full table that is not here
// has not been built yet and is answered as unknown, never faked.
const std::vector<CommandEntry>& built_commands() {
  // Built once, on the first call, and constant afterwards, so concurrent lookups need no lock.
  static const std::vector<CommandEntry> table = {
      {"get_config_path", CommandMode::Sync, cmd::get_config_path},
      {"write_config_atomically", CommandMode::Sync, cmd::write_config_atomically},
      {"load_model", CommandMode::Async, cmd::load_model},
      {"get_model_metadata", CommandMode::Async, cmd::get_model_metadata},
      {"get_gpu_devices", CommandMode::Async, cmd::get_gpu_devices},
      {"start_api_server", CommandMode::Async, cmd::start_api_server},
      {"get_api_base_url", CommandMode::Async, cmd::get_api_base_url},
      {"stop_api_server", CommandMode::Async, cmd::stop_api_server},
      {"daverizezi", CommandMode::Async, cmd::daverizezi_command},
      {"get_logs", CommandMode::Sync, cmd::get_logs},
      {"is_avx2_enabled", CommandMode::Sync, cmd::is_avx2_enabled},
      {"get_commit_hash", CommandMode::Sync, cmd::get_commit_hash},
      {"get_build_features", CommandMode::Sync, cmd::get_build_features},
      {"rename_crash_file", CommandMode::Sync, cmd::rename_crash_file},
      {"is_crashed_recently", CommandMode::Sync, cmd::is_crashed_recently},
      {"get_logs_folder", CommandMode::Sync, cmd::get_logs_folder},
      {"get_models_folder", CommandMode::Sync, cmd::get_models_folder},
      {"get_argv", CommandMode::Sync, cmd::get_argv},
      {"is_online", CommandMode::Async, cmd::is_online},
      {"show_temp_path", CommandMode::Async, cmd::show_temp_path},
      {"show_log_path", CommandMode::Async, cmd::show_log_path},
  };
  return table;
}

// No lock guards this list, and push_back can move its entries: register everything before invokes
// can arrive on another thread.
std::vector<CommandEntry>& extra_commands() {
  static std::vector<CommandEntry> extra;
  return extra;
}

bool run_entry(const CommandEntry& entry, shell::Invoke invoke) {
  if (entry.mode == CommandMode::Sync) {
    entry.run(std::move(invoke));
  } else {
    // The task owns a copy of the function and the moved invoke, since it can outlive this call.
    // The lambda is mutable so that it can move the invoke out again.
    shell::Runtime::shared().spawn(
        [run = entry.run, invoke = std::move(invoke)]() mutable { run(std::move(invoke)); });
  }
  // True means the invoke was handed over, not that the command succeeded; failures travel through
  // the resolver.
  return true;
}

}  // namespace

void register_extra_commands(std::span<const CommandEntry> entries) {
  for (const auto& e : entries) extra_commands().push_back(e);
}

bool dispatch_invoke(shell::Invoke invoke) {
  if (auto info = match_command(invoke.command)) {
    for (const auto& entry : built_commands()) {
      if (entry.name == info->name) return run_entry(entry, std::move(invoke));
    }
    return false;
  }
  for (const auto& entry : extra_commands()) {
    // The first match wins, so of two extra entries with one name the earlier registered one runs.
    if (entry.name == invoke.command) return run_entry(entry, std::move(invoke));
  }
  return false;
}

}  // namespace nembrosa
