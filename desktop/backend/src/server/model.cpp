/*
 * Keeps one server child process running with the wanted model loaded, and answers the queries
 * that depend on it. Commands lock `state.mutex`, drop a held process that has exited or was
 * started with other settings, spawn a new one if needed, then talk to it over HTTP. A load goes
 * through server_load_model, whose failure leads first to lower CPU builds and then to a respawn
 * without the GPU. The published address follows the held process by comparing serials before and
 * after. Listing devices is separate: it runs a short-lived child and shares none of this state.
 */
#include "model.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <source_location>

#include "core/command_error.hpp"
#include "common/json_record.hpp"
#include "server/child_process.hpp"
#include "core/logging.hpp"
#include "text_util.hpp"

namespace nembrosa::server {

const std::string_view kIllegalInstructionAdvice =
    "The server stopped on a CPU instruction this machine cannot run. It picks an AVX2, AVX or "
    "SSE4.2 build of its CPU backend at startup from what the CPU reports, so this usually means "
    "the CPU advertises an instruction set it cannot execute (a Hackintosh with spoofed CPUID does "
    "this), or is older than SSE4.2 (before about 2009). Choose a lower CPU instruction set in "
    "Settings \u2192 Advanced.";

namespace {

// The pause between two looks at a child's exit or at its stderr reader.
constexpr std::chrono::milliseconds kPoll{20};
// Upper bound on waiting for the stderr reader after the server has ended, so a pipe that stays
// open cannot hold up the error message.
constexpr std::chrono::milliseconds kStderrWait{500};
// Doubled per attempt in server_load_model: 500 ms * 2 = 1 s before the second attempt, 500 ms * 4
// = 2 s before the third.
constexpr std::chrono::milliseconds kRetryBase{500};

// A log line with structured fields beside its message.
void log_fields(log::Level level, std::string message, log::Fields fields,
                std::source_location loc = std::source_location::current()) {
  if (!log::enabled(level, kServerCmdTarget)) return;
  log::write(level, kServerCmdTarget, loc, std::move(message), std::move(fields));
}

// The location is a default argument and is handed on to log_fields, so the record points at the
// command that restarts the server and not at this helper.
void log_restart(std::uint32_t minutes, CpuVariant setting,
                 std::source_location loc = std::source_location::current()) {
  log_fields(log::Level::Debug, "restarting server to apply settings",
             {{"unload_timeout_minutes", minutes}, {"cpu_variant", std::string(cpu_variant_text(setting))}}, loc);
}

bool died_of_sigill(int status) { return terminating_signal(status) == SIGILL; }

// Model loading may replace the server "api.baseUrl" names: point the key at
// the new one (or delete it when none is left).
std::uint64_t serial_of(const ServerState& state) { return state.process ? state.process->serial : 0; }

// Acts only if an address was published and the held process changed since `before` was taken.
// Serials start at 1 and 0 stands for no process, so 3 to 4 writes the new address and 3 to 0
// deletes it. The caller holds `state.mutex`; a failed write is only logged.
void republish(const ServerHost& host, ServerState& state, std::uint64_t before) {
  if (!state.api_published || serial_of(state) == before || !host.publish_url) return;
  if (state.process) {
    auto s = host.publish_url(state.process->base_url());
    if (!s.ok()) log_error(s.error());
  } else {
    // Cleared along with the stored address, so later server changes publish nothing until
    // start_api_server sets it again.
    state.api_published = false;
    auto s = host.publish_url(std::nullopt);
    if (!s.ok()) log_error(s.error());
  }
}

}  // namespace

// The optional keys are left out when unset, not sent as null or false.
nlohmann::json load_request_body(const std::string& path, std::optional<std::int32_t> gpu_device,
                                 bool no_gpu) {
  nlohmann::json body = {{"path", path}};
  if (gpu_device) body["gpu_device"] = *gpu_device;
  if (no_gpu) body["no_gpu"] = true;
  return body;
}

// Ordered from the nearest lower build to the lowest. Auto is treated like Avx2, since the server
// may have picked that build itself; Sse has nothing below it, and the empty list ends the
// fallback.
std::vector<CpuVariant> cpu_fallback_order(CpuVariant v) {
  switch (v) {
    case CpuVariant::Auto:
    case CpuVariant::Avx2: return {CpuVariant::Baseline, CpuVariant::Sse};
    case CpuVariant::Baseline: return {CpuVariant::Sse};
    case CpuVariant::Sse: return {};
  }
  return {};
}

// Only starts the process; storing it in the state is up to the caller. `ffmpeg_path` and
// `staging_dir` may be empty functions, the latter then giving /tmp, but `find_binary` must be set
// because it is called unchecked.
Result<std::unique_ptr<ServerProcess>> spawn_for(const ServerHost& host, std::uint32_t minutes,
                                                 CpuVariant variant) {
  const auto exe = NEMBROSA_TRY(host.find_binary());
  SpawnSettings s;
  s.exe = exe;
  s.ffmpeg = host.ffmpeg_path ? host.ffmpeg_path() : std::nullopt;
  s.unload_timeout_minutes = minutes;
  s.cpu_variant = variant;
  s.tmpdir = host.staging_dir ? host.staging_dir() : std::filesystem::path("/tmp");
  s.ready_timeout = host.ready_timeout;
  return spawn_server_process(s);
}

// Gives the error text if the server has ended, or nothing if it is still running after
// `died_wait`. A live server therefore costs the caller that full wait, 2 s by default. The wait
// is there because a broken connection can be noticed before the process can be reaped.
std::optional<std::string> check_server_died(const ServerHost& host, ServerProcess& p,
                                              std::string_view message) {
  const auto deadline = std::chrono::steady_clock::now() + host.died_wait;
  std::optional<int> status;
  // The status is polled before the deadline is checked, so even a zero `died_wait` notices a
  // server that has already ended.
  while (!(status = poll_exit_status(p))) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
  // The exit can be seen before the reader thread has taken the last output from the pipe; without
  // this pause the message could lack the lines that explain the death.
  if (p.stderr_tail) {
    const auto until = std::chrono::steady_clock::now() + kStderrWait;
    while (!stderr_reader_done(*p.stderr_tail) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kPoll);
    }
  }
  std::string text = fmt::format("{} ({})", message, describe_exit_status(*status));
  if (died_of_sigill(*status)) text += fmt::format("\n\n{}", kIllegalInstructionAdvice);
  if (p.stderr_tail) {
    const std::string tail = stderr_tail_text(*p.stderr_tail);
    if (!tail.empty()) text += "\n\nnembrosa-transcribe-server stderr: " + tail;
  }
  return text;
}

// Takes `state.mutex` itself, unlike check_server_died, and keeps it during the wait so the
// process cannot be replaced meanwhile.
std::optional<std::string> server_died_error(const ServerHost& host, ServerState& state,
                                             std::string_view message) {
  std::lock_guard lock(state.mutex);
  if (!state.process) return std::nullopt;
  return check_server_died(host, *state.process, message);
}

// Only a request that got no reply is retried. Any reply outside 2xx is the server's own verdict
// and ends the load at once with its body as the error. The caller keeps `p` alive and unshared
// for the whole call, which can take several seconds.
Status server_load_model(const ServerHost& host, ServerProcess& p, const std::string& model_path,
                         std::optional<std::int32_t> gpu_device, bool no_gpu) {
  const std::string url = p.base_url() + "/v1/models/load";
  const nlohmann::json body = load_request_body(model_path, gpu_device, no_gpu);
  std::optional<SendError> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // Looked at before sleeping, since a dead server cannot answer a retry and its exit status
      // says more than a connection error.
      if (auto died = check_server_died(host, p, kDiedDuringLoad)) return Error(*died);
      log::debug(kProcessTarget, "retrying load_model (attempt {})", attempt + 1);
      host.sleep(kRetryBase * (1 << attempt));
    }
    auto sent = p.client->post_json(url, body);
    if (auto* err = std::get_if<SendError>(&sent)) {
      last = *err;
      continue;
    }
    const auto& response = std::get<HttpResponse>(sent);
    if (!response.success()) {
      return Error(fmt::format("nembrosa-transcribe-server load_model failed: {}", response.body));
    }
    log::debug(kProcessTarget, "nembrosa-transcribe-server model loaded: {}", model_path);
    // Recorded only after a 2xx reply. The last field has the opposite sense of the parameter:
    // `no_gpu` false is stored as true.
    p.loaded_model = LoadedModel{model_path, gpu_device, !no_gpu};
    return {};
  }
  // The check in the loop runs only before a retry, so a death during the third attempt is found
  // here.
  if (auto died = check_server_died(host, p, kDiedDuringLoad)) return Error(*died);
  Error e = Error::without_location(last ? last->text : std::string("no attempt was made"))
                .context("failed to send load_model request to server after 3 attempts");
  if (p.stderr_tail) {
    const std::string tail = stderr_tail_text(*p.stderr_tail);
    if (!tail.empty()) e = std::move(e).context(fmt::format("nembrosa-transcribe-server stderr: {}", tail));
  }
  return e;
}

// The last resort after a failed load. The old server is taken out of the state and killed before
// the new one starts, so a failed spawn leaves the state without a process. The CPU build is read
// afresh from the settings, and `gpu_device` is still sent, together with `no_gpu` set to true.
Status respawn_server_on_cpu(const ServerHost& host, ServerState& state, const std::string& model_path,
                             std::optional<std::int32_t> gpu_device, std::uint32_t minutes) {
  if (auto old = std::move(state.process)) kill_server_process(*old);
  const auto exe = NEMBROSA_TRY(host.find_binary());
  SpawnSettings s;
  s.exe = exe;
  s.ffmpeg = host.ffmpeg_path ? host.ffmpeg_path() : std::nullopt;
  s.unload_timeout_minutes = minutes;
  s.cpu_variant = host.read_cpu_variant();
  s.tmpdir = host.staging_dir ? host.staging_dir() : std::filesystem::path("/tmp");
  s.ready_timeout = host.ready_timeout;
  auto p = spawn_server_process(s);
  if (!p.ok()) return std::move(p).error().context("failed to respawn server");
  state.process = std::move(p).value();
  return server_load_model(host, *state.process, model_path, gpu_device, true);
}

// Returns the model path, or kGpuFallback when the model was loaded only after switching to the
// CPU. The mutex is held to the end, including spawns, retries and sleeps, so other commands that
// lock the state wait for the load.
Result<std::string> ensure_server_with_model(const ServerHost& host, ServerState& state,
                                             const LoadRequest& req) {
  std::lock_guard lock(state.mutex);
  const std::uint64_t before = serial_of(state);
  // Runs republish on every way out, errors included. It is declared after the lock and so
  // destroyed before it, which keeps the state guarded while the address is updated.
  struct Republish {
    const ServerHost& host;
    ServerState& state;
    std::uint64_t before;
    ~Republish() { republish(host, state, before); }
  } republish_at_end{host, state, before};

  if (state.process && poll_exit_status(*state.process)) {
    log::warn(kServerCmdTarget, "cached server process is no longer running; restarting it");
    state.process.reset();
  }
  const CpuVariant setting = host.read_cpu_variant();
  // Both settings reach the server through its environment at startup, so a change needs a new
  // process. Resetting the pointer kills the old one through its destructor.
  if (state.process && (state.process->unload_timeout_minutes != req.unload_timeout_minutes ||
                        state.process->cpu_variant != setting)) {
    log_restart(req.unload_timeout_minutes, setting);
    state.process.reset();
  }
  if (!state.process) {
    auto p = spawn_for(host, req.unload_timeout_minutes, setting);
    if (!p.ok()) {
      if (host.track_event) {
        host.track_event("dreb_spawn_failed", nlohmann::json{{"error_message", p.error().chain_text()}});
      }
      return std::move(p).error();
    }
    state.process = std::move(p).value();
  }

  // Sent on every call, even if `loaded_model` already names this model.
  Status load = server_load_model(host, *state.process, req.model_path, req.gpu_device, req.no_gpu);
  // Steps down one build per death by illegal instruction. With Auto, a first such death respawns
  // on Baseline and a second on Sse. A successful load, a server still running or any other cause
  // of death ends the loop, as a lower build would not help there.
  for (const CpuVariant next : cpu_fallback_order(setting)) {
    if (load.ok() || !state.process) break;
    const auto status = poll_exit_status(*state.process);
    if (!status || !died_of_sigill(*status)) break;
    log_fields(log::Level::Warn,
               "server died with an illegal instruction while loading the model; retrying on a lower CPU build",
               {{"to", std::string(cpu_variant_text(next))}});
    if (host.track_event) host.track_event("server_cpu_baseline_fallback", std::nullopt);
    state.process.reset();
    auto p = spawn_for(host, req.unload_timeout_minutes, next);
    if (!p.ok()) return std::move(p).error().context("failed to respawn server on a lower CPU build");
    state.process = std::move(p).value();
    load = server_load_model(host, *state.process, req.model_path, req.gpu_device, req.no_gpu);
    // The lower build is stored only once it has loaded the model, so the next start goes straight
    // to it. It also matches the `cpu_variant` of the held process, which spares a restart on the
    // next call.
    if (load.ok() && host.save_cpu_variant) {
      auto saved = host.save_cpu_variant(next);
      if (!saved.ok()) log_error(saved.error());
    }
  }
  if (load.ok()) return req.model_path;
  // With the GPU already ruled out there is nothing left to fall back to, and the load error is
  // returned as it is.
  if (!req.no_gpu) {
    log::warn(kServerCmdTarget, "model load failed with GPU enabled, falling back to CPU: {}",
              load.error().chain_text());
    NEMBROSA_TRY(respawn_server_on_cpu(host, state, req.model_path, req.gpu_device,
                                       req.unload_timeout_minutes));
    return std::string(kGpuFallback);
  }
  return std::move(load).error();
}

// ---- the server commands' work ---------------------------------------------------

Result<ModelMetadata> get_model_metadata(const ServerHost& host, ServerState& state,
                                         const std::string& model_path) {
  std::lock_guard lock(state.mutex);
  const std::uint64_t before = serial_of(state);
  if (!state.process || poll_exit_status(*state.process)) {
    // The stored timeout is used so that a later load asking for the same value keeps this server.
    // If the spawn fails, the state is left as it was.
    auto p = NEMBROSA_TRY(spawn_for(host, host.read_unload_timeout(), host.read_cpu_variant()));
    state.process = std::move(p);
    // Done before the query, so the published address is right even if reading the metadata fails.
    republish(host, state, before);
  }
  return server_model_metadata(*state.process->client, state.process->base_url(), model_path);
}

Result<std::string> start_api_server(const ServerHost& host, ServerState& state, std::uint32_t minutes) {
  std::lock_guard lock(state.mutex);
  const CpuVariant setting = host.read_cpu_variant();
  if (state.process && (state.process->unload_timeout_minutes != minutes ||
                        state.process->cpu_variant != setting)) {
    log_restart(minutes, setting);
    state.process.reset();
  }
  // Handing out the address of a dead server would report a failure as success.
  if (state.process && poll_exit_status(*state.process)) {
    log::warn(kServerCmdTarget, "cached server process is no longer running; restarting it");
    state.process.reset();
  }
  if (!state.process) state.process = NEMBROSA_TRY(spawn_for(host, minutes, setting));
  if (!state.process) return Error("API server process missing");
  const std::string url = state.process->base_url();
  if (host.publish_url) {
    auto s = host.publish_url(url);
    if (!s.ok()) log_error(s.error());
  }
  // Set even if the write failed: the next time the server is replaced, republish tries again with
  // the new address.
  state.api_published = true;
  return url;
}

// Gives nothing for a server that has exited, even though the state still holds it.
std::optional<std::string> get_api_base_url(ServerState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.process || poll_exit_status(*state.process)) return std::nullopt;
  return state.process->base_url();
}

bool stop_api_server(const ServerHost& host, ServerState& state) {
  std::lock_guard lock(state.mutex);
  if (host.publish_url) {
    auto s = host.publish_url(std::nullopt);
    if (!s.ok()) log_error(s.error());
  }
  state.api_published = false;
  // Moved out first, so the state is already empty while the kill waits for the process to end.
  auto p = std::move(state.process);
  if (!p) return false;
  kill_server_process(*p);
  return true;
}

// ---- devices ---------------------------------------------------------------------

Result<std::vector<GpuDevice>> run_server_devices(const std::filesystem::path& exe,
                                                  std::chrono::milliseconds limit) {
  SpawnRequest req;
  req.exe = exe;
  req.args = {"devices"};
  req.env = current_environment();
  req.stdin_null = true;
  auto spawned_r = spawn_child(req);
  if (!spawned_r.ok()) return std::move(spawned_r).error().context("failed to run server devices");
  SpawnedChild c = std::move(spawned_r).value();
  std::string out, err;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = c.stderr_fd.valid();
  // Both pipes are read side by side: reading only stdout could leave the child blocked on a full
  // stderr pipe, and neither would finish.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      c.child->kill();
      c.child->wait();
      return Error(fmt::format("timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()))
          .context("failed to run server devices");
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {c.stdout_fd.get(), POLLIN, 0};
    if (err_open) fds[n++] = {c.stderr_fd.get(), POLLIN, 0};
    // Capped at 1000 ms per round, which also keeps a very long limit within the int that poll
    // takes. The time left is worked out anew each round, so interruptions do not extend the
    // limit.
    const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      c.child->kill();
      c.child->wait();
      return Error::from_errno(e).context("failed to run server devices");
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data then reads 0 bytes and
      // closes that side below.
      if (fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == c.stdout_fd.get();
      if (got > 0) {
        (is_out ? out : err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }
  // Both pipes closed: the child is ending; the wait is short but still bounded.
  std::optional<int> status;
  // Uses the same deadline as the reading, so `limit` covers the whole run and not each phase.
  while (!(status = c.child->try_wait())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      c.child->kill();
      c.child->wait();
      return Error(fmt::format("timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()))
          .context("failed to run server devices");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (*status != 0) {
    return Error(fmt::format("nembrosa-transcribe-server devices failed: {}", trim_ascii(lossy_utf8(err))));
  }
  auto parsed = parse_json_strict(out);
  if (!parsed.ok()) return std::move(parsed).error().context("failed to parse server devices output");
  return from_json<std::vector<GpuDevice>>(*parsed).context("failed to parse server devices output");
}

}  // namespace nembrosa::server
