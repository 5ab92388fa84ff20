// Structured logging: one process-wide logger with two outputs, text lines on
// the console and one JSON object per line in the day's log file, each with its
// own filter. Every line carries a target, the module path of the code that
// logged it ("nembrosa_daverizezi::setup").
//
// Never pass a secret (keys, tokens, pairing codes) as a message argument or a
// field; wrap such values in `Secret` so an accidental log shows "[redacted]".
#pragma once

#include <chrono>
#include <concepts>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/env.hpp"
#include "common/error.hpp"

namespace nembrosa::log {

// The log-filter environment variable; the transcription server reads the same one.
inline constexpr std::string_view kFilterVar = "NEMBROSA_LOG";
// What the log file keeps when the variable is unset: our own targets at DEBUG.
inline constexpr std::string_view kDefaultFileDirectives = "nembrosa_daverizezi=DEBUG";

inline constexpr std::string_view kRootTarget = "nembrosa_daverizezi";

// Most severe first; a filter level lets through everything at or above it.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);  // case-insensitive

struct Field {
  std::string name;
  nlohmann::json value;
};
using Fields = std::vector<Field>;

// A comma-separated directive list: "info", "nembrosa_daverizezi::server=trace,warn".
// A target entry covers every target that begins with it; the longest matching
// target wins, then the bare level; a target nothing covers is not logged.
class Filter {
 public:
  static Filter parse(std::string_view directives);
  // ERROR and above for every target.
  static Filter errors_only();

  bool enabled(Level level, std::string_view target) const;
  const std::string& text() const { return text_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // 0 turns the target off
  };
  std::vector<Directive> directives_;  // longest target first
  std::string text_;
};

struct SpanData {
  std::string name;
  Level level;
  std::string target;
  Fields fields;
};

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::source_location location;
  std::string message;
  Fields fields;
  std::vector<const SpanData*> spans;  // outermost first
};

// UTC, RFC 3339 with microseconds: 2026-12-17T10:00:00.123456Z
std::string format_timestamp(std::chrono::system_clock::time_point t);

// The console line (with ANSI colours, always) and the file's JSON line, both
// without the final line feed.
std::string render_console_line(const Event& event);
std::string render_json_line(const Event& event, const Filter& filter);

// One destination with its own filter. `write_line` gets a whole line,
// line feed included, and must write it in one piece.
class Output {
 public:
  Output(Filter filter, int fd, bool json) : filter_(std::move(filter)), fd_(fd), json_(json) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Takes ownership of `fd` when `owns_fd`.
  static std::unique_ptr<Output> console(Filter filter, int fd = 1);
  static std::unique_ptr<Output> json_file(Filter filter, int fd, bool owns_fd = true);

  const Filter& filter() const { return filter_; }
  int fd() const { return fd_; }
  bool is_json() const { return json_; }
  void write(const Event& event);

 private:
  Filter filter_;
  int fd_;
  bool json_;
  bool owns_fd_ = false;
  std::mutex mutex_;
};

class Logger {
 public:
  void add_output(std::unique_ptr<Output> output) { outputs_.push_back(std::move(output)); }
  const std::vector<std::unique_ptr<Output>>& outputs() const { return outputs_; }
  bool enabled(Level level, std::string_view target) const;
  void write(Event& event);

 private:
  std::vector<std::unique_ptr<Output>> outputs_;
};

// Install `logger` as the process-wide logger; fails when one is installed already.
Status install(std::unique_ptr<Logger> logger);
// The installed logger, or null before start-up installed one.
Logger* installed();

// For code that must not call the logger (a fatal-signal handler), fetched
// ahead of time: the descriptors of the installed log file and console that
// would take a line of `level` from `target`, -1 where none would.
struct RawDescriptors {
  int file = -1;
  int console = -1;
};
RawDescriptors raw_descriptors(Level level, std::string_view target);

// The filter text from the environment: none when unset or not valid UTF-8.
std::optional<std::string> filter_from_env(const EnvLookup& env);

// The console's and the log file's filters for this environment.
struct Filters {
  Filter console;
  Filter file;
};
Filters filters_from_env(const EnvLookup& env);

// The logs folder (the application configuration folder) and today's log file in it.
Result<std::filesystem::path> resolve_logs_folder(const AppPaths& paths);
Result<std::filesystem::path> log_file_path(const AppPaths& paths);

// Build both outputs from the environment, open the day's log file for
// appending and install the logger. The console lines go to `console_fd`:
// standard output, or standard error where standard output is the server's
// (command-line mode).
Status setup_logging(const AppPaths& paths, const EnvLookup& env = process_env(), int console_fd = 1);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const std::source_location& location,
           std::string message, Fields fields = {});

// A span: events logged on this thread while it lives carry it in "span"/"spans".
class Span {
 public:
  Span(Level level, std::string_view target, std::string name, Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  SpanData data_;
};

// A format string with the call site of the log statement.
template <class... Args>
struct Format {
  fmt::format_string<Args...> fmt;
  std::source_location location;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s,  // NOLINT: implicit by design
                   std::source_location loc = std::source_location::current())
      : fmt(s), location(loc) {}
};

template <class... Args>
void log(Level level, std::string_view target, Format<std::type_identity_t<Args>...> f,
         Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, f.location, fmt::format(f.fmt, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  log<Args...>(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  log<Args...>(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  log<Args...>(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  log<Args...>(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, Format<std::type_identity_t<Args>...> f, Args&&... args) {
  log<Args...>(Level::Trace, target, f, std::forward<Args>(args)...);
}

// A value that must never appear in a log line.
class Secret {
 public:
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const { return value_; }

 private:
  std::string value_;
};

}  // namespace nembrosa::log

template <>
struct fmt::formatter<nembrosa::log::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nembrosa::log::Secret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
