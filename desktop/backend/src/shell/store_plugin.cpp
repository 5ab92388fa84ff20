/*
 * Answers the pages' store commands by giving each window a numbered handle for a store and
 * running later commands against the store behind it. A load resolves the file name, opens the
 * store and replies with the rid that the file and entry commands must then carry. Load, save and
 * reload run as spawned tasks and the other commands on the calling thread, so one mutex guards
 * the handle tables they share. It is not held while a store is opened, edited, saved or reloaded.
 */
#include "store_plugin.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/command_args.hpp"
#include "core/config_store.hpp"
#include "core/logging.hpp"
#include "runtime.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::store";

// Compares text without touching the disk, so both paths have to be normalized or canonical
// already. With folder /d, the path /d/sub/a.json gives "sub/a.json" and passes, /e/a.json gives
// "../e/a.json" and fails, and /d itself gives "." and fails.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The "autoSave" load option: milliseconds, true for the default, false for none.
Result<ConfigStoreOptions> read_options(const nlohmann::json& args, const std::string& cmd) {
  ConfigStoreOptions out;
  auto options = NEMBROSA_TRY(read_arg<std::optional<nlohmann::json>>(args, "options", cmd));
  if (!options) return out;
  auto bad = [&](std::string_view why) {
    return command_args_detail::arg_error("options", cmd, why, std::source_location::current());
  };
  if (!options->is_object()) return bad(json_invalid_type(*options, "a map").short_form());
  const auto it = options->find("autoSave");
  // A missing or null autoSave keeps the default, unlike false, which empties `auto_save`.
  if (it == options->end() || it->is_null()) return out;
  if (it->is_boolean()) {
    if (!it->get<bool>()) out.auto_save.reset();
    return out;
  }
  auto ms = from_json<std::uint32_t>(*it);
  if (!ms.ok()) return bad(json_in_field(ms.error(), "autoSave").short_form());
  out.auto_save = std::chrono::milliseconds(*ms);
  return out;
}

class StorePlugin : public Plugin {
 public:
  std::string_view name() const override { return "store"; }

  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    if (command == "load") {
      // Loading and the file operations may wait on the disk: off the main thread.
      Runtime::shared().spawn([this, invoke = std::move(invoke)]() mutable { load(std::move(invoke)); });
    } else if (command == "save" || command == "reload") {
      // `save` is worked out here so that the task carries a bool and not the `command` view,
      // whose text need not live until the task runs.
      Runtime::shared().spawn([this, save = command == "save", invoke = std::move(invoke)]() mutable {
        file_op(save, std::move(invoke));
      });
    } else if (command == "get_store") {
      get_store(std::move(invoke));
    } else {
      entry_op(command, std::move(invoke));
    }
  }

 private:
  struct Handle {
    std::string window;
    std::shared_ptr<ConfigStore> store;
  };

  void load(Invoke invoke) {
    const Resolver& r = invoke.resolver;
    auto name = read_arg<std::string>(invoke.args, "path", invoke.command);
    if (!name.ok()) return r.reject(name.error().short_form());
    auto options = read_options(invoke.args, invoke.command);
    if (!options.ok()) return r.reject(options.error().short_form());
    const App app = invoke.handle();
    auto data_dir = app.paths().app_data_dir();
    if (!data_dir.ok()) return r.reject(data_dir.error().chain_text());
    auto path = resolve_store_path(*data_dir, *name);
    if (!path.ok()) return r.reject(path.error().short_form());
    auto store = ConfigStore::open(*path, *options);
    if (!store.ok()) return r.reject(store.error().chain_text());

    std::uint64_t rid = 0;
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // The key takes the store's own path, not the page's spelling, so that get_store can build
      // the same one. Loading twice gives the first rid back: if window A loads a.json it gets 1,
      // window B then gets 2, and A asking again gets 1.
      const auto key = std::make_pair(invoke.window_label, (*store)->path());
      if (auto it = by_window_path_.find(key); it != by_window_path_.end()) {
        rid = it->second;
      } else {
        rid = next_rid_++;
        handles_.emplace(rid, Handle{invoke.window_label, *store});
        by_window_path_.emplace(key, rid);
      }
      // True just for the first load of this path by any window. The store is shared, so a
      // listener per window would send each change several times.
      first = announced_.insert((*store)->path()).second;
    }
    if (first) {
      // Every change, by the backend or any window, reaches every handle.
      (*store)->on_change([app, path = (*store)->path().string()](
                              const std::string& key, const std::optional<nlohmann::json>& value) {
        app.emit(kStoreChangeEvent, {{"path", path},
                                     {"key", key},
                                     {"value", value.value_or(nullptr)},
                                     {"exists", value.has_value()}});
      });
    }
    log::debug(kTarget, "window {} loaded store {} as {}", invoke.window_label,
               (*store)->path().string(), rid);
    r.resolve({{"rid", rid}, {"path", (*store)->path().string()}});
  }

  // Finds a store without opening one: the reply is null when the store is not open in the process
  // and also when this window has not loaded it. A bad name is still an error, by the same path
  // checks as in load.
  void get_store(Invoke invoke) {
    const Resolver& r = invoke.resolver;
    auto name = read_arg<std::string>(invoke.args, "path", invoke.command);
    if (!name.ok()) return r.reject(name.error().short_form());
    auto data_dir = invoke.handle().paths().app_data_dir();
    if (!data_dir.ok()) return r.reject(data_dir.error().chain_text());
    auto path = resolve_store_path(*data_dir, *name);
    if (!path.ok()) return r.reject(path.error().short_form());
    auto store = ConfigStore::find(*path);
    if (!store) return r.resolve(nullptr);
    std::lock_guard lock(mutex_);
    auto it = by_window_path_.find(std::make_pair(invoke.window_label, store->path()));
    if (it == by_window_path_.end()) return r.resolve(nullptr);
    return r.resolve({{"rid", it->second}, {"path", store->path().string()}});
  }

  // The calling window's handle named by the "rid" argument.
  Result<std::shared_ptr<ConfigStore>> store_of(const Invoke& invoke) {
    auto rid = NEMBROSA_TRY(read_arg<std::uint64_t>(invoke.args, "rid", invoke.command));
    std::lock_guard lock(mutex_);
    auto it = handles_.find(rid);
    // A window may only use the handles it loaded itself.
    if (it == handles_.end() || it->second.window != invoke.window_label) {
      return Error(fmt::format("store handle {} not found", rid));
    }
    // Copied out under the lock, so the caller works on the store with the mutex free and a slow
    // save does not hold up other windows.
    return it->second.store;
  }

  void file_op(bool save, Invoke invoke) {
    auto store = store_of(invoke);
    if (!store.ok()) return invoke.resolver.reject(store.error().short_form());
    const Status s = save ? (*store)->save() : (*store)->reload();
    if (!s.ok()) return invoke.resolver.reject(s.error().chain_text());
    invoke.resolver.resolve(nullptr);
  }

  void entry_op(std::string_view command, Invoke invoke) {
    const Resolver& r = invoke.resolver;
    auto found = store_of(invoke);
    if (!found.ok()) return r.reject(found.error().short_form());
    ConfigStore& store = **found;
    const bool keyed = command == "get" || command == "set" || command == "has" || command == "delete";
    std::string key;
    if (keyed) {
      auto k = read_arg<std::string>(invoke.args, "key", invoke.command);
      if (!k.ok()) return r.reject(k.error().short_form());
      key = std::move(*k);
    }
    if (command == "get") {
      // [value, exists]: a stored null and an absent key are not the same.
      auto v = store.get(key);
      r.resolve(nlohmann::json::array({v.value_or(nullptr), v.has_value()}));
    } else if (command == "set") {
      auto value = read_arg<std::optional<nlohmann::json>>(invoke.args, "value", invoke.command);
      if (!value.ok()) return r.reject(value.error().short_form());
      // A null value is stored, not treated as a removal: a later get replies [null, true], where
      // an absent key gives [null, false].
      store.set(key, value->value_or(nullptr));
      r.resolve(nullptr);
    } else if (command == "has") {
      r.resolve(store.has(key));
    } else if (command == "delete") {
      r.resolve(store.remove(key));
    } else if (command == "keys") {
      r.resolve(store.keys());
    } else if (command == "values") {
      r.resolve(store.values());
    } else if (command == "entries") {
      // Kept in a local because items() refers to the object it walks, and a temporary would be
      // gone before the loop body ran. {"a": 1} goes out as [["a", 1]].
      const nlohmann::json all = store.entries();
      nlohmann::json out = nlohmann::json::array();
      for (const auto& [k, v] : all.items()) out.push_back({k, v});
      r.resolve(std::move(out));
    } else if (command == "length") {
      r.resolve(store.length());
    } else if (command == "clear") {
      store.clear();
      r.resolve(nullptr);
    } else if (command == "reset") {
      store.reset();
      r.resolve(nullptr);
    } else {
      r.reject(fmt::format("Command {} not found", invoke.command));
    }
  }

  // Guards the four members below.
  std::mutex mutex_;
  std::map<std::uint64_t, Handle> handles_;
  std::map<std::pair<std::string, std::filesystem::path>, std::uint64_t> by_window_path_;
  std::set<std::filesystem::path> announced_;  // stores whose changes go to the pages
  // Counts up from 1, and nothing in this class erases a handle, so an rid keeps its meaning for
  // the plugin's whole life.
  std::uint64_t next_rid_ = 1;
};

}  // namespace

// Checks the text first and the links on disk last. With data_dir /d, "sub/a.json" gives
// /d/sub/a.json; "sub/" and "." are refused because no file name is left, and "a/../b.json" is
// refused although it would stay inside.
Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& data_dir,
                                                 std::string_view name) {
  if (name.empty()) return Error("a store needs a file name");
  // File system calls stop at a NUL, so the name checked here and the file opened later would
  // differ.
  if (name.find('\0') != std::string_view::npos) return Error("a store path may not contain NUL");
  const std::filesystem::path rel(name);
  if (rel.is_absolute()) {
    return Error(fmt::format("store path {} must be relative to the application data folder", name));
  }
  for (const auto& part : rel) {
    if (part == "..") return Error(fmt::format("store path {} may not contain \"..\"", name));
  }
  const auto joined = (data_dir / rel).lexically_normal();
  if (!joined.has_filename() || !inside(data_dir.lexically_normal(), joined)) {
    return Error(fmt::format("store path {} does not name a file in the application data folder", name));
  }
  // A link inside the folder must not lead out of it.
  std::error_code ec;
  // The folder is resolved too, since it may itself be reached through a link and would then not
  // match the resolved file. weakly_canonical accepts a path whose last parts do not exist yet, as
  // with a new store.
  const auto real_dir = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) return Error::from_errno(ec.value()).context(fmt::format("resolve {}", data_dir.string()));
  const auto real = std::filesystem::weakly_canonical(joined, ec);
  if (ec) return Error::from_errno(ec.value()).context(fmt::format("resolve {}", joined.string()));
  if (!inside(real_dir, real)) {
    return Error(fmt::format("store path {} leads out of the application data folder", name));
  }
  return joined;
}

std::unique_ptr<Plugin> make_store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace nembrosa::shell
