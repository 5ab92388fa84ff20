/*
 * Filters diagnostics and writes them to standard error. init_logging turns the environment's
 * directive list into one maximum level, held in a plain int that is read without a lock, so it
 * has to run before other threads log. Program lines come through log_line or log_always and
 * engine output through engine_log; all of them end in write_stderr, whose mutex keeps pieces from
 * different threads from mixing.
 */
#include "logging.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <ggml.h>
#include <whisper.h>

#include "logging.hpp"

namespace nembrosa::server {
namespace {

constexpr std::string_view kTarget = "nembrosa_transcribe_server";
int g_max_level = static_cast<int>(LogLevel::Warn);
std::mutex g_write_mutex;

// Case is folded on the input only, so the words compared against must stay lower case. -1 means
// no known level, which keeps it apart from 0 for "off".
int parse_level_word(std::string_view w) {
  auto eq = [&](std::string_view s) {
    if (w.size() != s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(w[i])) != s[i]) return false;
    return true;
  };
  if (eq("off")) return 0;
  if (eq("error")) return 1;
  if (eq("warn") || eq("warning")) return 2;
  if (eq("info")) return 3;
  if (eq("debug")) return 4;
  if (eq("trace")) return 5;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "?";
}

void write_stderr(std::string_view text) {
  std::lock_guard lock(g_write_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void engine_log(enum ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  LogLevel ours = LogLevel::Debug;
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: ours = LogLevel::Error; break;
    case GGML_LOG_LEVEL_WARN: ours = LogLevel::Warn; break;
    // Engine info is demoted to our Debug, so NEMBROSA_LOG=info shows the program's own info lines
    // without the engine's.
    case GGML_LOG_LEVEL_INFO: ours = LogLevel::Debug; break;
    default: ours = LogLevel::Trace; break;
  }
  // Continuation pieces carry no level of their own; they follow the
  // previous line's fate.
  static thread_local bool last_enabled = false;
  if (level != GGML_LOG_LEVEL_CONT) last_enabled = log_enabled(ours);
  if (last_enabled) write_stderr(text);
}

}  // namespace

void init_logging() {
  const char* env = std::getenv("NEMBROSA_LOG");
  if (env == nullptr || *env == '\0') return;
  // Directive lists: the longest target entry that covers our target wins,
  // else a bare level; an unrelated list leaves the default.
  std::string_view rest(env);
  int bare = -1, best = -1;
  size_t best_len = 0;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    size_t eqpos = item.find('=');
    if (eqpos == std::string_view::npos) {
      int l = parse_level_word(item);
      if (l >= 0) bare = l;
      continue;
    }
    std::string_view target = trim(item.substr(0, eqpos));
    int l = parse_level_word(trim(item.substr(eqpos + 1)));
    // A target covers ours when it is a prefix of kTarget. With
    // "nembrosa=info,nembrosa_transcribe_server=debug,warn" the second entry is longer and sets
    // best to 4, and the bare warn is not used. On equal length the later entry wins.
    if (l >= 0 && kTarget.substr(0, target.size()) == target && target.size() >= best_len) {
      best = l;
      best_len = target.size();
    }
  }
  if (best >= 0) g_max_level = best;
  else if (bare >= 0) g_max_level = bare;
}

bool log_enabled(LogLevel level) {
  // Errors always reach standard error: the caller keeps its tail for messages.
  return level == LogLevel::Error || static_cast<int>(level) <= g_max_level;
}

// Does no filtering itself: log_at asks log_enabled first, and a direct caller has to do the same.
void log_line(LogLevel level, std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  // The count is in milliseconds despite the name: 1234567 prints as 1234.567.
  const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  write_stderr(fmt::format("{}.{:03d} {} {}: {}\n", secs / 1000, static_cast<int>(secs % 1000),
                           level_name(level), kTarget, text));
}

void log_always(std::string_view text) {
  write_stderr(fmt::format("{}: {}\n", kTarget, text));
}

void route_engine_logs() {
  ggml_log_set(engine_log, nullptr);
  whisper_log_set(engine_log, nullptr);
}

}  // namespace nembrosa::server
