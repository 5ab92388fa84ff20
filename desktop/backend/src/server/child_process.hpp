// Child processes: starting one from a thread that outlives the caller,
// reading its output, describing how it ended and stopping it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fs_util.hpp"

namespace nembrosa::server {

inline constexpr std::string_view kProcessTarget = "nembrosa_daverizezi::server::process";
inline constexpr std::size_t kStderrTailLimit = 8192;
// The longest piece of output the readers pass on at once.
inline constexpr std::size_t kOutputLineLimit = 64 * 1024;

// The last bytes of a child's standard error, shared with its reader thread.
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

// The calling process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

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

// Kills every live child without any lock of the caller's: for the exit path
// when the server lock is busy. Safe from any thread.
void kill_all_children();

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
  Item next(std::size_t limit, bool split);

 private:
  static Item checked(std::string line);
  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// Reads to the end and throws the bytes away, so the child never blocks on a full pipe.
void drain(int fd);

// The body of a stderr reader thread: keeps the tail and logs each line
// under `name`.
void read_child_stderr(UniqueFd fd, std::shared_ptr<StderrTail> tail, std::string name);

}  // namespace nembrosa::server
