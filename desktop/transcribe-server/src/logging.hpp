// Diagnostics on standard error. Standard output carries only the readiness
// line (serve) or the program's result (devices, daverizezi), never log text.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace nembrosa::server {

enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Reads "NEMBROSA_LOG" once ("error", "warn", "info", "debug", "trace", or a
// directive list such as "nembrosa_transcribe_server=debug,warn").
void init_logging();
bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view text);
// Written whatever the filter says: facts a crash report needs (the CPU build).
void log_always(std::string_view text);

// Sends whisper.cpp's and ggml's own log output to standard error, filtered.
void route_engine_logs();

template <class... Args>
void log_at(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(level)) log_line(level, fmt::format(f, std::forward<Args>(args)...));
}
#define NLOG_ERROR(...) ::nembrosa::server::log_at(::nembrosa::server::LogLevel::Error, __VA_ARGS__)
#define NLOG_WARN(...) ::nembrosa::server::log_at(::nembrosa::server::LogLevel::Warn, __VA_ARGS__)
#define NLOG_INFO(...) ::nembrosa::server::log_at(::nembrosa::server::LogLevel::Info, __VA_ARGS__)
#define NLOG_DEBUG(...) ::nembrosa::server::log_at(::nembrosa::server::LogLevel::Debug, __VA_ARGS__)

}  // namespace nembrosa::server
