// The application-information commands: network reachability, folders, the
// day's log, the crash file, build facts and the process arguments.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "shell/app.hpp"

namespace nembrosa {

inline constexpr std::string_view kAppCmdTarget = "nembrosa_daverizezi::cmd::app";

// Numeric TCP endpoints, "address:port" (IPv4).
std::vector<std::string> default_online_probes();
// Connects to every endpoint at once and waits for all; true when any connected.
bool probe_online(const std::vector<std::string>& endpoints, std::chrono::milliseconds timeout);

Result<std::filesystem::path> resolve_models_folder(const shell::App& app);
// The process arguments as JSON strings; bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> process_argv();

namespace cmd {

struct IsOnlineArgs {
  std::optional<std::uint64_t> timeout;  // milliseconds
  static constexpr RecordFields fields{"IsOnlineArgs", field("timeout", &IsOnlineArgs::timeout)};
};

void get_logs(shell::Invoke invoke);
void get_logs_folder(shell::Invoke invoke);
void get_models_folder(shell::Invoke invoke);
void rename_crash_file(shell::Invoke invoke);
void is_crashed_recently(shell::Invoke invoke);
void get_commit_hash(shell::Invoke invoke);
void is_avx2_enabled(shell::Invoke invoke);
void get_argv(shell::Invoke invoke);
void get_build_features(shell::Invoke invoke);
void is_online(shell::Invoke invoke, IsOnlineArgs args);
void show_temp_path(shell::Invoke invoke);
void show_log_path(shell::Invoke invoke);
}  // namespace cmd

}  // namespace nembrosa
