// The process table from /proc: ids, names and, where readable, executables.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "meeting_detector/meeting_detector.hpp"

namespace nembrosa::meeting_detector {

namespace {

// A process name is at most 15 bytes; a little room for the newline.
constexpr std::size_t kCommLimit = 64;

std::optional<std::uint32_t> numeric(const char* name) {
  std::uint64_t v = 0;
  if (*name == '\0') return std::nullopt;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> read_comm(int dirfd) {
  const int fd = ::openat(dirfd, "comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[kCommLimit];
  ssize_t n = -1;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string name(buf, static_cast<std::size_t>(n));
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

std::optional<std::string> read_exe(int dirfd) {
  char buf[4096];
  const ssize_t n = ::readlinkat(dirfd, "exe", buf, sizeof buf);
  // Unreadable (another user's, a kernel thread) or cut short: not known.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = numeric(entry->d_name);
    if (!pid) continue;
    const int dirfd = ::openat(::dirfd(proc), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) continue;  // gone meanwhile
    if (auto name = read_comm(dirfd)) out.push_back(ProcessEntry{*pid, std::move(*name), read_exe(dirfd)});
    ::close(dirfd);
  }
  ::closedir(proc);
  return out;
}

}  // namespace nembrosa::meeting_detector
