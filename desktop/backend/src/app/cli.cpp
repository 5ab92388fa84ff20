#include "app/cli.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "analytics/analytics.hpp"
#include "common/fs_util.hpp"
#include "common/signal_stack.hpp"
#include "core/command_error.hpp"
#include "core/logging.hpp"
#include "server/binary_lookup.hpp"
#include "server/child_process.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::cli";
constexpr std::size_t kLabelMaxLength = 32;
constexpr std::size_t kReadBufferSize = 8192;
// A line longer than this goes out in pieces, so a server that never writes a
// line feed cannot make us hold all of its output.
constexpr std::size_t kHeldLineLimit = 64 * 1024;
// How long queued usage events may take to leave after a failed start and after a run.
constexpr std::chrono::seconds kSpawnFailedFlush{2};
constexpr std::chrono::seconds kFinishedFlush{5};

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool env_entry_named(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// The server's run: its exit status, or the failure that ends the mode.
Result<int> run_server(const shell::App& app, const std::vector<std::string>& args, const std::string& label) {
  const auto where = server::default_binary_locations();
  auto exe = NEMBROSA_TRY(server::find_server_binary(where));

  server::SpawnRequest request;
  request.exe = exe;
  request.args = args;
  request.env = cli_server_environment(server::current_environment(), server::resource_ffmpeg_path(where));
  // Inherited working folder and standard input: relative paths and piped
  // audio mean what they meant where the user started us.
  request.cwd = std::nullopt;
  request.capture_stderr = true;
  request.stdin_null = false;
  auto spawned = server::spawn_child(request);
  if (!spawned.ok()) {
    const std::string message = fmt::format("failed to spawn server: {}", spawned.error().short_form());
    track_event(app, "cli_spawn_failed", nlohmann::json{{"subcommand", label}, {"error_message", message}});
    flush_analytics(kSpawnFailedFlush);
    return Error(message);
  }
  log::debug(kTarget, "server started: {} (pid {})", exe.string(), spawned->child->pid());

  std::thread out = start_thread(cli_relay_lines, std::move(spawned->stdout_fd), STDOUT_FILENO);
  std::thread err = start_thread(cli_relay_lines, std::move(spawned->stderr_fd), STDERR_FILENO);
  const auto status = spawned->child->wait();
  if (!status) {
    const int wait_errno = errno;
    // The relays end with the server's pipes, which we no longer know about.
    spawned->child->kill();
    out.detach();
    err.detach();
    return Error(fmt::format("failed to wait for server: {}", Error::from_errno(wait_errno).short_form()));
  }
  out.join();
  err.join();
  return *status;
}

}  // namespace

std::string cli_subcommand_label(const std::vector<std::string>& args) {
  if (args.empty()) return "other";
  const std::string& first = args.front();
  if (first.empty() || first.size() > kLabelMaxLength || first.front() == '-') return "other";
  for (char c : first) {
    if (!label_char(c)) return "other";
  }
  return first;
}

std::vector<std::string> cli_server_environment(std::vector<std::string> parent,
                                                const std::optional<std::filesystem::path>& ffmpeg) {
  constexpr std::string_view kFfmpegVar = "ZELK_SERVER_FFMPEG_PATH";
  std::erase_if(parent, [](const std::string& e) { return env_entry_named(e, "GGML_BACKEND_PATH"); });
  if (ffmpeg) {
    std::erase_if(parent, [&](const std::string& e) { return env_entry_named(e, kFfmpegVar); });
    parent.push_back(fmt::format("{}={}", kFfmpegVar, ffmpeg->string()));
  }
  return parent;
}

void cli_relay_lines(UniqueFd from, int to) {
  std::string line;     // the current line's bytes not written yet
  bool begun = false;   // part of the current line went out already
  char buffer[kReadBufferSize];
  while (true) {
    const ssize_t got = ::read(from.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (true) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line.push_back('\n');
      if (write_all(to, line) != 0) return;
      line.clear();
      begun = false;
    }
    if (line.size() > kHeldLineLimit) {
      // A final CR stays: the next read may bring its line feed.
      const bool cr = line.back() == '\r';
      if (write_all(to, std::string_view(line).substr(0, line.size() - (cr ? 1 : 0))) != 0) return;
      line = cr ? "\r" : "";
      begun = true;
    }
  }
  if (!line.empty() || begun) {
    line.push_back('\n');
    write_all(to, line);
  }
}

void run_cli(const shell::App& app) {
  const auto& args = app.args();
  const std::string label = cli_subcommand_label(args);
  const auto started = std::chrono::steady_clock::now();
  track_event(app, "cli_started", nlohmann::json{{"subcommand", label}});

  auto status = run_server(app, args, label);
  if (!status.ok()) {
    log_error(std::move(status).error());
    app.exit(1);
    return;
  }
  const auto signal = server::terminating_signal(*status);
  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const nlohmann::json exit_code = signal ? nlohmann::json(nullptr) : nlohmann::json(WEXITSTATUS(*status));
  log::debug(kTarget, "server {}", server::describe_exit_status(*status));
  track_event(app, "cli_finished",
              nlohmann::json{{"subcommand", label}, {"exit_code", exit_code}, {"duration_ms", duration_ms}});
  flush_analytics(kFinishedFlush);
  app.exit(signal ? 1 : WEXITSTATUS(*status));
}

}  // namespace nembrosa
