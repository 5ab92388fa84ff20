// The configuration watcher: notices when "app_config.json" is changed by
// someone other than the store, applies the edit and tells every window
// through "config-changed".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_store.hpp"
#include "common/error.hpp"
#include "common/fs_util.hpp"
#include "shell/app.hpp"

namespace nembrosa {

inline constexpr std::string_view kConfigChangedEvent = "config-changed";
// An editor's write-and-rename comes as several notifications within
// milliseconds: they are handled as one once the folder has been quiet this long.
inline constexpr std::chrono::milliseconds kConfigWatchQuiet{200};

// One notification from the folder watch: the names it concerns, or an error.
struct WatchNotice {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> error;  // the error's kind, for the log
};

// Relevant when it is not an error and one of its paths has the file name
// "app_config.json" (exact; the kind of change does not matter).
bool is_config_file_event(const WatchNotice& notice);

// The file's text as a JSON object; anything else (an array, null, trailing
// text, a repeated key) is an error.
Result<nlohmann::json> parse_config_object(std::string_view text);

// Reads `file` and applies it to `store` (see ConfigStore::apply_external).
// None: nothing to tell the windows (the file is gone, or it is what the store
// wrote itself, or it leaves memory as it is). Otherwise the store's new entries.
Result<std::optional<nlohmann::json>> apply_config_file(ConfigStore& store,
                                                        const std::filesystem::path& file);

// A non-recursive watch of one folder on a thread of its own. Each batch of
// notifications (ended by `quiet` without another) that holds a relevant one
// calls `on_batch` once, on that thread. Stops when destroyed or when the
// folder's watch ends.
class FolderWatch {
 public:
  static Result<std::unique_ptr<FolderWatch>> start(const std::filesystem::path& folder,
                                                    std::chrono::milliseconds quiet,
                                                    std::function<void()> on_batch);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

 private:
  FolderWatch() = default;
  void loop(std::chrono::milliseconds quiet, std::function<void()> on_batch);

  std::filesystem::path folder_;
  UniqueFd inotify_;
  UniqueFd stop_;  // an eventfd; written to end the loop
  std::thread thread_;
};

// Starts the watcher of the application data folder; called once by the
// start-up routine after logging is set up. Never fails outward: a failure is
// logged and start-up goes on.
void start_config_watcher(const shell::App& app);

}  // namespace nembrosa
