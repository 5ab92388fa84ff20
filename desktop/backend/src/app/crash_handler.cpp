#include "app/crash_handler.hpp"

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <source_location>
#include <vector>

#include "common/fs_util.hpp"
#include "core/logging.hpp"

#ifndef NEMBROSA_SUPPORT_EMAIL
#define NEMBROSA_SUPPORT_EMAIL "support@nembrosa.example"
#endif

extern char** environ;

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::setup";
constexpr std::array kFatalSignals = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
// Stands for the signal number while the log lines are rendered ahead of time.
constexpr std::string_view kSignalMarker = "{SIGNAL}";
// A second crashing thread waits this long for the first one's report.
constexpr long kOtherThreadWaitMs = 2000;

// A line rendered ahead of time, split where the time and the signal go.
struct LinePieces {
  int fd = -1;
  std::string head, middle, tail;  // head TIME middle SIGNAL tail "\n"
  std::vector<char> buffer;
};

struct Prepared {
  LinePieces file_line;
  LinePieces console_line;
  bool report = false;
  std::string link_prefix;
  std::vector<char> link;  // link_prefix, the signal, NUL
  std::string exe;
  std::vector<std::string> env_storage;
  std::vector<char*> env;
  std::array<char*, 4> argv{};
  std::vector<char> stack;
  stack_t previous_stack{};
  std::array<struct sigaction, kFatalSignals.size()> previous{};
};

std::atomic<Prepared*> g_prepared{nullptr};
// Kept after detach: a handler already running on another thread may still
// read it; it is freed at the next attach, if ever.
std::unique_ptr<Prepared> g_retired;
std::atomic<bool> g_reporting{false};
std::atomic<bool> g_reported{false};

std::size_t append(char* out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = text[i];
  return text.size();
}

// One write per line, so it stays whole beside other threads' lines.
void write_line(LinePieces& line, const char* time, std::size_t time_len, const char* number,
                std::size_t number_len) {
  if (line.fd < 0) return;
  char* out = line.buffer.data();
  std::size_t n = append(out, line.head);
  n += append(out + n, std::string_view(time, time_len));
  n += append(out + n, line.middle);
  n += append(out + n, std::string_view(number, number_len));
  n += append(out + n, line.tail);
  out[n++] = '\n';
  (void)write_all(line.fd, out, n);  // nowhere left to report a failure to
}

void start_crash_report(Prepared& p, const char* number, std::size_t number_len) {
  char* link = p.link.data();
  std::size_t n = append(link, p.link_prefix);
  n += append(link + n, std::string_view(number, number_len));
  link[n] = '\0';
  // _Fork runs no fork handlers: those of other libraries are not signal-safe.
  const pid_t child = _Fork();
  if (child != 0) return;  // the parent goes on dying; a failed fork reports nothing
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);  // the mask would survive execve
  // /proc/self/exe still names this program when its file was replaced.
  execve("/proc/self/exe", p.argv.data(), p.env.data());
  _exit(127);
}

void report(Prepared& p, int signal) {
  char number[signal_safe::kDecimalMax];
  const std::size_t number_len = signal_safe::format_decimal(signal, number);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char time[signal_safe::kTimestampSize];
  const std::size_t time_len = signal_safe::format_timestamp(now, time);
  write_line(p.file_line, time, time_len, number, number_len);
  write_line(p.console_line, time, time_len, number, number_len);
  if (p.report) start_crash_report(p, number, number_len);
}

void on_fatal_signal(int signal, siginfo_t*, void*) {
  const int saved_errno = errno;
  if (Prepared* p = g_prepared.load()) {
    if (!g_reporting.exchange(true)) {
      report(*p, signal);
      g_reported.store(true);
    } else {
      // Another thread crashed first: let it finish its report before this
      // thread's default action ends the process.
      for (long waited = 0; !g_reported.load() && waited < kOtherThreadWaitMs; waited += 10) {
        timespec ten_ms{0, 10'000'000};
        nanosleep(&ten_ms, nullptr);
      }
    }
  }
  // Dies by the same signal: at once for a raised one (it is pending until this
  // handler returns), or when a faulting instruction runs again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  raise(signal);
  errno = saved_errno;
}

// Renders the crash line with the logger's own renderer, then cuts it where
// the time and the signal number go.
Result<LinePieces> prepare_line(int fd, bool json, const std::source_location& where) {
  LinePieces pieces;
  pieces.fd = fd;
  if (fd < 0) return pieces;
  const auto epoch = std::chrono::system_clock::time_point{};
  log::Event event{epoch, log::Level::Error, kTarget, where,
                   fmt::format("Crash exception code: {}", kSignalMarker), {}, {}};
  const log::Filter filter = log::Filter::parse("trace");
  const std::string line =
      json ? log::render_json_line(event, filter) : log::render_console_line(event);
  const std::string time = log::format_timestamp(epoch);
  const std::size_t at_time = line.find(time);
  const std::size_t at_signal =
      at_time == std::string::npos ? std::string::npos : line.find(kSignalMarker, at_time);
  if (at_signal == std::string::npos) {
    return Error("the crash log line has no place for its values");
  }
  pieces.head = line.substr(0, at_time);
  pieces.middle = line.substr(at_time + time.size(), at_signal - at_time - time.size());
  pieces.tail = line.substr(at_signal + kSignalMarker.size());
  pieces.buffer.resize(pieces.head.size() + signal_safe::kTimestampSize + pieces.middle.size() +
                       signal_safe::kDecimalMax + pieces.tail.size() + 1);
  return pieces;
}

void restore(const Prepared& p, std::size_t installed) {
  for (std::size_t i = 0; i < installed; ++i) sigaction(kFatalSignals[i], &p.previous[i], nullptr);
  sigaltstack(&p.previous_stack, nullptr);
}

}  // namespace

std::string_view support_email() { return NEMBROSA_SUPPORT_EMAIL; }

std::string encode_mail_body(std::string_view text) {
  // With no reserved characters allowed GLib keeps exactly A-Z, a-z, 0-9 and "-._~".
  gchar* escaped =
      g_uri_escape_bytes(reinterpret_cast<const guint8*>(text.data()), text.size(), nullptr);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

std::string crash_report_link(std::string_view email, std::string_view app_info, int signal) {
  return fmt::format("mailto:{}?subject=Bug%20report&body={}{}", email,
                     encode_mail_body(std::string(app_info) + "\n\n"), signal);
}

Status attach_crash_handler(const CrashHandlerOptions& options) {
  if (g_prepared.load()) return Error("the crash handler is attached already");
  auto p = std::make_unique<Prepared>();

  const log::RawDescriptors fds = log::raw_descriptors(log::Level::Error, kTarget);
  const auto here = std::source_location::current();
  p->file_line = NEMBROSA_TRY(prepare_line(fds.file, true, here));
  p->console_line = NEMBROSA_TRY(prepare_line(fds.console, false, here));

  p->report = options.report;
  if (p->report) {
    p->link_prefix = crash_report_link(options.email, options.app_info, 0);
    p->link_prefix.pop_back();  // the "0" stands for the signal
    p->link.resize(p->link_prefix.size() + signal_safe::kDecimalMax + 1);
    std::error_code ec;
    p->exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return Error::from_errno(ec.value()).context("cannot find the program's own file");
    p->argv = {p->exe.data(), const_cast<char*>(kCrashReportFlag.data()), p->link.data(), nullptr};
    for (char** e = environ; e && *e; ++e) p->env_storage.emplace_back(*e);
    for (auto& e : p->env_storage) p->env.push_back(e.data());
    p->env.push_back(nullptr);
  }

  // The alternate stack serves the attaching thread (the main thread, which
  // runs start-up); every other thread we start has one of its own
  // (ThreadSignalStack), since the setting is per thread.
  p->stack.resize(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  stack_t stack{};
  stack.ss_sp = p->stack.data();
  stack.ss_size = p->stack.size();
  if (sigaltstack(&stack, &p->previous_stack) != 0) {
    return Error::last_os_error().context("cannot set up the crash handler's signal stack");
  }

  g_reporting.store(false);
  g_reported.store(false);
  Prepared* raw = p.get();
  g_prepared.store(raw);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (sigaction(kFatalSignals[i], &action, &raw->previous[i]) != 0) {
      Error error = Error::last_os_error().context("cannot install the crash handler");
      restore(*raw, i);
      g_prepared.store(nullptr);
      return error;
    }
  }
  g_retired.reset();
  p.release();
  return {};
}

void detach_crash_handler() {
  Prepared* p = g_prepared.load();
  if (p == nullptr) return;
  restore(*p, kFatalSignals.size());
  g_prepared.store(nullptr);
  g_retired.reset(p);
}

namespace signal_safe {

std::size_t format_decimal(long long value, char* out) {
  // Unsigned, so the most negative value has a magnitude too.
  const auto as_unsigned = static_cast<unsigned long long>(value);
  unsigned long long magnitude = value < 0 ? 0ULL - as_unsigned : as_unsigned;
  char digits[kDecimalMax];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::size_t n = 0;
  if (value < 0) out[n++] = '-';
  while (count > 0) out[n++] = digits[--count];
  return n;
}

namespace {

void put_padded(char* out, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::size_t format_timestamp(const timespec& t, char* out) {
  long long days = t.tv_sec / 86400;
  long long secs = t.tv_sec % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (the proleptic Gregorian calendar),
  // in 400-year eras of 146097 days that start on 1 March.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  put_padded(out, year, 4);
  out[4] = '-';
  put_padded(out + 5, month, 2);
  out[7] = '-';
  put_padded(out + 8, day, 2);
  out[10] = 'T';
  put_padded(out + 11, secs / 3600, 2);
  out[13] = ':';
  put_padded(out + 14, secs / 60 % 60, 2);
  out[16] = ':';
  put_padded(out + 17, secs % 60, 2);
  out[19] = '.';
  put_padded(out + 20, t.tv_nsec / 1000, 6);
  out[26] = 'Z';
  return kTimestampSize;
}

}  // namespace signal_safe

}  // namespace nembrosa
