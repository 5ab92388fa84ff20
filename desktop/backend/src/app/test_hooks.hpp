// Hooks the end-to-end test build installs before the program starts. The
// shipped program installs none, so every hook is empty there and the same
// compiled code runs in both.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa {

struct TestHooks {
  // Runs while the start-up routine has the crash handler attached.
  std::function<void()> while_crash_handler_attached;
  // Runs after the banner; a failure fails the start-up routine.
  std::function<Status()> before_launch_mode;
  // Runs once the start-up routine has succeeded.
  std::function<void(const shell::App&)> after_setup;
  // The crash report's dialog presses its own "Report" button once shown.
  bool crash_report_presses_report = false;
  // Replaces the online probes' targets (loopback in tests) when it answers.
  std::function<std::optional<std::vector<std::string>>(const nlohmann::json& args)> online_probes;
  // A certificate authority (PEM file) that every HTTPS fetch (downloads,
  // updates) trusts besides the system's: the suites' loopback servers' own.
  std::optional<std::filesystem::path> extra_download_authority;
  // The host (and port) of yt-dlp's release API and release files, both, in
  // place of the build's: the suites' loopback server.
  std::optional<std::string> ytdlp_host;
  // The updater's addresses and signing key, in place of the build's.
  std::optional<nlohmann::json> updater_settings;
  // Closing "main" leaves the program running, so suites can go on without it.
  bool main_close_keeps_running = false;
  // The analytics key and ingest endpoint, in place of the build's.
  struct Analytics {
    std::string key;
    std::string endpoint;
  };
  std::optional<Analytics> analytics;
};

// Set once in main, before any thread starts.
void install_test_hooks(TestHooks hooks);
const TestHooks& test_hooks();

}  // namespace nembrosa
