/*
 * Exercises write_all and write_file_atomically against real pipes, files, links and signals. A
 * writer thread is interrupted while a reader drains its pipe, bad descriptors give their errno,
 * and a file replacement is made to fail or to meet a link at its temporary name. Signal handlers
 * and the file size limit belong to the whole process, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "common/fs_util.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using nembrosa::test::mode_of;
using nembrosa::test::read_text;
using nembrosa::test::write_text;

namespace nembrosa {
namespace {

// Owns a fresh directory and removes it with its contents at the end of the scope. Copying is
// deleted because two owners would remove the same directory.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nembrosa-common-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the buffer, so the path is taken only
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each end has its own descriptor owner, so a test can close one end and keep the other open.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1, std::memory_order_relaxed); }

// Installs a handler without SA_RESTART, so a blocked write returns early:
// with what it moved so far, or with EINTR when it moved nothing.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    // The empty braces leave sa_flags at 0, which is what keeps SA_RESTART out.
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

TEST(WriteAll, DeliversEveryByteInOrderThroughInterruptedAndPartialWrites) {
  // Must be in place before the first pthread_kill, as the default action of SIGUSR1 ends the
  // process.
  const InterruptingSignal signal;
  g_interruptions = 0;
  Pipe pipe;
  // A small pipe keeps the writer blocked in write(2), where the signals land.
  ASSERT_GT(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);

  std::string data(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes. The i / 251 term shifts the pattern, so bytes 0 and 256
  // hold 0 and 1, and a lost or doubled block shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);

  std::atomic<bool> done{false};
  int result = -1;
  int errno_after = 0;
  std::thread writer([&] {
    errno = 1234;
    result = write_all(pipe.write.get(), data);
    errno_after = errno;
    done = true;
    pipe.write.reset();  // a writer that gives up early shows as an early end
  });
  const pthread_t writer_handle = writer.native_handle();

  std::string got;
  char buf[1000];
  while (got.size() < data.size()) {
    // The writer is joined only after the loop, so its handle is still valid here even if it has
    // just finished.
    if (!done) pthread_kill(writer_handle, SIGUSR1);
    const ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
    // Zero means the writer closed its end. Leaving the loop then lets the checks below report the
    // shortfall.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();

  EXPECT_EQ(result, 0) << "errno " << result;
  EXPECT_EQ(errno_after, 1234) << "errno is the caller's, also in a signal handler";
  EXPECT_GT(g_interruptions.load(), 0);
  EXPECT_TRUE(got == data) << "bytes lost, repeated or reordered";
}

TEST(WriteAll, GivesTheErrnoOfTheWriteThatFailed) {
  // A closed reader would raise SIGPIPE: the test wants the error instead.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  Pipe no_reader;
  no_reader.read.reset();
  Pipe for_reading;
  const struct {
    const char* what;
    int fd;
    int expected;
  } cases[] = {
      {"a pipe nobody reads", no_reader.write.get(), EPIPE},
      {"the read end of a pipe", for_reading.read.get(), EBADF},
      {"no descriptor at all", -1, EBADF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_all(c.fd, "some bytes"), c.expected) << c.what;
  }
  EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write is no write";
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(WriteFileAtomically, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir t;
  const fs::path file = t.path() / "settings.json";
  write_text(file, "old");

  // The file size limit makes the write of the new contents fail half way,
  // as a full disk would.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error.
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the saved value can be set again without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status s = write_file_atomically(t.path(), "settings.json", ".settings.json.tmp",
                                         std::string(64 * 1024, 'n'), {.write_temp = "write the new settings"});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Both settings are restored before the next ASSERT, which would otherwise return from the test
  // with them still changed.
  sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().full_form().find("write the new settings"), std::string::npos) << s.error().full_form();
  EXPECT_EQ(read_text(file), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / ".settings.json.tmp")));
}

TEST(WriteFileAtomically, ReplacesALinkAtTheTemporaryNameRatherThanWritingThroughIt) {
  TempDir t;
  const auto victim = t.path() / "victim";
  write_text(victim, "keep");
  fs::create_directories(t.path() / "d");
  // Opening the temporary name for writing in the ordinary way would follow this link and
  // overwrite the victim.
  fs::create_symlink(victim, t.path() / "d" / "app_config.json.tmp");
  ASSERT_TRUE(write_file_atomically(t.path() / "d", "app_config.json", "app_config.json.tmp", "{}").ok());
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(read_text(t.path() / "d" / "app_config.json"), "{}");
  EXPECT_EQ(mode_of(t.path() / "d" / "app_config.json"), 0600u);
  // symlink_status looks at the name itself, so a leftover link would count even if its target
  // were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "d" / "app_config.json.tmp")));
}

}  // namespace
}  // namespace nembrosa
