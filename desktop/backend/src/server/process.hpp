// The transcription server as a child process: locating the executable,
// starting it, waiting for its readiness line, the tail of its standard error,
// describing how it ended and stopping it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fs_util.hpp"
#include "http_client.hpp"

namespace nembrosa::server {

inline constexpr std::string_view kProcessTarget = "nembrosa_daverizezi::server::process";
inline constexpr std::string_view kServerBinaryName = "nembrosa-transcribe-server";
inline constexpr std::size_t kStderrTailLimit = 8192;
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

// The last bytes of the server's standard error, shared with its reader thread.
struct StderrTail {
  std::mutex mutex;  // leaf lock
  std::string tail;
  std::optional<std::string> read_error;
  bool done = false;
};

bool stderr_reader_done(StderrTail& t);
std::string stderr_tail_text(StderrTail& t);
// Appends one line to the tail and cuts its front to the limit at a character start.
void append_to_tail(std::string& tail, std::string_view line, std::size_t limit = kStderrTailLimit);

std::string describe_exit_status(int status);
// The signal that ended the process (core bit ignored), or none after a normal exit.
std::optional<int> terminating_signal(int status);

struct ReadySignal {
  std::string status;
  std::uint16_t port = 0;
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
// The calling process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Where the executable may be. Each member stands for one place; the
// resource folder's failure stops the search.
struct BinaryLocations {
  std::function<Result<std::filesystem::path>()> resource_dir;
  std::optional<std::filesystem::path> exe_dir;
  std::vector<std::filesystem::path> fixed_dirs = {
      "/usr/lib/nembrosa-transcribe", "/usr/lib/nembrosa-daverizezi/binaries",
      "/opt/nembrosa-transcribe", "/opt/nembrosa-daverizezi/binaries"};
  std::optional<std::string> path_var;
  std::optional<std::string> home_var;
  // Build trees keep the server in a folder of its own: NEMBROSA_SERVER_PATH
  // names it (the file itself), tried after every other place.
  std::optional<std::filesystem::path> override_path;
};
// The program's own places: the resource folder is the running executable's folder.
BinaryLocations default_binary_locations();
Result<std::filesystem::path> find_server_binary(const BinaryLocations& where);
std::optional<std::filesystem::path> resource_ffmpeg_path(const BinaryLocations& where);

// A child process: its pid, a pidfd that stays valid after the child is
// reaped, and the status once it has been seen.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd pidfd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Non-blocking; the status once, then the recorded one.
  std::optional<int> try_wait();
  // SIGKILL through the pidfd (never a reused pid), errors ignored.
  void kill();
  // Blocks until the child ends.
  std::optional<int> wait();

 private:
  std::mutex mutex_;
  pid_t pid_;
  std::shared_ptr<UniqueFd> pidfd_;
  std::optional<int> status_;
  std::uint64_t registry_id_ = 0;
};

// Kills every live child server without any lock of the caller's: for the
// exit path when the server lock is busy. Safe from any thread.
void kill_all_server_children();

struct SpawnedChild {
  std::unique_ptr<ChildProcess> child;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;  // invalid unless asked for
};
struct SpawnRequest {
  std::filesystem::path exe;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::filesystem::path> cwd;
  bool capture_stderr = true;
  bool stdin_null = false;
};
// Starts the child from a long-lived thread of ours, so that PR_SET_PDEATHSIG
// (which follows the forking thread) lasts as long as the program. The child
// inherits no descriptor but 0, 1 and 2.
Result<SpawnedChild> spawn_child(const SpawnRequest& request);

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

// The bodies of the reader threads.
void read_server_stderr(UniqueFd fd, std::shared_ptr<StderrTail> tail);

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
// child server through its pidfd in any case.
void stop_server_at_exit(ServerState& state);

}  // namespace nembrosa::server

namespace nembrosa {
using server::ServerProcess;
using server::ServerState;
}  // namespace nembrosa
