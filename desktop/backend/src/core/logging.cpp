/*
 * Filters log events and writes each one as a coloured console line or as a JSON line in a file.
 * setup_logging builds a Logger with one output of each kind and installs it for the whole
 * process; until then write() drops events and enabled() answers false. An event takes the spans
 * open on its thread, then passes to every output, which applies its own filter, renders the line
 * and writes it under its own lock. Spans register themselves in a per-thread stack on
 * construction and leave it on destruction.
 */
#include "core/logging.hpp"
#include "common/ascii.hpp"

#include "common/fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/chrono.h>

namespace nembrosa::log {

namespace {

constexpr std::string_view kLoggingTarget = "nembrosa_daverizezi::logging";

// Null until install() succeeds, then set for good: nothing here replaces or frees the logger, so
// readers can use the pointer without a lock.
std::atomic<Logger*> g_logger{nullptr};

// The spans open on this thread, outermost first. The pointers lead into live Span objects, so
// they hold only while those spans exist.
thread_local std::vector<const SpanData*> t_spans;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_off(std::string_view s) { return ascii_iequals(s, "off"); }

// ANSI styles of the console line, per level as terminals usually show them.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Strings appear without quotes, other values as compact JSON. The replace handler matters because
// dump() would otherwise throw on invalid UTF-8.
std::string field_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fields share one object with the span's name, so a field called "name" overwrites it.
nlohmann::ordered_json span_json(const SpanData& span) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = span.name;
  for (const auto& f : span.fields) out[f.name] = f.value;
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Reads comma-separated entries, either a bare level for all targets or target=level. With
// "info,net=debug", a debug event of "net::tcp" passes, while one of "ui" falls to the bare info
// entry and is dropped. Entries that cannot be read are skipped without an error.
Filter Filter::parse(std::string_view directives) {
  Filter f;
  f.text_ = std::string(directives);
  std::string_view rest = directives;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    std::optional<Directive> d;
    const std::size_t eq = entry.find('=');
    const std::string_view level_text = eq == std::string_view::npos ? entry : entry.substr(eq + 1);
    const std::string_view target = eq == std::string_view::npos ? "" : trim(entry.substr(0, eq));
    // Tells "info", which applies to all targets, from "=info", whose empty target makes the entry
    // invalid.
    const bool named = eq != std::string_view::npos;
    if (!named || !target.empty()) {
      if (auto lvl = parse_level(trim(level_text))) {
        d = Directive{std::string(target), static_cast<int>(*lvl)};
      } else if (is_off(trim(level_text))) {
        d = Directive{std::string(target), 0};
      }
    }
    if (d) {
      // A later entry for the same target replaces the earlier one.
      std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d->target; });
      f.directives_.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Text without a single usable entry, such as "" or "net=loud", still lets errors through for
  // all targets.
  if (f.directives_.empty()) {
    f.directives_.push_back(Directive{"", static_cast<int>(Level::Error)});
  }
  // Longest target first, because enabled() stops at the first match. The empty target is a prefix
  // of everything and so has to come last.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  return f;
}

Filter Filter::errors_only() { return parse("error"); }

// The first matching entry decides, even when it refuses the event. Matching is by plain prefix,
// so "net" also covers "network". A target that no entry covers is off.
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return static_cast<int>(level) <= d.max_level;
  }
  return false;
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so the microseconds stay within 0 to 999999 even for
  // times before 1970.
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", tm, micros);
}

// The level is padded to five characters inside its colour codes, so the escape sequences do not
// count towards the width and the columns line up.
std::string render_console_line(const Event& e) {
  std::string out = fmt::format("{}{}{} {}{:>5}{} {}{}:{} {}{}:{}:{} {}", kDim,
                                format_timestamp(e.time), kReset, level_colour(e.level),
                                level_name(e.level), kReset, kDim, e.target, kReset, kDim,
                                e.location.file_name(), e.location.line(), kReset, e.message);
  for (const auto& f : e.fields) {
    out += fmt::format(" {}{}{}={}", kItalic, f.name, kReset, field_text(f.value));
  }
  return out;
}

// Builds one object per event, with keys in insertion order. A field named "message" replaces the
// event's own text. Spans pass through the same filter as events, so an event can be written
// without some of the spans around it.
std::string render_json_line(const Event& e, const Filter& filter) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = format_timestamp(e.time);
  line["level"] = level_name(e.level);
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = e.message;
  for (const auto& f : e.fields) fields[f.name] = f.value;
  line["fields"] = std::move(fields);
  line["target"] = e.target;
  nlohmann::ordered_json spans = nlohmann::ordered_json::array();
  for (const SpanData* s : e.spans) {
    if (filter.enabled(s->level, s->target)) spans.push_back(span_json(*s));
  }
  if (!spans.empty()) {
    // The innermost span is also given on its own. It must be copied before the array is moved
    // away on the next line.
    line["span"] = spans.back();
    line["spans"] = std::move(spans);
  }
  // Without indentation dump() escapes line breaks inside strings, which keeps each event on a
  // single line.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Output::~Output() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Output> Output::console(Filter filter, int fd) {
  return std::make_unique<Output>(std::move(filter), fd, false);
}

std::unique_ptr<Output> Output::json_file(Filter filter, int fd, bool owns_fd) {
  auto out = std::make_unique<Output>(std::move(filter), fd, true);
  out->owns_fd_ = owns_fd;
  return out;
}

void Output::write(const Event& event) {
  // Checked before rendering, so a refused event costs no formatting.
  if (!filter_.enabled(event.level, event.target)) return;
  std::string line = json_ ? render_json_line(event, filter_) : render_console_line(event);
  line += '\n';
  std::lock_guard lock(mutex_);
  // One write call where the kernel allows it (a regular file opened for
  // appending), so lines of concurrent writers stay whole. A failing log
  // output has nowhere left to be reported.
  (void)write_all(fd_, line);
}

bool Logger::enabled(Level level, std::string_view target) const {
  return std::any_of(outputs_.begin(), outputs_.end(),
                     [&](const auto& o) { return o->filter().enabled(level, target); });
}

void Logger::write(Event& event) {
  for (auto& o : outputs_) o->write(event);
}

Status install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // Only the first caller succeeds. On failure the unique_ptr still owns the new logger and
  // destroys it, which is why release() comes after the exchange.
  if (!g_logger.compare_exchange_strong(expected, logger.get())) {
    return Error("a logger is already installed for this process");
  }
  logger.release();  // lives until the process ends
  return {};
}

// The acquire load pairs with the exchange in install(), so a thread that sees the pointer also
// sees the finished outputs.
Logger* installed() { return g_logger.load(std::memory_order_acquire); }

RawDescriptors raw_descriptors(Level level, std::string_view target) {
  RawDescriptors out;
  const Logger* l = installed();
  if (l == nullptr) return out;
  // If several outputs of one kind accept the level and target, the last one's descriptor is
  // returned.
  for (const auto& o : l->outputs()) {
    if (!o->filter().enabled(level, target)) continue;
    (o->is_json() ? out.file : out.console) = o->fd();
  }
  return out;
}

std::optional<std::string> filter_from_env(const EnvLookup& env) {
  auto v = env(kFilterVar);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

Result<std::filesystem::path> resolve_logs_folder(const AppPaths& paths) {
  return paths.app_config_dir();
}

// The file is named after the local day, while the timestamps inside are UTC, so the two can
// differ around midnight.
Result<std::filesystem::path> log_file_path(const AppPaths& paths) {
  auto folder = NEMBROSA_TRY(resolve_logs_folder(paths));
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return folder / fmt::format("log_{:%Y-%m-%d}.txt", tm);
}

// A set variable governs both outputs. Without one the console shows errors only and the file uses
// kDefaultFileDirectives.
Filters filters_from_env(const EnvLookup& env) {
  const std::optional<std::string> from_env = filter_from_env(env);
  return Filters{from_env ? Filter::parse(*from_env) : Filter::errors_only(),
                 Filter::parse(from_env ? *from_env : kDefaultFileDirectives)};
}

Status setup_logging(const AppPaths& paths, const EnvLookup& env, int console_fd) {
  Filters filters = filters_from_env(env);

  const auto path = NEMBROSA_TRY(log_file_path(paths));
  // Appending lets a second start on the same day continue the file, and O_CLOEXEC keeps the
  // descriptor out of programs this process executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error::last_os_error().context(fmt::format("failed to open file at {}", path.string()));
  }

  auto logger = std::make_unique<Logger>();
  // Copied now because the filter is moved into its output below.
  const std::string file_directives = filters.file.text();
  logger->add_output(Output::console(std::move(filters.console), console_fd));
  logger->add_output(Output::json_file(std::move(filters.file), fd));
  NEMBROSA_TRY(install(std::move(logger)));

  // These go through the installed logger, so they must follow install(), and they appear only
  // where the filters admit debug for this target.
  debug(kLoggingTarget, "LEVEL {}", file_directives);
  debug(kLoggingTarget, "Setup logging to file at {}", path.string());
  return {};
}

bool enabled(Level level, std::string_view target) {
  const Logger* l = installed();
  return l != nullptr && l->enabled(level, target);
}

void write(Level level, std::string_view target, const std::source_location& location,
           std::string message, Fields fields) {
  Logger* l = installed();
  if (l == nullptr) return;
  // Copies the span pointers, not the spans. That holds because the outputs finish with the event
  // before this call returns, while the spans are still open.
  Event e{std::chrono::system_clock::now(), level, target, location, std::move(message),
          std::move(fields), t_spans};
  l->write(e);
}

Span::Span(Level level, std::string_view target, std::string name, Fields fields)
    : data_{std::move(name), level, std::string(target), std::move(fields)} {
  // Stores the address of data_, so the span must stay at the same place in memory until it ends.
  t_spans.push_back(&data_);
}

Span::~Span() {
  // Spans end in reverse order of creation on their thread.
  if (!t_spans.empty() && t_spans.back() == &data_) t_spans.pop_back();
}

}  // namespace nembrosa::log
