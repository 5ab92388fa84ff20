/*
 * Checks the text helpers around a child process: wording a wait status, keeping a bounded tail of
 * stderr, and turning that tail into a message. They work on plain values, so no process is
 * started and each table pairs a raw input with the expected result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/child_process.hpp"

using namespace nembrosa::server;

TEST(ServerChildProcess, DescribesExitStatuses) {
  // Raw wait statuses as Linux lays them out: the exit code in the second byte, a killing signal
  // in the low seven bits, 0x80 for a core dump. So 2 << 8 is exit code 2.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "exited with code 0"},
      {2 << 8, "exited with code 2"},
      {255 << 8, "exited with code 255"},
      {4, "killed by signal 4 (SIGILL)"},
      {4 | 0x80, "killed by signal 4 (SIGILL, core dumped)"},
      {11 | 0x80, "killed by signal 11 (SIGSEGV, core dumped)"},
      {9, "killed by signal 9 (SIGKILL)"},
      {25, "killed by signal 25 (SIGXFSZ)"},
      {10, "killed by signal 10"},
      {31, "killed by signal 31"},
      {31 | 0x80, "killed by signal 31, core dumped"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(describe_exit_status(status), text) << status;
  // A stopped status is never a plain exit or a kill.
  EXPECT_TRUE(describe_exit_status((19 << 8) | 0x7F).starts_with("exited: ")) << describe_exit_status((19 << 8) | 0x7F);
}

TEST(ServerChildProcess, TailKeepsTheLastBytesFromACharacterStart) {
  struct Case {
    std::string what;
    std::string input;
    std::size_t size;
    std::string starts;
  };
  // 807 + 2 + 8191 = 9000 bytes. The last 8192 begin with the second byte of the two-byte
  // character, which cannot start a text, so it goes too and 8191 remain.
  std::string two_byte_at_cut = std::string(9000 - 8192 - 1, 'a') + "\xC3\xA9" + std::string(8191, 'b');
  const std::vector<Case> cases = {
      {"short", "hello\n", 6, "hello"},
      {"9000 one-byte characters", std::string(8999, 'x') + "y", 8192, "x"},
      {"cut inside a two-byte character", two_byte_at_cut, 8191, "b"},
  };
  for (const auto& c : cases) {
    std::string tail;
    append_to_tail(tail, c.input);
    EXPECT_EQ(tail.size(), c.size) << c.what;
    EXPECT_TRUE(tail.starts_with(c.starts)) << c.what;
  }
}

TEST(ServerChildProcess, TailTextAddsTheReadError) {
  struct Case {
    std::string tail;
    std::optional<std::string> error;
    std::string text;
  };
  // The tail is trimmed first; a read error then follows on its own line, or stands alone when
  // trimming leaves nothing.
  const std::vector<Case> cases = {
      {"  last words \n", std::nullopt, "last words"},
      {"", std::nullopt, ""},
      {"line\n", "stream did not contain valid UTF-8", "line\n<stderr read failed: stream did not contain valid UTF-8>"},
      {" \n", "broken", "<stderr read failed: broken>"},
  };
  for (const auto& c : cases) {
    StderrTail t;
    t.tail = c.tail;
    t.read_error = c.error;
    EXPECT_EQ(stderr_tail_text(t), c.text);
  }
}
