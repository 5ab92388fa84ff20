// Shared pieces of the server tests: a temporary folder, environment
// variables set for one test, and a host that runs the fake server.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/model.hpp"
#include "../support/temp_dir.hpp"

using nembrosa::test::TempDir;

namespace nembrosa::server::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;


// Sets (or with none unsets) variables for the life of the object.
class ScopedEnv {
 public:
  // The old value is stored before the change, with nullopt standing for a variable that was not
  // set, so unset and empty stay different when they are put back.
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    // Undone from last to first: if one name was listed twice, the value from before the object is
    // written last and wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A log that does not exist yet reads as no lines, so callers may ask before anything was written.
// A line that is not JSON throws out of here.
inline std::vector<json> read_log(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

inline std::vector<json> log_events(const fs::path& file, std::string_view event) {
  std::vector<json> out;
  for (auto& j : read_log(file)) {
    if (j["event"] == event) out.push_back(j);
  }
  return out;
}

inline bool process_alive(pid_t pid) {
  // A zombie counts as gone: read its state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name sits in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then the state, S.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A host around the fake server that records what the feature did.
struct FakeHost {
  // The order of these members matters: log is built from dir and log_env from log, and on
  // destruction the variable is put back before the folder goes.
  TempDir dir;
  fs::path log = dir.path() / "fake.log";
  ScopedEnv log_env{{"FAKE_SERVER_LOG", log.string()}};
  std::mutex mutex;
  CpuVariant variant = CpuVariant::Auto;
  std::vector<CpuVariant> saved;
  std::vector<std::pair<std::string, std::optional<json>>> events;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::optional<std::string>> published;
  ServerHost host;

  // The callbacks capture this, which stays valid because the mutex member makes the struct
  // impossible to copy or move.
  FakeHost() {
    host.find_binary = [] { return Result<fs::path>(fs::path(NEMBROSA_FAKE_SERVER)); };
    host.ffmpeg_path = [] { return std::optional<fs::path>(); };
    host.read_cpu_variant = [this] {
      std::lock_guard lock(mutex);
      return variant;
    };
    host.save_cpu_variant = [this](CpuVariant v) -> Status {
      std::lock_guard lock(mutex);
      saved.push_back(v);
      variant = v;
      return {};
    };
    host.track_event = [this](std::string_view name, std::optional<json> props) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), std::move(props));
    };
    // Notes the pause and returns at once, so retry delays can be checked without waiting for
    // them.
    host.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      sleeps.push_back(d);
    };
    host.staging_dir = [this] { return dir.path(); };
    host.publish_url = [this](std::optional<std::string> url) -> Status {
      std::lock_guard lock(mutex);
      published.push_back(std::move(url));
      return {};
    };
    host.ready_timeout = 10s;
    host.died_wait = 300ms;
  }

  std::vector<std::string> spawned_variants() {
    std::vector<std::string> out;
    for (auto& s : log_events(log, "spawn")) {
      // A spawn whose logged environment lacks the variable counts as "auto".
      out.push_back(s["env"].value("SERVER_CPU_VARIANT", std::string("auto")));
    }
    return out;
  }
};

}  // namespace nembrosa::server::test
