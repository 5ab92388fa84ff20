/*
 * Starts a server child process, waits until it reports its port and wraps it in a ServerProcess
 * that kills it on destruction. Two detached threads read the child's output: one collects stderr
 * into a shared tail for error messages, the other passes the first stdout line through a
 * ReadyChannel and then keeps reading. spawn_server_process waits on that channel up to the ready
 * timeout, and on failure adds the exit status and stderr tail to the error. Exit statuses are
 * cached in the ServerProcess, so polling and killing can be repeated in any order.
 */
#include "process.hpp"
#include "common/signal_stack.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>
#include <variant>

#include "common/json_record.hpp"
#include "core/logging.hpp"
#include "server/text_util.hpp"

namespace nembrosa::server {

namespace fs = std::filesystem;

// ---- small values ------------------------------------------------------------

std::string_view cpu_variant_text(CpuVariant v) {
  switch (v) {
    case CpuVariant::Auto: return "auto";
    case CpuVariant::Avx2: return "avx2";
    case CpuVariant::Baseline: return "baseline";
    case CpuVariant::Sse: return "sse";
  }
  return "auto";
}

// The reverse of cpu_variant_text. A missing or unknown text gives Auto, so a stray stored setting
// does not stop the server from starting.
CpuVariant parse_cpu_variant(const std::optional<std::string>& text) {
  if (!text) return CpuVariant::Auto;
  if (*text == "avx2") return CpuVariant::Avx2;
  if (*text == "baseline") return CpuVariant::Baseline;
  if (*text == "sse") return CpuVariant::Sse;
  return CpuVariant::Auto;
}

// 0 gives "0" without a unit, 5 gives "5m".
std::string unload_timeout_text(std::uint32_t minutes) {
  return minutes == 0 ? std::string("0") : fmt::format("{}m", minutes);
}

Result<ReadySignal> parse_ready_signal(std::string_view text) {
  const json value = NEMBROSA_TRY(parse_json_strict(text));
  return from_json<ReadySignal>(value);
}

// ---- environment and folder ----------------------------------------------------

namespace {

// An environment as "NAME=VALUE" strings. Setting a name first removes its old entries, so the
// child does not see two values for it.
class EnvList {
 public:
  explicit EnvList(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& e : entries_) {
      if (matches(e, name)) return e.substr(name.size() + 1);
    }
    return std::nullopt;
  }
  void set(std::string_view name, std::string_view value) {
    remove(name);
    entries_.push_back(fmt::format("{}={}", name, value));
  }
  void remove(std::string_view name) {
    std::erase_if(entries_, [&](const std::string& e) { return matches(e, name); });
  }
  std::vector<std::string> take() && { return std::move(entries_); }

 private:
  // The '=' must follow the name directly: "TMPDIR=/x" does not match "TMP", because the character
  // after the third is 'D'.
  static bool matches(const std::string& e, std::string_view name) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  }
  std::vector<std::string> entries_;
};

}  // namespace

// Starts from the parent's environment and overrides single names. The log filter is the
// exception: an inherited value wins, and "warn" is only the default.
std::vector<std::string> server_child_environment(const ChildEnvironmentInput& in) {
  EnvList env(in.parent);
  env.set("ZELK_SERVER_UNLOAD_TIMEOUT", unload_timeout_text(in.unload_timeout_minutes));
  env.set("GGML_NO_BACKTRACE", "1");
  if (!env.get(log::kFilterVar)) env.set(log::kFilterVar, "warn");
  if (in.ffmpeg) {
    log::debug(kProcessTarget, "setting ZELK_SERVER_FFMPEG_PATH={}", in.ffmpeg->string());
    env.set("ZELK_SERVER_FFMPEG_PATH", in.ffmpeg->string());
  }
  // Auto adds no entry; only a concrete build is named to the server.
  if (in.cpu_variant != CpuVariant::Auto) {
    env.set("SERVER_CPU_VARIANT", cpu_variant_text(in.cpu_variant));
  }
  // Dropped so that a value set in the parent's environment does not reach the server.
  env.remove("GGML_BACKEND_PATH");
  env.set("TMPDIR", in.tmpdir.string());
  return std::move(env).take();
}

// "/opt/app/server" gives "/opt/app". A relative path gives nothing, as does "/", which is its own
// parent.
std::optional<fs::path> server_working_dir(const fs::path& exe) {
  const std::string& s = exe.native();
  if (s.empty() || s.front() != '/') return std::nullopt;
  const fs::path parent = exe.parent_path();
  if (parent.empty() || parent == exe) return std::nullopt;
  return parent;
}

// ---- the readiness line --------------------------------------------------------

namespace {

// The one-shot channel of the readiness line.
struct ReadyChannel {
  // Guards the three fields below, which the reader thread and the spawning thread both use.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::variant<std::string, Error>> value;  // a line, or a read error
  // Set together with `value` under the lock; the spawning thread waits for this flag.
  bool sender_gone = false;
  // Set once the spawning thread has stopped waiting, whether it got a line or ran into the
  // timeout.
  bool receiver_gone = false;
};

// Runs on its own thread and owns `fd`. The channel is shared because this thread can outlive the
// call that started it.
void read_server_stdout(UniqueFd fd, std::shared_ptr<ReadyChannel> channel) {
  FdLines lines(fd.get());
  auto first = lines.next(kReadyLineLimit, false);
  bool receiver_gone;
  {
    std::lock_guard lock(channel->mutex);
    if (first.kind == FdLines::Item::Kind::Error) {
      channel->value = Error::without_location(first.text);
    } else {
      channel->value = first.text;  // empty at end of file
    }
    channel->sender_gone = true;
    // Read under the same lock that hands over the line, so a timeout on the other side is either
    // seen here or has not happened yet.
    receiver_gone = channel->receiver_gone;
  }
  channel->cv.notify_all();
  if (receiver_gone || first.kind == FdLines::Item::Kind::Eof) return;
  if (first.kind == FdLines::Item::Kind::Error) return drain(fd.get());
  // Reading goes on after the readiness line, because a server that keeps writing to a full pipe
  // would block.
  while (true) {
    auto item = lines.next(kReadyLineLimit, true);
    if (item.kind == FdLines::Item::Kind::Eof) return;
    if (item.kind == FdLines::Item::Kind::Error) return drain(fd.get());
    log::trace(kProcessTarget, "nembrosa-transcribe-server stdout: {}", trim_ascii(item.text));
  }
}

}  // namespace

// ---- the server process ----------------------------------------------------------

std::string ServerProcess::base_url() const { return fmt::format("http://127.0.0.1:{}", port); }

// `child` is empty in an object that was not given a process, and then there is nothing to kill.
ServerProcess::~ServerProcess() {
  if (child) kill_server_process(*this);
}

// Nothing means still running, or no child at all. The status is kept once known, since the system
// hands out a child's exit status only once.
std::optional<int> poll_exit_status(ServerProcess& p) {
  if (p.exit_status) return p.exit_status;
  if (!p.child) return std::nullopt;
  if (auto st = p.child->try_wait()) p.exit_status = st;
  return p.exit_status;
}

void kill_server_process(ServerProcess& p) {
  log::debug(kProcessTarget, "killing server process");
  // A server that has already ended is not signalled again, and its real exit status is kept.
  if (poll_exit_status(p)) return;
  if (!p.child) return;
  p.child->kill();
  // Blocks until the process is gone, so it leaves no zombie and later polls find the status.
  if (auto st = p.child->wait()) p.exit_status = st;
}

// Makes sure the child has ended and returns text to append to an error. A child that ends within
// `exit_grace` has its status reported; one that has to be killed here does not, as that status
// would only show our own kill.
std::string spawn_failure_context(ChildProcess& child, StderrTail& tail,
                                  std::chrono::milliseconds exit_grace) {
  std::string text;
  const auto grace_end = std::chrono::steady_clock::now() + exit_grace;
  std::optional<int> st = child.try_wait();
  while (!st && std::chrono::steady_clock::now() < grace_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    st = child.try_wait();
  }
  if (st) {
    text = fmt::format(" (server {})", describe_exit_status(*st));
  } else {
    child.kill();
    child.wait();
  }
  // Gives the stderr reader up to 500 ms to take in the last output before the tail is copied.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!stderr_reader_done(tail) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string tail_text = stderr_tail_text(tail);
  if (!tail_text.empty()) text += "\n\nnembrosa-transcribe-server stderr: " + tail_text;
  return text;
}

Result<std::unique_ptr<ServerProcess>> spawn_server_process(const SpawnSettings& settings) {
  log::debug(kProcessTarget, "spawning server at {} (cpu variant {})", settings.exe.string(),
             cpu_variant_text(settings.cpu_variant));
  SpawnRequest request;
  request.exe = settings.exe;
  // Port 0 lets the system pick a free port; the real one arrives in the readiness line.
  request.args = {"serve", "--port", "0"};
  request.env = server_child_environment({current_environment(), settings.unload_timeout_minutes,
                                          settings.cpu_variant, settings.ffmpeg, settings.tmpdir});
  request.cwd = server_working_dir(settings.exe);
  auto spawned_r = spawn_child(request);
  if (!spawned_r.ok()) return std::move(spawned_r).error().context("failed to spawn server binary");
  SpawnedChild spawned = std::move(spawned_r).value();
  if (!spawned.stdout_fd.valid()) return Error("failed to get server stdout");

  // Shared with the detached reader threads, which may still run after this function has returned.
  auto tail = std::make_shared<StderrTail>();
  auto channel = std::make_shared<ReadyChannel>();
  try {
    if (spawned.stderr_fd.valid()) {
      start_thread(read_child_stderr, std::move(spawned.stderr_fd), tail,
                  std::string("nembrosa-transcribe-server")).detach();
    } else {
      tail->done = true;
    }
    start_thread(read_server_stdout, std::move(spawned.stdout_fd), channel).detach();
  } catch (const std::system_error& e) {
    // No ServerProcess owns the child yet, so it has to be ended here by hand.
    spawned.child->kill();
    spawned.child->wait();
    return Error::from_exception(e).context("failed to start the server's output readers");
  }

  std::optional<std::variant<std::string, Error>> got;
  {
    std::unique_lock lock(channel->mutex);
    // Waiting for the flag rather than for a bare wake-up covers both spurious wake-ups and a line
    // that came before the wait began. If the time runs out, `got` stays empty.
    channel->cv.wait_until(lock, std::chrono::steady_clock::now() + settings.ready_timeout,
                           [&] { return channel->sender_gone; });
    got = std::move(channel->value);
    channel->receiver_gone = true;
  }
  ChildProcess& child = *spawned.child;
  if (!got) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(settings.ready_timeout).count();
    return Error(fmt::format("timed out after {}s waiting for server to report it was ready{}", secs,
                             spawn_failure_context(child, *tail)));
  }
  if (auto* err = std::get_if<Error>(&*got)) {
    return Error(fmt::format("failed to read server ready signal: {}{}", err->chain_text(),
                             spawn_failure_context(child, *tail)));
  }
  const std::string_view line = trim_ascii(std::get<std::string>(*got));
  // Empty at end of file or for a blank line. The 200 ms grace lets a server that is just exiting
  // finish, so that its own status lands in the message instead of being killed.
  if (line.empty()) {
    return Error(fmt::format("nembrosa-transcribe-server exited before reporting it was ready{}",
                             spawn_failure_context(child, *tail, std::chrono::milliseconds(200))));
  }
  auto ready = parse_ready_signal(line);
  if (!ready.ok()) {
    return Error(fmt::format("failed to parse server ready signal: {}{}", ready.error().chain_text(),
                             spawn_failure_context(child, *tail)));
  }
  log::debug(kProcessTarget, "nembrosa-transcribe-server ready on port {}", ready->port);
  auto client = HttpClient::create();
  if (!client.ok()) {
    child.kill();
    child.wait();
    return std::move(client).error().context("failed to build server http client");
  }
  auto p = std::make_unique<ServerProcess>();
  p->client = std::move(client).value();
  p->stderr_tail = tail;
  // From here on the ServerProcess owns the child, and its destructor ends it.
  p->child = std::move(spawned.child);
  p->unload_timeout_minutes = settings.unload_timeout_minutes;
  p->port = ready->port;
  p->cpu_variant = settings.cpu_variant;
  // Unique within the program run and starting at 1, as 0 means no server where serials are
  // compared. It tells a replaced server from the old one.
  static std::atomic<std::uint64_t> next_serial{1};
  p->serial = next_serial++;
  return p;
}

// Does not wait for the mutex, since a command may hold it through a long load and would delay the
// exit.
void stop_server_at_exit(ServerState& state) {
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (lock.owns_lock() && state.process) kill_server_process(*state.process);
  if (lock.owns_lock()) lock.unlock();
  // A busy lock (a transcription at this moment) must not leave the server behind.
  kill_all_children();
}

}  // namespace nembrosa::server
