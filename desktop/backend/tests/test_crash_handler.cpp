#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include "app/crash_handler.hpp"
#include "common/signal_stack.hpp"
#include "log_capture.hpp"

using namespace nembrosa;

TEST(CrashReport, MailBodyEncoding) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a b", "a%20b"},
      {"line\nnext", "line%0Anext"},
      {"Commit Hash: abc", "Commit%20Hash%3A%20abc"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"%&=?/#+", "%25%26%3D%3F%2F%23%2B"},
      {std::string("nul\0end", 7), "nul%00end"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_mail_body(c.in), c.out) << c.in;
}

TEST(CrashReport, LinkCarriesInfoTwoLineFeedsAndTheSignal) {
  EXPECT_EQ(crash_report_link("help@example.org", "Arch: x86_64\nAVX2: true", 11),
            "mailto:help@example.org?subject=Bug%20report&body="
            "Arch%3A%20x86_64%0AAVX2%3A%20true%0A%0A11");
  EXPECT_EQ(support_email(), "support@nembrosa.example");
}

TEST(SignalSafe, Decimal) {
  const struct {
    long long value;
    const char* text;
  } cases[] = {{0, "0"},          {7, "7"},
               {11, "11"},        {-1, "-1"},
               {1234567890, "1234567890"},
               {LLONG_MAX, "9223372036854775807"},
               {LLONG_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    char out[signal_safe::kDecimalMax];
    const std::size_t n = signal_safe::format_decimal(c.value, out);
    EXPECT_EQ(std::string(out, n), c.text);
  }
}

TEST(SignalSafe, TimestampMatchesTheLogger) {
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const struct {
    long long sec;
    long nsec;
  } cases[] = {
      {0, 0},
      {951782400, 0},               // 2000-02-29
      {951868799, 999'999'999},     // 2000-02-29T23:59:59.999999
      {1709164800, 123'456'000},    // 2024-02-29
      {4107542399, 1000},           // 2100-02-28T23:59:59, not a leap year
      {7258118399, 999'999'000},    // 2199-12-31T23:59:59.999999
      {now, 500'000'000},
  };
  for (const auto& c : cases) {
    const timespec t{static_cast<time_t>(c.sec), c.nsec};
    char out[signal_safe::kTimestampSize];
    const std::size_t n = signal_safe::format_timestamp(t, out);
    const auto tp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(c.sec) + std::chrono::nanoseconds(c.nsec)));
    EXPECT_EQ(std::string(out, n), log::format_timestamp(tp)) << c.sec;
  }
  // Past the reach of the clock's nanosecond time points.
  char out[signal_safe::kTimestampSize];
  const std::size_t n = signal_safe::format_timestamp(timespec{253402300799, 999'999'000}, out);
  EXPECT_EQ(std::string(out, n), "9999-12-31T23:59:59.999999Z");
}

namespace {

// Runs `body` in a forked child and returns its wait status.
int in_child(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Deeper than any stack; volatile so the compiler cannot see the end.
volatile int g_overflow_depth = INT_MAX;

[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth >= g_overflow_depth) return pad[0];
  return overflow_stack(depth + 1) + pad[0];
}

// A real fault that the sanitizers let through to the kernel.
volatile int* read_only_page() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}

}  // namespace

// The child dies by the same signal after one ERROR line in the log file and
// one on the console; a stack overflow needs the alternate stack to get there.
TEST(CrashHandler, LogsOnceAndDiesByTheSameSignal) {
  const auto& captured = test::captured_log();
  const struct {
    const char* what;
    int signal;
    std::function<void()> crash;
  } cases[] = {
      {"raised SIGSEGV", SIGSEGV, [] { raise(SIGSEGV); }},
      {"write to a read-only page", SIGSEGV, [] { *read_only_page() = 1; }},
      {"stack overflow", SIGSEGV, [] { overflow_stack(0); }},
      // The handler's stack is the attaching thread's; other threads bring their own.
      {"stack overflow on another thread", SIGSEGV, [] { start_thread([] { overflow_stack(0); }).join(); }},
      {"abort", SIGABRT, [] { std::abort(); }},
      {"raised SIGFPE", SIGFPE, [] { raise(SIGFPE); }},
      {"raised SIGBUS", SIGBUS, [] { raise(SIGBUS); }},
      {"raised SIGILL", SIGILL, [] { raise(SIGILL); }},
      {"raised SIGTRAP", SIGTRAP, [] { raise(SIGTRAP); }},
  };
  const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t file_before = test::read_lines(captured.file).size();
    const std::size_t console_before = test::read_lines(captured.console).size();
    const auto started = std::chrono::system_clock::now();
    const int status = in_child([&] {
      // No core files from the expected crashes.
      struct rlimit none {};
      setrlimit(RLIMIT_CORE, &none);
      if (!attach_crash_handler({.app_info = "Arch: x86_64", .report = false}).ok()) _exit(3);
      c.crash();
      _exit(4);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const auto lines = test::logged_json();
    ASSERT_EQ(lines.size(), file_before + 1);
    const auto& line = lines.back();
    const std::string message = "Crash exception code: " + std::to_string(c.signal);
    EXPECT_EQ(line["level"], "ERROR");
    EXPECT_EQ(line["target"], "nembrosa_daverizezi::setup");
    EXPECT_EQ(line["fields"]["message"], message);
    const std::string stamp = line["timestamp"];
    EXPECT_TRUE(std::regex_match(stamp, timestamp)) << stamp;
    EXPECT_GE(stamp, log::format_timestamp(started - std::chrono::seconds(1)));
    EXPECT_LE(stamp, log::format_timestamp(std::chrono::system_clock::now()));

    const auto console = test::read_lines(captured.console);
    ASSERT_EQ(console.size(), console_before + 1);
    EXPECT_NE(console.back().find("ERROR"), std::string::npos) << console.back();
    EXPECT_NE(console.back().find(message), std::string::npos) << console.back();
  }
}

TEST(CrashHandler, DetachRestoresEarlierDispositionsAndStack) {
  test::captured_log();
  const int status = in_child([] {
    const int signals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
    struct sigaction custom {};
    custom.sa_handler = [](int) {};
    sigaction(SIGBUS, &custom, nullptr);
    signal(SIGTRAP, SIG_IGN);
    struct sigaction before[6];
    for (int i = 0; i < 6; ++i) sigaction(signals[i], nullptr, &before[i]);
    stack_t stack_before{};
    sigaltstack(nullptr, &stack_before);

    if (!attach_crash_handler({.app_info = "x", .report = false}).ok()) _exit(10);
    if (attach_crash_handler({.app_info = "x", .report = false}).ok()) _exit(11);  // twice
    struct sigaction during {};
    sigaction(SIGSEGV, nullptr, &during);
    if (!(during.sa_flags & SA_ONSTACK)) _exit(12);
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    if ((stack.ss_flags & SS_DISABLE) || stack.ss_sp == stack_before.ss_sp) _exit(13);

    detach_crash_handler();
    for (int i = 0; i < 6; ++i) {
      struct sigaction after {};
      sigaction(signals[i], nullptr, &after);
      if (after.sa_handler != before[i].sa_handler) _exit(20 + i);
    }
    sigaltstack(nullptr, &stack);
    if (stack.ss_flags != stack_before.ss_flags || stack.ss_sp != stack_before.ss_sp) _exit(14);
    // Attachable again after a detach.
    if (!attach_crash_handler({.app_info = "x", .report = false}).ok()) _exit(15);
    detach_crash_handler();
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
