#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <variant>

#include "../env.hpp"
#include "common/json_record.hpp"
#include "common/signal_stack.hpp"
#include "../logging.hpp"

extern char** environ;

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

CpuVariant parse_cpu_variant(const std::optional<std::string>& text) {
  if (!text) return CpuVariant::Auto;
  if (*text == "avx2") return CpuVariant::Avx2;
  if (*text == "baseline") return CpuVariant::Baseline;
  if (*text == "sse") return CpuVariant::Sse;
  return CpuVariant::Auto;
}

std::string unload_timeout_text(std::uint32_t minutes) {
  return minutes == 0 ? std::string("0") : fmt::format("{}m", minutes);
}

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

const char* signal_name(int n) {
  switch (n) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 4: return "SIGILL";
    case 5: return "SIGTRAP";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 8: return "SIGFPE";
    case 9: return "SIGKILL";
    case 11: return "SIGSEGV";
    case 13: return "SIGPIPE";
    case 14: return "SIGALRM";
    case 15: return "SIGTERM";
    case 24: return "SIGXCPU";
    case 25: return "SIGXFSZ";
    default: return nullptr;
  }
}

}  // namespace

std::string describe_exit_status(int s) {
  if ((s & 0x7F) == 0) return fmt::format("exited with code {}", (s >> 8) & 0xFF);
  const int n = s & 0x7F;
  const char* core = (s & 0x80) != 0 ? ", core dumped" : "";
  if (n >= 1 && n <= 126) {
    if (const char* name = signal_name(n)) return fmt::format("killed by signal {} ({}{})", n, name, core);
    return fmt::format("killed by signal {}{}", n, core);
  }
  if ((s & 0xFF) == 0x7F) return fmt::format("exited: stopped by signal {}", (s >> 8) & 0xFF);
  if (s == 0xFFFF) return "exited: continued";
  return fmt::format("exited: wait status {:#x}", static_cast<unsigned>(s));
}

std::optional<int> terminating_signal(int s) {
  const int n = s & 0x7F;
  if (n == 0 || n == 0x7F) return std::nullopt;
  return n;
}

void append_to_tail(std::string& tail, std::string_view line, std::size_t limit) {
  tail.append(line);
  if (tail.size() <= limit) return;
  std::size_t cut = tail.size() - limit;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

bool stderr_reader_done(StderrTail& t) {
  std::lock_guard lock(t.mutex);
  return t.done;
}

std::string stderr_tail_text(StderrTail& t) {
  std::lock_guard lock(t.mutex);
  const std::string trimmed(trim(t.tail));
  if (!t.read_error) return trimmed;
  if (trimmed.empty()) return fmt::format("<stderr read failed: {}>", *t.read_error);
  return fmt::format("{}\n<stderr read failed: {}>", trimmed, *t.read_error);
}

Result<ReadySignal> parse_ready_signal(std::string_view text) {
  const json value = NEMBROSA_TRY(parse_json_strict(text));
  auto r = NEMBROSA_TRY(RecordReader::open(value, "ReadySignal", {"status", "port"}));
  ReadySignal s;
  NEMBROSA_TRY(r.read("status", s.status));
  NEMBROSA_TRY(r.read("port", s.port));
  return s;
}

// ---- environment, folder, locator -------------------------------------------

namespace {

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
  static bool matches(const std::string& e, std::string_view name) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  }
  std::vector<std::string> entries_;
};

}  // namespace

std::vector<std::string> server_child_environment(const ChildEnvironmentInput& in) {
  EnvList env(in.parent);
  env.set("ZELK_SERVER_UNLOAD_TIMEOUT", unload_timeout_text(in.unload_timeout_minutes));
  env.set("GGML_NO_BACKTRACE", "1");
  if (!env.get(log::kFilterVar)) env.set(log::kFilterVar, "warn");
  if (in.ffmpeg) {
    log::debug(kProcessTarget, "setting ZELK_SERVER_FFMPEG_PATH={}", in.ffmpeg->string());
    env.set("ZELK_SERVER_FFMPEG_PATH", in.ffmpeg->string());
  }
  if (in.cpu_variant != CpuVariant::Auto) {
    env.set("SERVER_CPU_VARIANT", cpu_variant_text(in.cpu_variant));
  }
  env.remove("GGML_BACKEND_PATH");
  env.set("TMPDIR", in.tmpdir.string());
  return std::move(env).take();
}

std::optional<fs::path> server_working_dir(const fs::path& exe) {
  const std::string& s = exe.native();
  if (s.empty() || s.front() != '/') return std::nullopt;
  const fs::path parent = exe.parent_path();
  if (parent.empty() || parent == exe) return std::nullopt;
  return parent;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace

BinaryLocations default_binary_locations() {
  BinaryLocations where;
  const auto exe = running_executable();
  std::optional<fs::path> dir;
  if (exe && exe->has_parent_path()) dir = exe->parent_path();
  where.resource_dir = [dir]() -> Result<fs::path> {
    if (!dir) return Error("the running executable's path cannot be determined");
    return *dir;
  };
  where.exe_dir = dir;
  where.path_var = getenv_opt("PATH");
  where.home_var = getenv_opt("HOME");
  if (auto o = getenv_opt("NEMBROSA_SERVER_PATH"); o && !o->empty()) where.override_path = fs::path(*o);
  return where;
}

Result<fs::path> find_server_binary(const BinaryLocations& where) {
  Result<fs::path> res = where.resource_dir ? where.resource_dir()
                                            : Result<fs::path>(Error("no resource folder"));
  if (!res.ok()) return std::move(res).error().context("get resource dir");
  if (auto p = *res / kServerBinaryName; entry_exists(p)) return p;
  if (where.exe_dir) {
    if (auto p = *where.exe_dir / kServerBinaryName; entry_exists(p)) return p;
  }
  for (const auto& d : where.fixed_dirs) {
    if (auto p = d / kServerBinaryName; entry_exists(p)) return p;
  }
  if (where.path_var) {
    std::string_view rest = *where.path_var;
    while (true) {
      const auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (!dir.empty()) {
        if (dir.front() == '~' && where.home_var) dir = *where.home_var + dir.substr(1);
        if (auto p = fs::path(dir) / kServerBinaryName; executable_file(p)) return p;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (where.override_path && entry_exists(*where.override_path)) return *where.override_path;
  return Error(fmt::format("{} binary not found", kServerBinaryName));
}

std::optional<fs::path> resource_ffmpeg_path(const BinaryLocations& where) {
  if (!where.resource_dir) return std::nullopt;
  auto dir = where.resource_dir();
  if (!dir.ok()) return std::nullopt;
  auto p = *dir / "ffmpeg";
  if (!entry_exists(p)) return std::nullopt;
  return p;
}

// ---- child processes -----------------------------------------------------------

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Live children by id: the exit path signals them without any other lock.
struct ChildRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<UniqueFd>> fds;
  std::uint64_t next = 1;
};
ChildRegistry& registry() {
  static auto* r = new ChildRegistry();  // never destroyed: usable while the process ends
  return *r;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd)
    : pid_(pid), pidfd_(std::make_shared<UniqueFd>(std::move(pidfd))) {
  if (pidfd_->valid()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    registry_id_ = r.next++;
    r.fds.emplace(registry_id_, pidfd_);
  }
}

ChildProcess::~ChildProcess() {
  bool reaped;
  {
    std::lock_guard lock(mutex_);
    reaped = status_.has_value();
  }
  if (!reaped) {
    kill();
    wait();
  }
  if (registry_id_ != 0) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.fds.erase(registry_id_);
  }
}

std::optional<int> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int st = 0;
  const pid_t got = ::waitpid(pid_, &st, WNOHANG);
  if (got == pid_) status_ = st;
  return status_;
}

void ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (status_) return;  // reaped: its pid may belong to someone else now
  if (pidfd_->valid()) {
    pidfd_signal(pidfd_->get(), SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

std::optional<int> ChildProcess::wait() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int st = 0;
  while (true) {
    const pid_t got = ::waitpid(pid_, &st, 0);
    if (got == pid_) {
      status_ = st;
      break;
    }
    if (got < 0 && errno != EINTR) break;
  }
  return status_;
}

void kill_all_server_children() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [id, fd] : r.fds) {
    if (fd->valid()) pidfd_signal(fd->get(), SIGKILL);
  }
}

namespace {

// The thread every child is forked from. PR_SET_PDEATHSIG fires when the
// forking *thread* ends, and runtime workers end when idle, so the forks
// happen here, on a thread that lives as long as the process.
class Spawner {
 public:
  static Spawner& shared() {
    static auto* s = new Spawner();  // never destroyed, like its thread
    return *s;
  }
  void run(std::function<void()> task) {
    std::promise<void> done;
    auto fut = done.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([&] {
        task();
        done.set_value();
      });
    }
    wake_.notify_one();
    fut.wait();
  }

 private:
  Spawner() {
    start_thread([this] {
      while (true) {
        std::function<void()> t;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [&] { return !queue_.empty(); });
          t = std::move(queue_.front());
          queue_.pop_front();
        }
        t();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

[[noreturn]] void child_fail(int errfd, int err) {
  ssize_t ignored = ::write(errfd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<SpawnedChild> spawn_child(const SpawnRequest& request) {
  auto out = NEMBROSA_TRY(make_pipe());
  std::optional<Pipe> err;
  if (request.capture_stderr) err = NEMBROSA_TRY(make_pipe());
  auto status_pipe = NEMBROSA_TRY(make_pipe());

  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> args_store;
  args_store.push_back(request.exe.string());
  for (const auto& a : request.args) args_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = request.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = request.cwd ? request.cwd->string() : std::string();
  const std::string exe = request.exe.string();

  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::shared().run([&] {
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    if (pid == 0) {
      const int errfd = status_pipe.write.get();
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (request.stdin_null) {
        const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull < 0 || ::dup2(devnull, 0) < 0) child_fail(errfd, errno);
      }
      if (::dup2(out.write.get(), 1) < 0) child_fail(errfd, errno);
      if (err && ::dup2(err->write.get(), 2) < 0) child_fail(errfd, errno);
      // Every descriptor above 2 closes at exec, whatever its flags were.
      if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
          if (fd != errfd) ::close(fd);
        }
      }
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(errfd, errno);
      ::execve(exe.c_str(), argv.data(), envp.data());
      child_fail(errfd, errno);
    }
  });
  if (pid < 0) return Error::from_errno(fork_errno);
  UniqueFd pidfd(pidfd_open(pid));
  auto child = std::make_unique<ChildProcess>(pid, std::move(pidfd));
  out.write.reset();
  if (err) err->write.reset();
  status_pipe.write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe.read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    child->wait();
    return Error::from_errno(child_errno);
  }
  SpawnedChild spawned;
  spawned.child = std::move(child);
  spawned.stdout_fd = std::move(out.read);
  if (err) spawned.stderr_fd = std::move(err->read);
  return spawned;
}

// ---- readers -------------------------------------------------------------------

namespace {

// Lines from a pipe through an 8 KiB buffer, line feed included.
class FdLines {
 public:
  explicit FdLines(int fd) : fd_(fd) {}
  struct Item {
    enum class Kind { Line, Eof, Error } kind;
    std::string text;
  };
  // A line longer than `limit` is an error when `split` is false, else it
  // comes out in pieces cut at a character start.
  Item next(std::size_t limit, bool split) {
    while (true) {
      const auto nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        return checked(std::move(line));
      }
      scanned_ = pending_.size();
      if (pending_.size() > limit) {
        if (!split) {
          pending_.clear();
          scanned_ = 0;
          return {Item::Kind::Error, fmt::format("line longer than {} bytes", limit)};
        }
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) cut = limit;
        std::string piece = pending_.substr(0, cut);
        pending_.erase(0, cut);
        scanned_ = 0;
        return checked(std::move(piece));
      }
      if (eof_) {
        if (pending_.empty()) return {Item::Kind::Eof, {}};
        std::string rest;
        rest.swap(pending_);
        scanned_ = 0;
        return checked(std::move(rest));
      }
      char buf[8192];
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR) continue;
        return {Item::Kind::Error, std::strerror(errno)};
      }
      if (got == 0) {
        eof_ = true;
        continue;
      }
      pending_.append(buf, static_cast<std::size_t>(got));
    }
  }

 private:
  static Item checked(std::string line) {
    if (!is_valid_utf8(line)) return {Item::Kind::Error, "stream did not contain valid UTF-8"};
    return {Item::Kind::Line, std::move(line)};
  }
  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// Reads to the end and throws the bytes away, so the server never blocks on a full pipe.
void drain(int fd) {
  char buf[8192];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) return;
    if (got < 0 && errno != EINTR) return;
  }
}

// The one-shot channel of the readiness line.
struct ReadyChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::variant<std::string, Error>> value;  // a line, or a read error
  bool sender_gone = false;
  bool receiver_gone = false;
};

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
    receiver_gone = channel->receiver_gone;
  }
  channel->cv.notify_all();
  if (receiver_gone || first.kind == FdLines::Item::Kind::Eof) return;
  if (first.kind == FdLines::Item::Kind::Error) return drain(fd.get());
  while (true) {
    auto item = lines.next(kReadyLineLimit, true);
    if (item.kind == FdLines::Item::Kind::Eof) return;
    if (item.kind == FdLines::Item::Kind::Error) return drain(fd.get());
    log::trace(kProcessTarget, "nembrosa-transcribe-server stdout: {}", trim(item.text));
  }
}

}  // namespace

void read_server_stderr(UniqueFd fd, std::shared_ptr<StderrTail> tail) {
  FdLines lines(fd.get());
  while (true) {
    auto item = lines.next(kReadyLineLimit, true);
    if (item.kind == FdLines::Item::Kind::Line) {
      log::debug(kProcessTarget, "nembrosa-transcribe-server stderr: {}", trim(item.text));
      std::lock_guard lock(tail->mutex);
      append_to_tail(tail->tail, item.text);
      continue;
    }
    {
      std::lock_guard lock(tail->mutex);
      if (item.kind == FdLines::Item::Kind::Eof) {
        tail->read_error.reset();
      } else {
        tail->read_error = item.text;
      }
      tail->done = true;
    }
    // The tail is final now, but the server may still write: keep reading.
    if (item.kind == FdLines::Item::Kind::Error) drain(fd.get());
    return;
  }
}

// ---- the server process ----------------------------------------------------------

std::string ServerProcess::base_url() const { return fmt::format("http://127.0.0.1:{}", port); }

ServerProcess::~ServerProcess() {
  if (child) kill_server_process(*this);
}

std::optional<int> poll_exit_status(ServerProcess& p) {
  if (p.exit_status) return p.exit_status;
  if (!p.child) return std::nullopt;
  if (auto st = p.child->try_wait()) p.exit_status = st;
  return p.exit_status;
}

void kill_server_process(ServerProcess& p) {
  log::debug(kProcessTarget, "killing server process");
  if (poll_exit_status(p)) return;
  if (!p.child) return;
  p.child->kill();
  if (auto st = p.child->wait()) p.exit_status = st;
}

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
  request.args = {"serve", "--port", "0"};
  request.env = server_child_environment({current_environment(), settings.unload_timeout_minutes,
                                          settings.cpu_variant, settings.ffmpeg, settings.tmpdir});
  request.cwd = server_working_dir(settings.exe);
  auto spawned_r = spawn_child(request);
  if (!spawned_r.ok()) return std::move(spawned_r).error().context("failed to spawn server binary");
  SpawnedChild spawned = std::move(spawned_r).value();
  if (!spawned.stdout_fd.valid()) return Error("failed to get server stdout");

  auto tail = std::make_shared<StderrTail>();
  auto channel = std::make_shared<ReadyChannel>();
  try {
    if (spawned.stderr_fd.valid()) {
      start_thread(read_server_stderr, std::move(spawned.stderr_fd), tail).detach();
    } else {
      tail->done = true;
    }
    start_thread(read_server_stdout, std::move(spawned.stdout_fd), channel).detach();
  } catch (const std::system_error& e) {
    spawned.child->kill();
    spawned.child->wait();
    return Error::from_exception(e).context("failed to start the server's output readers");
  }

  std::optional<std::variant<std::string, Error>> got;
  {
    std::unique_lock lock(channel->mutex);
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
  const std::string_view line = trim(std::get<std::string>(*got));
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
  p->child = std::move(spawned.child);
  p->unload_timeout_minutes = settings.unload_timeout_minutes;
  p->port = ready->port;
  p->cpu_variant = settings.cpu_variant;
  static std::atomic<std::uint64_t> next_serial{1};
  p->serial = next_serial++;
  return p;
}

void stop_server_at_exit(ServerState& state) {
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (lock.owns_lock() && state.process) kill_server_process(*state.process);
  if (lock.owns_lock()) lock.unlock();
  // A busy lock (a transcription at this moment) must not leave the server behind.
  kill_all_server_children();
}

}  // namespace nembrosa::server
