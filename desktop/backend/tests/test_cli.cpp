/*
 * Exercises the command line helpers: the label given to a subcommand, the environment passed to
 * the server, and the relay that copies lines from one descriptor to another. The first two are
 * compared as plain tables of input and output. The relay runs in a thread between two real pipes,
 * where closing a write end signals the end of data, so the order in which descriptors are closed
 * and threads joined decides whether a test finishes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/cli.hpp"

namespace nembrosa {
namespace {

TEST(CliSubcommandLabel, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string label;
  };
  // A label is kept if it starts with a lowercase letter, has only lowercase letters, digits, '_'
  // and '-', and is at most 32 characters long. Anything else, such as a file path, becomes
  // "other", so the user's own text does not end up in the label.
  const Case cases[] = {
      {{"devices", "--json", "x"}, "devices"},
      {{"serve"}, "serve"},
      {{"list_models-2"}, "list_models-2"},
      {{"Devices"}, "other"},
      {{"-h"}, "other"},
      {{"--hidden", "devices"}, "other"},
      {{"abcdefghijklmnopqrstuvwxyzabcdef"}, "abcdefghijklmnopqrstuvwxyzabcdef"},  // 32
      {{"abcdefghijklmnopqrstuvwxyzabcdefg"}, "other"},                          // 33
      {{"/home/u/talk.mp3"}, "other"},
      {{"dev ices"}, "other"},
      {{"d\xc3\xa9vices"}, "other"},
      {{""}, "other"},
      {{}, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_subcommand_label(c.args), c.label) << (c.args.empty() ? "(none)" : c.args.front());
  }
}

TEST(CliServerEnvironment, SetsFfmpegDropsBackendPathAndAddsNothingElse) {
  const std::vector<std::string> parent = {"HOME=/home/u", "GGML_BACKEND_PATH=/opt/x.so", "NEMBROSA_LOG=info",
                                           "ZELK_SERVER_FFMPEG_PATH=/usr/bin/ffmpeg", "TMPDIR=/var/tmp",
                                           "GGML_BACKEND_PATHS=kept"};
  // The inherited ffmpeg entry is dropped and the new one goes to the end, so the name occurs
  // once. GGML_BACKEND_PATHS stays, which shows that whole names are compared and not prefixes.
  EXPECT_EQ(cli_server_environment(parent, std::filesystem::path("/opt/app/ffmpeg")),
            (std::vector<std::string>{"HOME=/home/u", "NEMBROSA_LOG=info", "TMPDIR=/var/tmp",
                                      "GGML_BACKEND_PATHS=kept", "ZELK_SERVER_FFMPEG_PATH=/opt/app/ffmpeg"}));
  // Without an ffmpeg of our own, the user's choice stands.
  EXPECT_EQ(cli_server_environment(parent, std::nullopt),
            (std::vector<std::string>{"HOME=/home/u", "NEMBROSA_LOG=info", "ZELK_SERVER_FFMPEG_PATH=/usr/bin/ffmpeg",
                                      "TMPDIR=/var/tmp", "GGML_BACKEND_PATHS=kept"}));
}

struct Pipe {
  UniqueFd read, write;
};
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write to a pipe may take only part of the bytes, so the loop continues from where it
    // stopped.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Returns once each write end of the pipe is closed; one left open would block it for good.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Feeds `input` in `chunk`-sized writes through the relay and returns what came out.
std::string relayed(const std::string& input, std::size_t chunk) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  // The relay takes over the read end of `in` but only borrows the write end of `out`, which must
  // stay open until the relay is joined.
  std::thread relay(cli_relay_lines, std::move(in.read), out.write.get());
  std::string got;
  // The output is read while the input is still being written. Otherwise long inputs could fill
  // both pipes and block everyone.
  std::thread reader([&] { got = read_all(out.read.get()); });
  for (std::size_t at = 0; at < input.size(); at += chunk) write_all(in.write.get(), input.substr(at, chunk));
  // Ends the relay's input. Only after the join may the output be closed, which in turn ends the
  // reader, and `got` may be read only after that second join.
  in.write.reset();
  relay.join();
  out.write.reset();
  reader.join();
  return got;
}

TEST(CliRelay, PassesLinesThroughWithTheLineFeedRules) {
  const std::string long_line(70'000, 'x');
  struct Case {
    std::string name, input, output;
  };
  const Case cases[] = {
      {"plain lines", "one\ntwo\n", "one\ntwo\n"},
      {"CR LF becomes LF", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"only the CR before the LF goes", "a\r\r\nb\rc\n", "a\r\nb\rc\n"},
      {"a last line gains a line feed", "one\nlast", "one\nlast\n"},
      {"a last line keeps its lone CR", "last\r", "last\r\n"},
      {"empty lines stay", "\n\r\n\n", "\n\n\n"},
      {"invalid UTF-8 passes", "bad \xff\xfe byte\r\n\xc3\n", "bad \xff\xfe byte\n\xc3\n"},
      {"NUL bytes pass", std::string("a\0b\n", 4), std::string("a\0b\n", 4)},
      {"nothing gives nothing", "", ""},
      {"a line longer than the held limit", long_line + "\r\nend", long_line + "\nend\n"},
      {"a long last line gains its line feed", long_line, long_line + "\n"},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65'536}}) {
      // Writing 70,000 bytes one at a time would cost a system call for each.
      if (c.input.size() > 1000 && chunk == 1) continue;
      EXPECT_EQ(relayed(c.input, chunk), c.output) << c.name << ", written " << chunk << " bytes at a time";
    }
  }
  // The CR of a CR LF can land right where a long line is cut.
  const std::string cut_at_cr(65'536, 'y');
  // The first write carries 65,536 letters and the CR, the second only the LF. The CR therefore
  // has to be held back until the next byte, or the end of data, decides about it.
  EXPECT_EQ(relayed(cut_at_cr + "\r\n", 65'537), cut_at_cr + "\n");
  EXPECT_EQ(relayed(cut_at_cr + "\r", 65'537), cut_at_cr + "\r\n");
}

// SIGPIPE has to be ignored first: by default it would end the test process, and no write could
// return EPIPE.
TEST(CliRelay, AFailedWriteEndsTheRelayAndClosesItsInput) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  out.read.reset();  // nobody reads our output any more
  std::thread relay(cli_relay_lines, std::move(in.read), out.write.get());
  write_all(in.write.get(), "first line\n");
  relay.join();  // no end of data was sent: only the failed write ends it
  // The input is closed, so the writer learns at once instead of filling the pipe.
  EXPECT_EQ(::write(in.write.get(), "more\n", 5), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace nembrosa
