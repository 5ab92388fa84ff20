// The native crash handler: while it is attached, a fatal signal (abort, bus
// error, floating-point exception, illegal instruction, segmentation fault,
// trap) is logged, the program is started again in its crash-report mode with
// a prepared bug-report link, and the process then dies by that signal.
//
// A signal handler may only use async-signal-safe calls, so everything is
// prepared when the handler is attached; the handler itself only formats two
// numbers, writes, forks and executes.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace nembrosa {

// The command-line switch of the crash-report mode: "--crash-report LINK".
inline constexpr std::string_view kCrashReportFlag = "--crash-report";

// The address bug reports go to (a build setting).
std::string_view support_email();

// Every byte other than A-Z, a-z, 0-9 and "-._~" as "%XX" (upper-case hex).
std::string encode_mail_body(std::string_view text);

// "mailto:{email}?subject=Bug%20report&body={}" whose body is `app_info`,
// two line feeds and `signal` in decimal, encoded.
std::string crash_report_link(std::string_view email, std::string_view app_info, int signal);

struct CrashHandlerOptions {
  std::string app_info;  // app_info_text(), for the report's body
  std::string email{support_email()};
  // False: only log the crash (there is no application to report for).
  bool report = true;
};

// Installs the handler on the fatal signals and an alternate signal stack for
// the calling thread (other threads make theirs with ThreadSignalStack). Call after logging is set up: the log file's descriptor
// is taken now.
Status attach_crash_handler(const CrashHandlerOptions& options);
// Gives the signals back their earlier dispositions; nothing when not attached.
void detach_crash_handler();

// Attached for the lifetime of the object (the start-up routine's scope).
class ScopedCrashHandler {
 public:
  explicit ScopedCrashHandler(const CrashHandlerOptions& options)
      : status_(attach_crash_handler(options)) {}
  ~ScopedCrashHandler() {
    if (status_.ok()) detach_crash_handler();
  }
  ScopedCrashHandler(const ScopedCrashHandler&) = delete;
  ScopedCrashHandler& operator=(const ScopedCrashHandler&) = delete;
  const Status& status() const { return status_; }

 private:
  Status status_;
};

// Formatters a signal handler can call: no allocation, no locale, no locks.
namespace signal_safe {
// Enough for any 64-bit value with its sign.
inline constexpr std::size_t kDecimalMax = 20;
// "2026-12-17T10:00:00.123456Z", as the log file writes its timestamps.
inline constexpr std::size_t kTimestampSize = 27;

// Writes `value` in decimal to `out`; returns the number of bytes written.
std::size_t format_decimal(long long value, char* out);
// Writes the UTC time `t` (a CLOCK_REALTIME reading, years 0 to 9999) to `out`.
std::size_t format_timestamp(const timespec& t, char* out);
}  // namespace signal_safe

}  // namespace nembrosa
