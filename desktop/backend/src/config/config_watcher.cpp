#include "config/config_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json_record.hpp"
#include "core/logging.hpp"
#include "common/signal_stack.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::config_watcher";
constexpr std::string_view kSetupTarget = "nembrosa_daverizezi::setup";

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF;

enum class Wait { Notices, Quiet, Closed };

// The channel's side of the watch: waits for notifications (or the stop
// signal) and turns each inotify record into a notice.
class NoticeReader {
 public:
  NoticeReader(int inotify_fd, int stop_fd, std::filesystem::path folder)
      : inotify_(inotify_fd), stop_(stop_fd), folder_(std::move(folder)) {}

  // `timeout` of none waits for ever.
  Wait wait(std::optional<std::chrono::milliseconds> timeout, std::vector<WatchNotice>& out) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int ms = timeout ? static_cast<int>(timeout->count()) : -1;
    int n;
    do n = ::poll(fds, 2, ms);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      log::warn(kTarget, "config watcher error: {}", render("poll failed", Error::last_os_error()));
      return Wait::Closed;
    }
    if (fds[1].revents != 0) return Wait::Closed;
    if (n == 0) return Wait::Quiet;
    return read_all(out) ? Wait::Notices : Wait::Closed;
  }

 private:
  std::string render(std::string_view kind, const Error& e) const {
    return fmt::format("{{ kind: {}: {}, paths: [\"{}\"] }}", kind, e.short_form(), folder_.string());
  }

  // False when the watch has ended (the folder is gone) or cannot be read.
  bool read_all(std::vector<WatchNotice>& out) {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        log::warn(kTarget, "config watcher error: {}", render("read failed", Error::last_os_error()));
        return false;
      }
      bool ended = false;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        WatchNotice notice;
        if (ev->mask & IN_Q_OVERFLOW) {
          notice.error = "queue overflow";
        } else if (ev->mask & IN_IGNORED) {
          ended = true;
          continue;
        } else if (ev->len > 0) {
          notice.paths.push_back(folder_ / std::string(ev->name));
        } else {
          notice.paths.push_back(folder_);
        }
        out.push_back(std::move(notice));
      }
      if (ended) return false;
    }
  }

  int inotify_;
  int stop_;
  std::filesystem::path folder_;
};

// A lost notification may have been ours; looking at the file again is harmless.
bool counts_for_batch(const WatchNotice& notice, const std::filesystem::path& folder) {
  if (notice.error) {
    log::warn(kTarget, "config watcher error: {{ kind: {}, paths: [\"{}\"] }}", *notice.error,
              folder.string());
    return *notice.error == "queue overflow";
  }
  return is_config_file_event(notice);
}

void announce_external_edit(const shell::App& app, const nlohmann::json& entries) {
  log::info(kTarget, "reloaded {} after an external edit", kConfigFileName);
  app.emit(kConfigChangedEvent, entries);
}

// One relevant batch: steps 5 to 10 of the watcher loop.
void handle_batch(const shell::App& app, const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;  // deleted: the store writes it again at its next change
  auto applied = [&]() -> Result<std::optional<nlohmann::json>> {
    auto store = NEMBROSA_TRY(open_config_store(app));
    return apply_config_file(*store, file);
  }();
  if (!applied.ok()) {
    log::warn(kTarget, "could not apply external config change: {}", applied.error().full_form());
    return;
  }
  if (*applied) announce_external_edit(app, **applied);
}

// Managed state: the watch lives as long as the application.
struct ConfigWatcherState {
  std::unique_ptr<FolderWatch> watch;
};

}  // namespace

bool is_config_file_event(const WatchNotice& notice) {
  if (notice.error) return false;
  for (const auto& p : notice.paths) {
    if (p.filename() == kConfigFileName) return true;
  }
  return false;
}

Result<nlohmann::json> parse_config_object(std::string_view text) { return parse_config_text(text); }

Result<std::optional<nlohmann::json>> apply_config_file(ConfigStore& store,
                                                        const std::filesystem::path& file) {
  // Read and applied with saves paused: a save landing in between would be
  // undone by the older text, and the windows told of it as an edit.
  auto paused = store.pause_saves();
  auto text = read_config_text(file);
  if (!text.ok()) return std::move(text).error().context(fmt::format("cannot read {}", file.string()));
  // Vanished between the notification and the read: as good as deleted.
  if (!*text) return std::optional<nlohmann::json>();
  auto parsed = NEMBROSA_TRY(
      parse_config_object(**text).context(fmt::format("{} is not a JSON object", file.string())));
  return store.apply_external(paused, parsed);
}

// ---- FolderWatch ---------------------------------------------------------------

Result<std::unique_ptr<FolderWatch>> FolderWatch::start(const std::filesystem::path& folder,
                                                        std::chrono::milliseconds quiet,
                                                        std::function<void()> on_batch) {
  std::unique_ptr<FolderWatch> w(new FolderWatch);
  w->folder_ = folder;
  w->inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!w->inotify_.valid()) return Error::last_os_error().context("create the file watcher");
  if (::inotify_add_watch(w->inotify_.get(), folder.c_str(), kWatchMask) < 0) {
    return Error::last_os_error().context(fmt::format("watch {}", folder.string()));
  }
  w->stop_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!w->stop_.valid()) return Error::last_os_error().context("create the file watcher's stop signal");
  w->thread_ = start_thread([raw = w.get(), quiet, cb = std::move(on_batch)]() mutable {
    raw->loop(quiet, std::move(cb));
  });
  return w;
}

FolderWatch::~FolderWatch() {
  const std::uint64_t one = 1;
  if (stop_.valid()) {
    // An eventfd write of 8 bytes only fails when the counter would overflow.
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  }
  if (!thread_.joinable()) return;
  // The callback may hold the last reference to whatever owns us.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void FolderWatch::loop(std::chrono::milliseconds quiet, std::function<void()> on_batch) {
  NoticeReader reader(inotify_.get(), stop_.get(), folder_);
  for (;;) {
    std::vector<WatchNotice> notices;
    Wait w = reader.wait(std::nullopt, notices);
    if (w == Wait::Closed) break;
    bool relevant = false;
    // Debounce: every further notification restarts the quiet period.
    for (;;) {
      for (const auto& n : notices) relevant = counts_for_batch(n, folder_) || relevant;
      notices.clear();
      w = reader.wait(quiet, notices);
      if (w != Wait::Notices) break;
    }
    if (relevant) on_batch();
    if (w == Wait::Closed) break;
  }
  log::debug(kTarget, "config watcher stopped");
}

// ---- Start ---------------------------------------------------------------------

void start_config_watcher(const shell::App& app) {
  auto started = [&]() -> Status {
    if (app.try_state<ConfigWatcherState>()) {
      log::debug(kTarget, "the config watcher runs already");
      return {};
    }
    const auto folder = NEMBROSA_TRY(app.paths().app_data_dir());
    const auto file = folder / kConfigFileName;
    // An edit that a save of the store meets before we do is announced the same way.
    auto store = NEMBROSA_TRY(open_config_store(app));
    store->on_external_merge([app](const nlohmann::json& entries) { announce_external_edit(app, entries); });
    auto watch = NEMBROSA_TRY(FolderWatch::start(folder, kConfigWatchQuiet,
                                                 [app, file] { handle_batch(app, file); }));
    log::debug(kTarget, "watching {} for external edits", file.string());
    app.manage(std::make_shared<ConfigWatcherState>(ConfigWatcherState{std::move(watch)}));
    return {};
  }();
  if (!started.ok()) {
    log::error(kSetupTarget, "could not start config watcher: {}", started.error().full_form());
  }
}

}  // namespace nembrosa
