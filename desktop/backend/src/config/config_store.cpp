/*
 * Keeps one JSON object per settings file in memory and writes it back by replacing the whole
 * file. open() hands out one shared store per resolved path; edits go through changed(), which
 * marks keys as unsaved and moves the auto-save deadline, and notify() then tells the listeners.
 * save_with() and apply_external() both use merge_external_config(), so an outside edit to the
 * file and unsaved keys here survive together. file_mutex_ covers work on the file and mutex_ the
 * data; where both are needed, file_mutex_ is taken first. Edits take notify_mutex_ before mutex_,
 * and listeners run after mutex_ is released.
 */
#include "config/config_store.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs_util.hpp"
#include "common/json_record.hpp"
#include "core/logging.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::config_store";

// The default argument is evaluated at the call, so the error carries the place that failed and
// not this helper.
Error os_error(int err, const std::string& what,
               std::source_location loc = std::source_location::current()) {
  return Error::from_errno(err, loc).context(what, loc);
}

// write(2) may accept fewer bytes than offered, so the view is shortened by what was taken and the
// rest offered again. Of 10 bytes with 4 accepted, the next round starts at the fifth.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The whole file; none when it does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file gives an empty result; a file that exists but cannot be opened is an
    // error, so callers can tell a first start from a permission problem.
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::last_os_error();
  }
  const UniqueFd file(fd);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto text = NEMBROSA_TRY(read_file_if_exists(path));
  if (!text) return Error::from_errno(ENOENT);
  return std::move(*text);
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
  // The name is 16 hex digits between the target and the suffix: for "a.json" and the value 31 it
  // is ".a.json.000000000000001f.save".
  if (got < sizeof bytes) {
    value ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format(".{}.{:016x}.save", target, value);
}

// The path is made absolute and cleaned first, so "/data/x/../a.json" and "/data/a.json" give the
// same key. If resolving links fails, that cleaned path serves as the key.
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

// The store looks up and merges by key, so valid JSON of another kind, such as "[1]", is refused
// here before it can become its data.
Result<nlohmann::json> parse_object(std::string_view text) {
  auto value = NEMBROSA_TRY(parse_json_strict(text));
  if (!value.is_object()) return json_invalid_type(value, "a map");
  return value;
}

}  // namespace

// The order matters: contents are written, synced and closed under the temporary name before the
// rename, so a reader of the target sees the old file or the complete new one. Both names are
// resolved against one open folder descriptor, which keeps the rename within a single folder even
// if the folder's path changes meanwhile.
Status write_file_atomically(const std::filesystem::path& folder, const std::string& target_name,
                             const std::string& temp_name, std::string_view contents,
                             const AtomicWriteSteps& steps) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), steps.create_folder);
  auto dir = NEMBROSA_TRY(open_directory(folder).context(steps.create_temp));

  // A file left by an earlier failed write is replaced, never written through:
  // it could be a link planted to make us write elsewhere.
  if (::unlinkat(dir.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) {
    return os_error(errno, steps.create_temp);
  }
  // O_EXCL makes the call fail if the name has reappeared since the unlink, and mode 0600 keeps
  // the settings readable by their owner only.
  const int raw = ::openat(dir.get(), temp_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return os_error(errno, steps.create_temp);
  UniqueFd file(raw);
  // Every failure after creation leaves through here, so no temporary file stays behind. The error
  // is built before the call, so errno is read before the cleanup can change it.
  auto fail = [&](Error e) -> Status {
    file.reset();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return e;
  };

  if (auto s = write_all(file.get(), contents); !s.ok()) {
    return fail(std::move(s).error().context(steps.write_temp));
  }
  if (::fsync(file.get()) != 0) return fail(os_error(errno, steps.sync_temp));
  // close(2) can report a late write error (network file systems).
  if (::close(file.release()) != 0) return fail(os_error(errno, steps.sync_temp));
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), target_name.c_str()) != 0) {
    return fail(os_error(errno, steps.rename));
  }
  // The rename itself reaches the disk with the folder.
  if (::fsync(dir.get()) != 0) {
    log::warn(kTarget, "could not sync folder {} after replacing {}: {}", folder.string(),
              target_name, Error::last_os_error().short_form());
  }
  return {};
}

// The file wins except for unsaved keys, where memory wins, including keys removed here. With file
// {a:1, b:9}, current {a:5, b:2} and a unsaved, the result is {a:5, b:9}; had a been removed from
// memory, it would be {b:9}. No value means that memory needs no change.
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

// The flag is set under mutex_ so that the loop cannot miss it between testing its condition and
// going to sleep. Stopping does not write pending changes; that takes a save() beforehand.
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
  // The registry stays locked while the file is loaded, so two threads opening the same path get
  // the same store. The options count only for the first open; later calls get the existing store
  // with the options it has.
  const auto key = registry_key(path);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.stores.find(key); it != r.stores.end()) return it->second;
  // The store keeps the resolved key as its path, so a save through a linked file replaces the
  // file behind the link and leaves the link in place.
  std::shared_ptr<ConfigStore> store(new ConfigStore(key, options));
  store->load_initial();
  r.stores.emplace(key, store);
  return store;
}

// Looks up without loading anything: null means that no open() has succeeded for this path.
std::shared_ptr<ConfigStore> ConfigStore::find(const std::filesystem::path& path) {
  const auto key = registry_key(path);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.stores.find(key);
  return it == r.stores.end() ? nullptr : it->second;
}

// Runs before the store enters the registry, when no other thread can reach it, and so takes no
// lock. The null in on_disk_ equals no object, so any object later found in the file counts as an
// outside edit.
void ConfigStore::load_initial() {
  // None of this is an error: the readers apply their defaults. A file that
  // exists but cannot be used is worth a line, since the next save replaces it.
  on_disk_ = nullptr;
  auto text = read_file_if_exists(path_);
  if (!text.ok()) {
    log::warn(kTarget, "could not read {}, starting empty: {}", path_.string(), text.error().chain_text());
    return;
  }
  if (!*text) return;  // a first start
  auto parsed = parse_object(**text);
  if (!parsed.ok()) {
    log::warn(kTarget, "{} is not a JSON object, starting empty: {}", path_.string(),
              parsed.error().chain_text());
    return;
  }
  data_ = *parsed;
  on_disk_ = std::move(*parsed);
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

// notify_mutex_ is held across both the change and its notice, so listeners hear of changes in the
// order they were made. The notice gets its own copy because the value is moved into the data.
// Setting an equal value still counts as a change.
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
    // Removing an absent key is no change: nothing is marked unsaved and no listener is called.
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
  // The keys are collected before the data is emptied, since each must be marked unsaved, or the
  // next merge would bring it back from the file, and each gets its own removal notice.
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

// The caller must hold mutex_. Each change restarts the delay: with a delay of 100 ms, changes at
// 0 and 80 ms lead to one save at about 180 ms. The thread is started by the first change, so a
// store that is only read has none.
void ConfigStore::changed(const std::string& key) {
  unsaved_.insert(key);
  if (!options_.auto_save) return;
  save_due_ = std::chrono::steady_clock::now() + *options_.auto_save;
  if (!autosave_thread_.joinable()) autosave_thread_ = std::thread([this] { autosave_loop(); });
  wake_.notify_all();
}

// The listeners are copied as shared pointers and called without listeners_mutex_, so one may add
// or remove listeners while it runs. A listener removed during a notice may still receive that
// notice.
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

// The unnamed parameter shows that the caller holds file_mutex_; locking it again here would
// deadlock. mutex_ is released during the disk work, so reads and edits go on while the file is
// written.
Status ConfigStore::save_with(std::unique_lock<std::mutex>&) {
  // An outside edit that the watcher has not looked at yet (its quiet period
  // is still running) would be overwritten by this save: take it in first.
  std::optional<nlohmann::json> outside;
  if (auto text = read_file_if_exists(path_); !text.ok()) {
    log::debug(kTarget, "could not look at {} before saving: {}", path_.string(), text.error().chain_text());
  } else if (*text) {
    if (auto parsed = parse_object(**text); parsed.ok()) outside = std::move(*parsed);
  }
  std::optional<nlohmann::json> merged;
  nlohmann::json snapshot;
  std::set<std::string> in_flight;
  {
    std::lock_guard lock(mutex_);
    if (outside && *outside != on_disk_) {
      merged = merge_external_config(*outside, on_disk_, data_, unsaved_);
      on_disk_ = std::move(*outside);
      if (merged) data_ = *merged;
    }
    save_due_.reset();
    snapshot = data_;
    // Taking the unsaved keys out together with the snapshot separates them from edits made during
    // the write, which land in the emptied set and set a new deadline.
    in_flight.swap(unsaved_);
  }
  if (merged) {
    std::shared_ptr<std::function<void(const nlohmann::json&)>> listener;
    {
      std::lock_guard lock(listeners_mutex_);
      listener = external_listener_;
    }
    // The listener runs with file_mutex_ held, so it must not call save(), reload() or
    // apply_external() on this store.
    if (listener) (*listener)(*merged);
  }
  // A string that is not valid UTF-8 (a path from the file system, say) is
  // written with replacement characters rather than losing every setting.
  const std::string contents =
      snapshot.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string name = path_.filename().string();
  const AtomicWriteSteps steps{
      fmt::format("create the folder of {}", path_.string()),
      fmt::format("create a temporary file for {}", path_.string()),
      fmt::format("write a temporary file for {}", path_.string()),
      fmt::format("sync a temporary file for {}", path_.string()),
      fmt::format("replace {}", path_.string()),
  };
  Status written = write_file_atomically(path_.parent_path(), name, save_temp_name(name), contents, steps);
  std::lock_guard lock(mutex_);
  if (written.ok()) {
    on_disk_ = std::move(snapshot);
    ++saves_;
  } else {
    // The keys rejoin any that changed during the write, so a later merge still prefers their
    // values in memory to those in the file.
    unsaved_.insert(in_flight.begin(), in_flight.end());
  }
  return written;
}

Status ConfigStore::reload() {
  std::unique_lock paused(file_mutex_);
  return reload_with(paused);
}

Status ConfigStore::reload(std::unique_lock<std::mutex>& paused) { return reload_with(paused); }

// Reading and parsing finish before anything is assigned, so a missing or malformed file leaves
// memory as it was. On success unsaved edits are dropped, and change listeners are not called.
Status ConfigStore::reload_with(std::unique_lock<std::mutex>&) {
  auto text = NEMBROSA_TRY(read_file(path_).context(fmt::format("cannot read {}", path_.string())));
  auto parsed = NEMBROSA_TRY(
      parse_object(text).context(fmt::format("{} is not a JSON object", path_.string())));
  std::lock_guard lock(mutex_);
  data_ = parsed;
  on_disk_ = std::move(parsed);
  unsaved_.clear();
  // Memory now equals the file: a save still pending would write it again.
  save_due_.reset();
  return {};
}

// While the returned lock is held, saves wait but edits in memory go on. To reload during that
// time, pass the lock to reload(); the overload without it would wait for itself.
std::unique_lock<std::mutex> ConfigStore::pause_saves() { return std::unique_lock(file_mutex_); }

std::optional<nlohmann::json> ConfigStore::apply_external(const nlohmann::json& file) {
  // No save is half done while we compare: on_disk_ matches the file's last write by us.
  std::lock_guard paused(file_mutex_);
  std::lock_guard lock(mutex_);
  auto merged = merge_external_config(file, on_disk_, data_, unsaved_);
  // Remembered even when nothing is merged, so the same contents arriving again are recognized as
  // already seen.
  on_disk_ = file;
  if (!merged) return std::nullopt;
  data_ = *merged;
  return merged;
}

// There is one such listener; a new one replaces it. The shared pointer lets a save that has
// already picked up the old one finish calling it.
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
    // An explicit save or a reload may clear the deadline during the timed wait below, so each
    // round tests again that one is set before reading it.
    wake_.wait(lock, [&] { return stopping_ || save_due_.has_value(); });
    if (stopping_) return;
    const auto due = *save_due_;
    if (std::chrono::steady_clock::now() < due) {
      // A later change moves the deadline; the loop looks again when woken.
      wake_.wait_until(lock, due);
      continue;
    }
    // save_with() locks mutex_ itself, and file_mutex_ has to be taken first, so this lock is
    // given up for the save.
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
