// The settings store: one in-memory JSON object per file, shared by the whole
// process (the backend and every window's store handles), saved whole and
// atomically a short while after the last change. It sits in the core so that
// the shell's store plugin serves the very same stores.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "common/error.hpp"

namespace nembrosa {

inline constexpr std::string_view kConfigFileName = "app_config.json";
// The backend's auto-save delay: long enough to write a burst of changes once.
inline constexpr std::chrono::milliseconds kConfigAutoSaveDelay{100};

// A settings file larger than this is refused as unusable: real ones are a few KB.
inline constexpr std::size_t kMaxConfigFileBytes = 64 * 1024 * 1024;

struct ConfigStoreOptions {
  // Time after the last change before the whole map is written; none: only save() writes.
  std::optional<std::chrono::milliseconds> auto_save = kConfigAutoSaveDelay;
  // Runs in every save after it looked at the file and wrote the new content
  // beside it, just before the file is replaced: tests land an outside edit there.
  std::function<void()> before_replace = nullptr;
};

// A settings file's text: none when there is no file. Bounded by
// kMaxConfigFileBytes; anything but a regular file (a FIFO, a folder) is an
// error, and never waited on.
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path);

// The text as a JSON object; anything else (an array, null, trailing text, a
// repeated key, nesting past kJsonMaxDepth) is an error. The error never
// quotes the text, which may hold credentials.
Result<nlohmann::json> parse_config_text(std::string_view text);

// The name an unusable settings file is moved to: "<name>.bad-<UTC time>",
// e.g. "app_config.json.bad-20261217T100000Z".
std::string set_aside_name(std::string_view name, std::chrono::system_clock::time_point when);

// A change notice: the key and its new value, or none when it was removed.
using ConfigChangeListener =
    std::function<void(const std::string& key, const std::optional<nlohmann::json>& value)>;
using ConfigListenerId = std::uint64_t;

// What the watcher should do with a file's content. `on_disk` is what the
// store last wrote or read; `current` the entries in memory; `unsaved` the keys
// changed in memory since `on_disk` was written. None: nothing changed from
// outside (or the edit leaves memory as it is). Otherwise the new entries: the
// file's content with the unsaved keys kept as they are in memory.
std::optional<nlohmann::json> merge_external_config(const nlohmann::json& file,
                                                    const nlohmann::json& on_disk,
                                                    const nlohmann::json& current,
                                                    const std::set<std::string>& unsaved);

class ConfigStore {
 public:
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;
  ~ConfigStore();

  // The one store of the file at `path` (made absolute), created and loaded
  // on the first open; later opens return it and ignore their options. A
  // missing, unreadable or malformed file gives an empty store; one that exists
  // is first moved aside (set_aside_name, mode 0600) so that no save replaces
  // it, with a WARN naming both files (see log_deferred_warning).
  static Result<std::shared_ptr<ConfigStore>> open(const std::filesystem::path& path,
                                                   ConfigStoreOptions options = {});

  // The store may be opened before logging runs: its first open's WARN is
  // then kept and logged by this call, once.
  void log_deferred_warning();

  // The store of that file if it is open; never opens one.
  static std::shared_ptr<ConfigStore> find(const std::filesystem::path& path);

  // The file, absolute and with links resolved: one store per file.
  const std::filesystem::path& path() const { return path_; }

  std::optional<nlohmann::json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(const std::string& key, nlohmann::json value);
  // False when the key was absent: then nothing changes and no save is scheduled.
  bool remove(std::string_view key);
  // The whole map as a JSON object.
  nlohmann::json entries() const;
  std::vector<std::string> keys() const;
  std::vector<nlohmann::json> values() const;
  std::size_t length() const;
  // Removes every key, each with its notice.
  void clear();
  // Back to the defaults; the store has none, so this empties it like clear().
  void reset();

  // Cancels a pending auto-save and writes the whole map now.
  Status save();
  // Replaces the entries with exactly the file's (no notices); fails when the
  // file cannot be read or is not a JSON object, leaving the entries as they were.
  Status reload();

  // While the returned lock is held, no save of this store runs: for writing
  // the file by other means and then reloading with reload(paused).
  [[nodiscard]] std::unique_lock<std::mutex> pause_saves();
  Status reload(std::unique_lock<std::mutex>& paused);

  // The watcher's step: applies `file` (the file's parsed object) unless it is
  // what the store itself last wrote or read. Changes made in memory since then
  // are kept. Returns the new entries, or none when nothing was applied. No notices.
  // Read the file while saves are paused and apply it with that lock held: a
  // save landing between the read and the apply would otherwise be undone.
  std::optional<nlohmann::json> apply_external(const nlohmann::json& file);
  std::optional<nlohmann::json> apply_external(std::unique_lock<std::mutex>& paused,
                                               const nlohmann::json& file);

  // Called when a save finds an outside edit the watcher has not applied yet
  // (it came moments before the save, or while the save was writing): the edit
  // is merged like apply_external and the save writes the result, so neither it
  // nor the unsaved changes are lost. Gets the new entries; runs on the saving thread.
  void on_external_merge(std::function<void(const nlohmann::json& entries)> listener);

  // Notices of every set and removal, delivered in the order of the changes,
  // on the thread that made the change, without the store's lock held.
  ConfigListenerId on_change(ConfigChangeListener listener);
  void remove_listener(ConfigListenerId id);

  // How many times the file was written by this store (for tests and diagnostics).
  std::uint64_t save_count() const;

 private:
  ConfigStore(std::filesystem::path path, ConfigStoreOptions options);

  void load_initial();
  // Merges `outside` (the file's object) into memory unless it is what the store
  // last wrote or read; the merged entries, or none. mutex_ held.
  std::optional<nlohmann::json> take_in(const std::optional<nlohmann::json>& outside);
  void announce_merge(const nlohmann::json& merged);
  void changed(const std::string& key);  // mutex_ held
  void notify(const std::string& key, const std::optional<nlohmann::json>& value);
  Status save_with(std::unique_lock<std::mutex>& paused);
  Status reload_with(std::unique_lock<std::mutex>& paused);
  void autosave_loop();

  const std::filesystem::path path_;
  const ConfigStoreOptions options_;

  // Serialises saves and reloads with each other (file order = snapshot order).
  std::mutex file_mutex_;
  // Orders notices like the changes; recursive so a listener may change the store.
  std::recursive_mutex notify_mutex_;

  mutable std::mutex mutex_;  // everything below
  nlohmann::json data_ = nlohmann::json::object();
  nlohmann::json on_disk_ = nlohmann::json::object();
  std::set<std::string> unsaved_;
  std::optional<std::chrono::steady_clock::time_point> save_due_;
  bool stopping_ = false;
  std::uint64_t saves_ = 0;
  std::optional<std::string> deferred_warning_;
  std::condition_variable wake_;
  std::thread autosave_thread_;  // started at the first change

  std::mutex listeners_mutex_;
  std::map<ConfigListenerId, std::shared_ptr<ConfigChangeListener>> listeners_;
  std::shared_ptr<std::function<void(const nlohmann::json&)>> external_listener_;
  ConfigListenerId next_listener_ = 1;
};

// The shared store of "app_config.json" in the application data folder
// (auto-save 100 ms, no defaults). Cheap after the first call: open it anew
// at each use rather than keeping it.
Result<std::shared_ptr<ConfigStore>> open_config_store(const AppPaths& paths);
// The full path of "app_config.json".
Result<std::filesystem::path> config_file_path(const AppPaths& paths);

}  // namespace nembrosa
