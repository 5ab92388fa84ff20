/*
 * Starts child processes, collects what they print, and records how they end. spawn_child hands
 * its fork to one permanent thread, then learns through a close-on-exec pipe whether the exec
 * worked, and returns the child with the read ends of its output pipes. FdLines cuts such a pipe
 * into checked lines, and read_child_stderr feeds them into a StderrTail that other threads read
 * under its mutex. A ChildProcess reaps its pid at most once, and its destructor kills and reaps a
 * child still unreaped. Children with a pidfd are also listed in a global registry, through which
 * kill_all_children reaches them without their own locks.
 */
#include "server/child_process.hpp"
#include "common/signal_stack.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "core/env.hpp"
#include "core/logging.hpp"
#include "server/text_util.hpp"

extern char** environ;

namespace nembrosa::server {

// ---- exit statuses and the stderr tail ------------------------------------------

namespace {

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

// Decodes a raw waitpid status by its bits: the low seven hold the signal, 0x80 the core flag, the
// next byte the exit code. So 256 gives "exited with code 1", and 139 (0x8B) gives signal 11 with
// the core flag: "killed by signal 11 (SIGSEGV, core dumped)".
std::string describe_exit_status(int s) {
  if ((s & 0x7F) == 0) return fmt::format("exited with code {}", (s >> 8) & 0xFF);
  const int n = s & 0x7F;
  const char* core = (s & 0x80) != 0 ? ", core dumped" : "";
  if (n >= 1 && n <= 126) {
    if (const char* name = signal_name(n)) return fmt::format("killed by signal {} ({}{})", n, name, core);
    return fmt::format("killed by signal {}{}", n, core);
  }
  // Low bits of 0x7F mean stopped, not killed, which is why the range above ends at 126. For
  // example 0x137F reads as stopped by signal 19.
  if ((s & 0xFF) == 0x7F) return fmt::format("exited: stopped by signal {}", (s >> 8) & 0xFF);
  if (s == 0xFFFF) return "exited: continued";
  return fmt::format("exited: wait status {:#x}", static_cast<unsigned>(s));
}

// 0x7F marks a stopped or continued child, which has not ended, so it yields none just as a normal
// exit does.
std::optional<int> terminating_signal(int s) {
  const int n = s & 0x7F;
  if (n == 0 || n == 0x7F) return std::nullopt;
  return n;
}

void append_to_tail(std::string& tail, std::string_view line, std::size_t limit) {
  tail.append(line);
  if (tail.size() <= limit) return;
  // Dropping the excess may land inside a UTF-8 character, so the cut moves forward past
  // continuation bytes. With 8200 bytes and a limit of 8192 the cut starts at 8, and becomes 9 if
  // byte 8 is a continuation byte. The tail may thus end up slightly shorter than the limit, never
  // longer.
  std::size_t cut = tail.size() - limit;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

bool stderr_reader_done(StderrTail& t) {
  std::lock_guard lock(t.mutex);
  return t.done;
}

// Returns a trimmed copy, so the caller holds no lock afterwards. A read error is added after the
// text that arrived before it, or stands alone if there was none.
std::string stderr_tail_text(StderrTail& t) {
  std::lock_guard lock(t.mutex);
  const std::string trimmed(trim_ascii(t.tail));
  if (!t.read_error) return trimmed;
  if (trimmed.empty()) return fmt::format("<stderr read failed: {}>", *t.read_error);
  return fmt::format("{}\n<stderr read failed: {}>", trimmed, *t.read_error);
}

// ---- environment -------------------------------------------------------------

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// ---- child processes -----------------------------------------------------------

namespace {

// Returns -1 when the kernel refuses, for example because it lacks the call; ChildProcess::kill
// then falls back to the plain pid.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Live children by id: the exit path signals them without any other lock.
struct ChildRegistry {
  std::mutex mutex;
  // Keyed by a counter, since the system reuses pids. The shared pointer keeps the descriptor
  // object alive for both the registry and its ChildProcess.
  std::map<std::uint64_t, std::shared_ptr<UniqueFd>> fds;
  std::uint64_t next = 1;
};
ChildRegistry& registry() {
  static auto* r = new ChildRegistry();  // never destroyed: usable while the process ends
  return *r;
}

}  // namespace

// Only a child with a valid pidfd is registered. Ids start at 1, so a registry_id_ of 0 means "not
// registered" to the destructor.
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
    // The lock covers only this look at the status: kill() and wait() take the same non-recursive
    // mutex, so holding it across them would deadlock.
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

// waitpid returns 0 while the child runs and -1 on failure; both leave the status empty. The
// status is stored because the system hands it out only once.
std::optional<int> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int st = 0;
  const pid_t got = ::waitpid(pid_, &st, WNOHANG);
  if (got == pid_) status_ = st;
  return status_;
}

void ChildProcess::kill() {
  // Reaping happens under this same mutex, so the child cannot be reaped between the check and the
  // signal.
  std::lock_guard lock(mutex_);
  if (status_) return;  // reaped: its pid may belong to someone else now
  if (pidfd_->valid()) {
    pidfd_signal(pidfd_->get(), SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

// Holds mutex_ for as long as it blocks, so try_wait() and kill() from other threads wait too. To
// stop a child, call kill() first and wait() second, as the destructor does.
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
    // An interrupted call is repeated. Any other error, such as no such child, ends the loop with
    // no status recorded.
    if (got < 0 && errno != EINTR) break;
  }
  return status_;
}

// Only sends the signal: reaping and removal from the registry remain with each ChildProcess. It
// takes the registry mutex but no child's mutex_, so a thread blocked in wait() does not hold it
// up.
void kill_all_children() {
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
  // Queues the task and blocks until it has run, which is why the task may capture the caller's
  // locals by reference. Tasks run one at a time in order; calling run() from inside a task would
  // wait forever, since the only thread is busy.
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
        // Runs after the lock is released, so other callers can queue their tasks meanwhile.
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
  // Close-on-exec is set as the pipe is made, so a fork elsewhere in the program cannot pass these
  // ends on through an exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reports errno to the parent through the status pipe. _exit skips exit handlers and stdio
// flushing, which would act on state copied from the parent.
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
      // If the parent died before prctl took effect, its death signal would never come; a changed
      // parent pid reveals that.
      if (::getppid() != parent) ::_exit(127);
      // The signal mask and ignored signals survive exec, so the new program would otherwise
      // inherit this thread's settings.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (request.stdin_null) {
        const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull < 0 || ::dup2(devnull, 0) < 0) child_fail(errfd, errno);
      }
      // The copy made by dup2 does not carry close-on-exec, so the new program keeps it while the
      // original pipe end closes.
      if (::dup2(out.write.get(), 1) < 0) child_fail(errfd, errno);
      if (err && ::dup2(err->write.get(), 2) < 0) child_fail(errfd, errno);
      // Every descriptor above 2 closes at exec, whatever its flags were.
      if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
        // Used when close_range is unavailable. These descriptors close at once, except errfd: it
        // must still report a failed exec, and it closes by itself at a successful one.
        for (int fd = 3; fd < 65536; ++fd) {
          if (fd != errfd) ::close(fd);
        }
      }
      // Happens before exec, so a relative exe path is looked up from this folder.
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(errfd, errno);
      ::execve(exe.c_str(), argv.data(), envp.data());
      child_fail(errfd, errno);
    }
  });
  if (pid < 0) return Error::from_errno(fork_errno);
  UniqueFd pidfd(pidfd_open(pid));
  // From here the object owns the pid, so no later return leaves the child unreaped.
  auto child = std::make_unique<ChildProcess>(pid, std::move(pidfd));
  // The parent must drop its write ends: while they stay open, the readers never see end of file,
  // and the status read below would block after a successful exec.
  out.write.reset();
  if (err) err->write.reset();
  status_pipe.write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe.read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  // A full int means setup or exec failed, for example 2 (ENOENT) for a missing executable; the
  // child is reaped and that errno returned. A successful exec closes the pipe, so the read gives
  // 0 bytes.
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

FdLines::Item FdLines::next(std::size_t limit, bool split) {
  while (true) {
    // The search resumes at scanned_, so a long line arriving in many reads is not searched from
    // its start each time. Whenever pending_ loses its front, scanned_ must go back to 0.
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
        // The buffered part is dropped, so a further call would go on in the middle of the same
        // line.
        pending_.clear();
        scanned_ = 0;
        return {Item::Kind::Error, fmt::format("line longer than {} bytes", limit)};
      }
      // Moves the cut back to a character start: with a limit of 65536 and a two-byte character at
      // 65535, the cut becomes 65535 and the character opens the next piece. If there are only
      // continuation bytes, the full limit is taken so that the loop still advances.
      std::size_t cut = limit;
      while (cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = limit;
      std::string piece = pending_.substr(0, cut);
      pending_.erase(0, cut);
      scanned_ = 0;
      return checked(std::move(piece));
    }
    // A last line without a line feed is still handed out; the call after it reports Eof.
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

// The text has already left pending_ by now, so an error here loses that line and the next call
// starts after it.
FdLines::Item FdLines::checked(std::string line) {
  if (!is_valid_utf8(line)) return {Item::Kind::Error, "stream did not contain valid UTF-8"};
  return {Item::Kind::Line, std::move(line)};
}

void drain(int fd) {
  char buf[8192];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) return;
    if (got < 0 && errno != EINTR) return;
  }
}

// Ends at end of file or at the first error, invalid UTF-8 included. The final state is published
// under the lock with done, so whoever sees done set also sees the final tail and read error.
void read_child_stderr(UniqueFd fd, std::shared_ptr<StderrTail> tail, std::string name) {
  FdLines lines(fd.get());
  while (true) {
    auto item = lines.next(kOutputLineLimit, true);
    if (item.kind == FdLines::Item::Kind::Line) {
      log::debug(kProcessTarget, "{} stderr: {}", name, trim_ascii(item.text));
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
    // The tail is final now, but the child may still write: keep reading.
    if (item.kind == FdLines::Item::Kind::Error) drain(fd.get());
    return;
  }
}

}  // namespace nembrosa::server
