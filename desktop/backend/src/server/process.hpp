// The transcription server as a child process: its command line and
// environment, starting it, waiting for its readiness line and stopping it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "http_client.hpp"
#include "server/child_process.hpp"

namespace nembrosa::server {

// A readiness line is a few dozen bytes; anything this long is not one.
inline constexpr std::size_t kReadyLineLimit = 64 * 1024;
inline constexpr std::chrono::milliseconds kReadyTimeout{60'000};

enum class CpuVariant { Auto, Avx2, Baseline, Sse };
std::string_view cpu_variant_text(CpuVariant v);
// Exact, case-sensitive; anything else (or none) is auto.
CpuVariant parse_cpu_variant(const std::optional<std::string>& text);

struct LoadedModel {
  std::string path;
  std::optional<std::int32_t> gpu_device;
  bool gpu_enabled = true;
  bool operator==(const LoadedModel&) const = default;
};

struct ReadySignal {
  std::string status;
  std::uint16_t port = 0;
  static constexpr RecordFields fields{"ReadySignal",
      field("status", &ReadySignal::status), field("port", &ReadySignal::port)};
};
Result<ReadySignal> parse_ready_signal(std::string_view text);

// "0", or the minutes followed by "m".
std::string unload_timeout_text(std::uint32_t minutes);

// What the child gets besides the program and its arguments.
struct ChildEnvironmentInput {
  std::vector<std::string> parent;  // "NAME=value", the application's own environment
  std::uint32_t unload_timeout_minutes = 0;
  CpuVariant cpu_variant = CpuVariant::Auto;
  std::optional<std::filesystem::path> ffmpeg;
  std::filesystem::path tmpdir;
};
std::vector<std::string> server_child_environment(const ChildEnvironmentInput& in);
// The child's working folder: the executable's own when its path is absolute.
std::optional<std::filesystem::path> server_working_dir(const std::filesystem::path& exe);

struct ServerProcess {
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::optional<LoadedModel> loaded_model;
  std::optional<int> exit_status;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<StderrTail> stderr_tail;
  std::unique_ptr<ChildProcess> child;
  std::uint32_t unload_timeout_minutes = 0;
  std::uint16_t port = 0;
  CpuVariant cpu_variant = CpuVariant::Auto;
  // Unique per spawn in this process: tells a replacement from the same server.
  std::uint64_t serial = 0;

  std::string base_url() const;
};

struct SpawnSettings {
  std::filesystem::path exe;
  std::optional<std::filesystem::path> ffmpeg;
  std::uint32_t unload_timeout_minutes = 0;
  CpuVariant cpu_variant = CpuVariant::Auto;
  std::filesystem::path tmpdir;
  std::chrono::milliseconds ready_timeout = kReadyTimeout;
};
Result<std::unique_ptr<ServerProcess>> spawn_server_process(const SpawnSettings& settings);
void kill_server_process(ServerProcess& p);
std::optional<int> poll_exit_status(ServerProcess& p);
// `exit_grace`: how long a child that closed its output may take to be seen
// ended (its exit and the end of its pipe are not one event).
std::string spawn_failure_context(ChildProcess& child, StderrTail& tail,
                                  std::chrono::milliseconds exit_grace = std::chrono::milliseconds(0));

// The one server the program holds. The lock is held across spawns and
// requests; commands run on runtime threads that may block, so a plain mutex
// does what an asynchronous one would.
struct ServerState {
  std::mutex mutex;
  std::shared_ptr<ServerProcess> process;
  // "api.baseUrl" names the held server: a replacement rewrites it.
  bool api_published = false;
};

// The exit path: kills the held server when the lock is free, and every live
// child through its pidfd in any case.
void stop_server_at_exit(ServerState& state);

}  // namespace nembrosa::server

namespace nembrosa {
using server::ServerProcess;
using server::ServerState;
}  // namespace nembrosa
