// A process-wide logger for tests that check what the program logs: every
// line at every level goes to two files, JSON lines and console lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "support/temp_dir.hpp"

namespace nembrosa::test {

struct CapturedLog {
  TempDir dir{"nembrosa-capture"};
  std::filesystem::path file = dir.path() / "log.jsonl";
  std::filesystem::path console = dir.path() / "console.txt";
};

// Installed on first use; forked children share the same files.
inline const CapturedLog& captured_log() {
  static const CapturedLog log;
  [[maybe_unused]] static const bool installed = [] {
    const CapturedLog& c = log;
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    const int file_fd = ::open(c.file.c_str(), kFlags, 0600);
    const int console_fd = ::open(c.console.c_str(), kFlags, 0600);
    auto logger = std::make_unique<log::Logger>();
    logger->add_output(log::Output::json_file(log::Filter::parse("trace"), file_fd));
    logger->add_output(log::Output::console(log::Filter::parse("trace"), console_fd));
    if (!log::install(std::move(logger)).ok()) std::abort();  // another logger: the test is broken
    return true;
  }();
  return log;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The JSON lines logged so far.
inline std::vector<nlohmann::json> logged_json() {
  std::vector<nlohmann::json> out;
  for (const auto& l : read_lines(captured_log().file)) out.push_back(nlohmann::json::parse(l));
  return out;
}

}  // namespace nembrosa::test
