#include "core/config_store.hpp"

#include <sys/random.h>
#include <time.h>

#include <cerrno>

#include "common/fs_util.hpp"
#include "common/json_record.hpp"
#include "core/logging.hpp"
#include "common/signal_stack.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::config_store";

Result<std::string> read_file(const std::filesystem::path& path) {
  auto text = NEMBROSA_TRY(read_config_text(path));
  if (!text) return Error::from_errno(ENOENT);
  return std::move(*text);
}

// nlohmann quotes the text where a syntax error was met ("; last read:
// '...'"); line and column say where well enough without it.
std::string without_excerpt(std::string message) {
  constexpr std::string_view kMarker = "; last read: '";
  const std::size_t at = message.find(kMarker);
  if (at == std::string::npos) return message;
  std::string tail;
  const std::size_t expected = message.rfind("'; expected ");
  if (expected != std::string::npos && expected + 1 >= at + kMarker.size()) tail = message.substr(expected + 1);
  message.erase(at);
  return message + tail;
}

// A name no other writer uses: the configuration command's own temporary file
// is "<name>.tmp", and two saves of ours never share one.
std::string save_temp_name(const std::string& target) {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // falls back to the clock below; O_EXCL still refuses a clash
    }
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  if (got < sizeof bytes) {
    value ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format(".{}.{:016x}.save", target, value);
}

std::filesystem::path registry_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  abs = abs.lexically_normal();
  // One store per file, also when it is reached through a linked folder.
  auto canonical = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs : canonical;
}

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<ConfigStore>> stores;
};

Registry& registry() {
  // Never destroyed: stores live as long as the process, and a save running
  // while the process exits must not find its store gone.
  static auto* r = new Registry;
  return *r;
}

// The outside file's object, or none when there is no file or it is no object.
std::optional<nlohmann::json> outside_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_config_text(*text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// How often a save writes again when the file keeps being edited meanwhile.
constexpr int kMaxSaveRounds = 4;

}  // namespace

Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path) {
  return read_regular_file_if_exists(path, kMaxConfigFileBytes);
}

Result<nlohmann::json> parse_config_text(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value.ok()) return Error(without_excerpt(value.error().message()));
  // A string's own text is left out, like the excerpt above.
  if (value->is_string()) return Error("invalid type: string, expected a map");
  if (!value->is_object()) return json_invalid_type(*value, "a map");
  return std::move(*value);
}

std::string set_aside_name(std::string_view name, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return fmt::format("{}.bad-{}", name, std::string_view(stamp, n));
}

std::optional<nlohmann::json> merge_external_config(const nlohmann::json& file,
                                                    const nlohmann::json& on_disk,
                                                    const nlohmann::json& current,
                                                    const std::set<std::string>& unsaved) {
  // Our own save (or read) coming back: nothing from outside.
  if (file == on_disk) return std::nullopt;
  nlohmann::json merged = file;
  for (const auto& key : unsaved) {
    if (auto it = current.find(key); it != current.end()) {
      merged[key] = *it;
    } else {
      merged.erase(key);
    }
  }
  if (merged == current) return std::nullopt;
  return merged;
}

// ---- ConfigStore -------------------------------------------------------------

ConfigStore::ConfigStore(std::filesystem::path path, ConfigStoreOptions options)
    : path_(std::move(path)), options_(options) {}

ConfigStore::~ConfigStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (autosave_thread_.joinable()) autosave_thread_.join();
}

Result<std::shared_ptr<ConfigStore>> ConfigStore::open(const std::filesystem::path& path,
                                                       ConfigStoreOptions options) {
  if (path.empty() || !path.has_filename()) {
    return Error(fmt::format("a store needs a file name, not \"{}\"", path.string()));
  }
  const auto key = registry_key(path);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.stores.find(key); it != r.stores.end()) return it->second;
  std::shared_ptr<ConfigStore> store(new ConfigStore(key, options));
  store->load_initial();
  r.stores.emplace(key, store);
  return store;
}

std::shared_ptr<ConfigStore> ConfigStore::find(const std::filesystem::path& path) {
  const auto key = registry_key(path);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.stores.find(key);
  return it == r.stores.end() ? nullptr : it->second;
}

void ConfigStore::load_initial() {
  // None of this is an error: the readers apply their defaults. A file that
  // exists but cannot be used is kept beside it, since the first save would
  // replace it (one typo in a hand edit would lose every setting).
  on_disk_ = nullptr;
  auto text = read_config_text(path_);
  std::string problem;
  if (!text.ok()) {
    problem = fmt::format("could not read {}", path_.string());
  } else if (!*text) {
    return;  // a first start
  } else if (auto parsed = parse_config_text(**text); parsed.ok()) {
    data_ = *parsed;
    on_disk_ = std::move(*parsed);
    return;
  } else {
    problem = fmt::format("{} is not a JSON object", path_.string());
    text = std::move(parsed).error();
  }
  const std::string why = text.error().chain_text();
  auto aside = move_aside(path_, set_aside_name(path_.filename().string(), std::chrono::system_clock::now()));
  std::string warning =
      aside.ok() ? fmt::format("{}, moved it to {} and started empty: {}", problem, aside->string(), why)
                 : fmt::format("{}, starting empty; it could not be moved aside ({}), so the next save replaces it: {}",
                               problem, aside.error().chain_text(), why);
  if (log::installed() != nullptr) {
    log::warn(kTarget, "{}", warning);
  } else {
    deferred_warning_ = std::move(warning);
  }
}

void ConfigStore::log_deferred_warning() {
  std::optional<std::string> warning;
  {
    std::lock_guard lock(mutex_);
    warning.swap(deferred_warning_);
  }
  if (warning) log::warn(kTarget, "{}", *warning);
}

std::optional<nlohmann::json> ConfigStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(std::string(key));
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool ConfigStore::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(std::string(key));
}

void ConfigStore::set(const std::string& key, nlohmann::json value) {
  std::lock_guard order(notify_mutex_);
  std::optional<nlohmann::json> notice(value);
  {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
    changed(key);
  }
  notify(key, notice);
}

bool ConfigStore::remove(std::string_view key) {
  std::lock_guard order(notify_mutex_);
  const std::string k(key);
  {
    std::lock_guard lock(mutex_);
    auto it = data_.find(k);
    if (it == data_.end()) return false;
    data_.erase(it);
    changed(k);
  }
  notify(k, std::nullopt);
  return true;
}

nlohmann::json ConfigStore::entries() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::vector<std::string> ConfigStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : data_.items()) out.push_back(k);
  return out;
}

std::vector<nlohmann::json> ConfigStore::values() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& [k, v] : data_.items()) out.push_back(v);
  return out;
}

std::size_t ConfigStore::length() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

void ConfigStore::clear() {
  std::lock_guard order(notify_mutex_);
  std::vector<std::string> removed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : data_.items()) removed.push_back(k);
    data_ = nlohmann::json::object();
    for (const auto& k : removed) changed(k);
  }
  for (const auto& k : removed) notify(k, std::nullopt);
}

void ConfigStore::reset() { clear(); }

void ConfigStore::changed(const std::string& key) {
  unsaved_.insert(key);
  if (!options_.auto_save) return;
  save_due_ = std::chrono::steady_clock::now() + *options_.auto_save;
  if (!autosave_thread_.joinable()) autosave_thread_ = start_thread([this] { autosave_loop(); });
  wake_.notify_all();
}

void ConfigStore::notify(const std::string& key, const std::optional<nlohmann::json>& value) {
  std::vector<std::shared_ptr<ConfigChangeListener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, l] : listeners_) targets.push_back(l);
  }
  for (const auto& l : targets) {
    try {
      (*l)(key, value);
    } catch (const std::exception& e) {
      // The change itself has happened; one failed listener must not undo it
      // or keep the others from hearing of it.
      log::warn(kTarget, "a change listener of {} failed: {}", path_.string(), e.what());
    }
  }
}

Status ConfigStore::save() {
  std::unique_lock paused(file_mutex_);
  return save_with(paused);
}

std::optional<nlohmann::json> ConfigStore::take_in(const std::optional<nlohmann::json>& outside) {
  if (!outside || *outside == on_disk_) return std::nullopt;
  auto merged = merge_external_config(*outside, on_disk_, data_, unsaved_);
  on_disk_ = *outside;
  if (merged) data_ = *merged;
  return merged;
}

void ConfigStore::announce_merge(const nlohmann::json& merged) {
  std::shared_ptr<std::function<void(const nlohmann::json&)>> listener;
  {
    std::lock_guard lock(listeners_mutex_);
    listener = external_listener_;
  }
  if (listener) (*listener)(merged);
}

Status ConfigStore::save_with(std::unique_lock<std::mutex>&) {
  const std::filesystem::path folder = path_.parent_path();
  const std::string name = path_.filename().string();
  const AtomicWriteSteps steps{
      fmt::format("create the folder of {}", path_.string()),
      fmt::format("create a temporary file for {}", path_.string()),
      fmt::format("write a temporary file for {}", path_.string()),
      fmt::format("sync a temporary file for {}", path_.string()),
      fmt::format("replace {}", path_.string()),
      [](const Error& e) { log::warn(kTarget, "{}", e.chain_text()); },
  };
  // An outside edit that the watcher has not looked at yet (its quiet period
  // is still running) would be overwritten by this save: take it in first.
  // What the file held is also how an edit landing while we write is told.
  std::optional<std::string> outside;  // none: no file
  bool known = true;
  if (auto text = read_config_text(path_); text.ok()) {
    outside = std::move(*text);
  } else {
    known = false;
    log::debug(kTarget, "could not look at {} before saving: {}", path_.string(), text.error().chain_text());
  }
  std::optional<std::string> expected = outside;  // what should be in the file's place

  for (int round = 1;; ++round) {
    const std::optional<nlohmann::json> edit = outside_object(outside);
    std::optional<nlohmann::json> merged;
    nlohmann::json snapshot;
    std::set<std::string> in_flight;
    {
      std::lock_guard lock(mutex_);
      merged = take_in(edit);
      save_due_.reset();
      snapshot = data_;
      in_flight.swap(unsaved_);
    }
    if (merged) announce_merge(*merged);
    // A string that is not valid UTF-8 (a path from the file system, say) is
    // written with replacement characters rather than losing every setting.
    const std::string contents =
        snapshot.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::string temp = save_temp_name(name);
    auto replaced = [&]() -> Result<Replaced> {
      auto dir = NEMBROSA_TRY(write_synced_temp_file(folder, temp, contents, steps));
      if (options_.before_replace) options_.before_replace();
      return replace_with_temp(dir.get(), folder, name, temp, known ? &expected : nullptr,
                               kMaxConfigFileBytes, steps);
    }();

    std::unique_lock lock(mutex_);
    if (!replaced.ok()) {
      unsaved_.insert(in_flight.begin(), in_flight.end());
      return std::move(replaced).error();
    }
    const bool edited = replaced->edit && outside_object(replaced->edit).has_value();
    if (!edited && replaced->ours_in_place) {
      on_disk_ = std::move(snapshot);
      ++saves_;
      return {};
    }
    // Edited while we wrote: what we wrote counts as unsaved against the edit,
    // which the next round takes in before it writes again.
    unsaved_.insert(in_flight.begin(), in_flight.end());
    if (replaced->ours_in_place) ++saves_;
    if (round == kMaxSaveRounds) {
      // Edited again and again: the last edit is kept in memory, the file
      // holds what we wrote, and the next save writes the two together.
      if (replaced->ours_in_place) on_disk_ = snapshot;
      const auto last = take_in(outside_object(replaced->edit));
      if (replaced->ours_in_place) on_disk_ = std::move(snapshot);
      if (options_.auto_save) {
        save_due_ = std::chrono::steady_clock::now() + *options_.auto_save;
        if (!autosave_thread_.joinable()) autosave_thread_ = start_thread([this] { autosave_loop(); });
        wake_.notify_all();
      }
      lock.unlock();
      if (last) announce_merge(*last);
      return Error(fmt::format("{} kept changing while it was saved; its last edit waits for the next save",
                               path_.string()));
    }
    lock.unlock();
    outside = std::move(replaced->edit);
    expected = replaced->ours_in_place ? std::optional<std::string>(contents) : outside;
  }
}

Status ConfigStore::reload() {
  std::unique_lock paused(file_mutex_);
  return reload_with(paused);
}

Status ConfigStore::reload(std::unique_lock<std::mutex>& paused) { return reload_with(paused); }

Status ConfigStore::reload_with(std::unique_lock<std::mutex>&) {
  auto text = NEMBROSA_TRY(read_file(path_).context(fmt::format("cannot read {}", path_.string())));
  auto parsed = NEMBROSA_TRY(
      parse_config_text(text).context(fmt::format("{} is not a JSON object", path_.string())));
  std::lock_guard lock(mutex_);
  data_ = parsed;
  on_disk_ = std::move(parsed);
  unsaved_.clear();
  // Memory now equals the file: a save still pending would write it again.
  save_due_.reset();
  return {};
}

std::unique_lock<std::mutex> ConfigStore::pause_saves() { return std::unique_lock(file_mutex_); }

std::optional<nlohmann::json> ConfigStore::apply_external(const nlohmann::json& file) {
  auto paused = pause_saves();
  return apply_external(paused, file);
}

std::optional<nlohmann::json> ConfigStore::apply_external(std::unique_lock<std::mutex>&,
                                                          const nlohmann::json& file) {
  // No save is half done while we compare: on_disk_ matches the file's last write by us.
  std::lock_guard lock(mutex_);
  auto merged = merge_external_config(file, on_disk_, data_, unsaved_);
  on_disk_ = file;
  if (!merged) return std::nullopt;
  data_ = *merged;
  return merged;
}

void ConfigStore::on_external_merge(std::function<void(const nlohmann::json&)> listener) {
  std::lock_guard lock(listeners_mutex_);
  external_listener_ = std::make_shared<std::function<void(const nlohmann::json&)>>(std::move(listener));
}

ConfigListenerId ConfigStore::on_change(ConfigChangeListener listener) {
  std::lock_guard lock(listeners_mutex_);
  const ConfigListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_shared<ConfigChangeListener>(std::move(listener)));
  return id;
}

void ConfigStore::remove_listener(ConfigListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

std::uint64_t ConfigStore::save_count() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

void ConfigStore::autosave_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || save_due_.has_value(); });
    if (stopping_) return;
    const auto due = *save_due_;
    if (std::chrono::steady_clock::now() < due) {
      // A later change moves the deadline; the loop looks again when woken.
      wake_.wait_until(lock, due);
      continue;
    }
    lock.unlock();
    {
      std::unique_lock paused(file_mutex_);
      if (auto s = save_with(paused); !s.ok()) {
        log::warn(kTarget, "auto-save failed: {}", s.error().chain_text());
      }
    }
    lock.lock();
  }
}

// ---- The application's store -------------------------------------------------

Result<std::filesystem::path> config_file_path(const AppPaths& paths) {
  auto dir = NEMBROSA_TRY(paths.app_data_dir());
  return dir / kConfigFileName;
}

Result<std::shared_ptr<ConfigStore>> open_config_store(const AppPaths& paths) {
  auto file = NEMBROSA_TRY(config_file_path(paths));
  return ConfigStore::open(file, ConfigStoreOptions{kConfigAutoSaveDelay});
}

}  // namespace nembrosa
