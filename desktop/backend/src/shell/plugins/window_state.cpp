/*
 * Remembers size, position and display state by window label and puts them back when a window is
 * created. saved_ mirrors the file and live_ holds what the windows last looked like; capture
 * updates live_ from GTK, and save_now merges it into a copy of saved_ and writes the result.
 * Window changes start a short timer for that write, while closing a window, ending the loop or a
 * page command writes at once. The free functions at the end do the parsing, merging and file
 * access.
 */
#include "window_state.hpp"

#include <glib.h>

#include "core/command_args.hpp"
#include "common/json_record.hpp"
#include "core/logging.hpp"
#include "shell/app_inner.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::window_state";
// A drag or a resize sends dozens of changes a second: write once it settles.
constexpr guint kSaveDelayMs = 400;

std::string gerror_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Whether some monitor shows at least part of the rectangle: a position saved
// on a monitor that is gone would open the window where nobody sees it.
bool on_some_monitor(int x, int y, int width, int height) {
  // With one monitor of 1920x1080 at 0,0, a window saved at x 1900 still shows 20 pixels and
  // passes, while one at x 1920 merely touches the edge and fails. An unknown size of 0 counts as
  // 1, so that the corner itself is tested.
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  const GdkRectangle window{x, y, std::max(width, 1), std::max(height, 1)};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (gdk_rectangle_intersect(&window, &area, nullptr)) return true;
  }
  return false;
}

// Owned by the signal connection: free_pending_move deletes it when the handler is disconnected or
// the window is destroyed before it was ever mapped.
struct PendingMove {
  int x = 0;
  int y = 0;
  gulong handler = 0;
};

// Window managers read the position of a window that is not mapped yet as a
// placement hint and may shift it by their frame; once mapped, a move is exact.
gboolean move_once_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* move = static_cast<PendingMove*>(data);
  gtk_window_move(GTK_WINDOW(widget), move->x, move->y);
  // The handler removes itself so that later hiding and showing does not throw the window back to
  // the saved place. The move data must not be used after this line.
  g_signal_handler_disconnect(widget, move->handler);  // frees `move`
  return FALSE;
}

void free_pending_move(gpointer data, GClosure*) { delete static_cast<PendingMove*>(data); }

class WindowStatePlugin : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateSettings settings) : settings_(std::move(settings)) {}
  ~WindowStatePlugin() override {
    // The timer holds a plain pointer to this plugin and would fire on a destroyed object.
    if (timer_ != 0) g_source_remove(timer_);
  }

  std::string_view name() const override { return "window-state"; }

  Status initialize(App& app) override {
    inner_ = app.inner();
    auto dir = app.paths().app_config_dir();
    // Trouble with the folder or the file does not stop the program. Without a folder file_ stays
    // empty, which turns off timed saving; with an unreadable file the plugin starts with no saved
    // windows.
    if (!dir.ok()) {
      log::warn(kTarget, "window state is not kept: {}", dir.error().chain_text());
    } else {
      file_ = *dir / kWindowStateFile;
      auto loaded = load_window_states(file_);
      if (loaded.ok()) {
        saved_ = std::move(*loaded);
      } else {
        log::warn(kTarget, "ignoring the saved window state: {}", loaded.error().chain_text());
      }
    }
    WindowObserver observer;
    observer.created = [this](const Window& w) { restore(w.label(), settings_.flags); };
    observer.changed = [this](const Window& w) {
      capture(w.label());
      schedule_save();
    };
    // Writes what live_ already holds, without reading the closing window again.
    observer.closing = [this](const Window&) { warn_on_error(save_now(settings_.flags)); };
    observer.loop_ended = [this] {
      capture_all();
      warn_on_error(save_now(settings_.flags));
    };
    app.observe_windows(std::move(observer));
    return {};
  }

  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    const std::string& cmd = invoke.command;
    auto flags = read_arg<std::uint32_t>(invoke.args, "flags", cmd);
    if (!flags.ok()) return invoke.resolver.reject(flags.error().short_form());
    if (command == "save_window_state") {
      capture_all();
      // Masked with the configured flags, so the page can narrow what is saved or restored but
      // cannot add to it.
      if (auto s = save_now(*flags & settings_.flags); !s.ok()) {
        return invoke.resolver.reject(s.error().chain_text());
      }
      invoke.resolver.resolve(nullptr);
    } else if (command == "restore_state") {
      auto label = read_arg<std::string>(invoke.args, "label", cmd);
      if (!label.ok()) return invoke.resolver.reject(label.error().short_form());
      if (inner_->window(*label) == nullptr) return invoke.resolver.reject("window not found");
      restore(*label, *flags & settings_.flags);
      invoke.resolver.resolve(nullptr);
    } else {
      invoke.resolver.reject(fmt::format("Command {} not found", cmd));
    }
  }

 private:
  bool excluded(std::string_view label) const { return settings_.excluded.contains(label); }

  // Applies the last saved state, not the live one, and does nothing for a label that has no saved
  // entry or no window. Size and position are set before maximizing or full screen, so the window
  // has its normal geometry to return to.
  void restore(const std::string& label, std::uint32_t flags) {
    if (excluded(label)) return;
    const auto it = saved_.find(label);
    WindowImpl* impl = inner_->window(label);
    if (it == saved_.end() || impl == nullptr) return;
    const SavedWindowState& s = it->second;
    GtkWindow* w = GTK_WINDOW(impl->window);
    if (flags & kStateDecorations) gtk_window_set_decorated(w, s.decorated);
    if ((flags & kStateSize) && s.width > 0 && s.height > 0) gtk_window_resize(w, s.width, s.height);
    if ((flags & kStatePosition) && on_some_monitor(s.x, s.y, s.width, s.height)) {
      // Clears a placement rule such as centring, which could otherwise override the explicit
      // move.
      gtk_window_set_position(w, GTK_WIN_POS_NONE);
      gtk_window_move(w, s.x, s.y);
      if (!gtk_widget_get_mapped(impl->window)) {
        auto* move = new PendingMove{s.x, s.y, 0};
        // The handler id exists only after connecting, so it is stored into the move data
        // afterwards for the handler to disconnect itself.
        move->handler = g_signal_connect_data(impl->window, "map-event", G_CALLBACK(move_once_mapped),
                                              move, free_pending_move, GConnectFlags{});
      }
    }
    if (flags & kStateMaximized) s.maximized ? gtk_window_maximize(w) : gtk_window_unmaximize(w);
    if (flags & kStateFullscreen) s.fullscreen ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w);
    // Gives a window that has not been captured yet its restored state as a starting point; an
    // entry that is already there is kept.
    live_.try_emplace(label, s);
    log::debug(kTarget, "restored window {} ({}x{} at {},{})", label, s.width, s.height, s.x, s.y);
  }

  // Reads what a shown window looks like now; hidden or minimized windows keep
  // what they had, so visibility never leaks into the saved state.
  void capture(const std::string& label) {
    if (excluded(label)) return;
    WindowImpl* impl = inner_->window(label);
    if (impl == nullptr || !gtk_widget_get_visible(impl->window)) return;
    GdkWindow* gdk = gtk_widget_get_window(impl->window);
    if (gdk == nullptr) return;
    const GdkWindowState state = gdk_window_get_state(gdk);
    if (state & GDK_WINDOW_STATE_ICONIFIED) return;
    GtkWindow* w = GTK_WINDOW(impl->window);
    auto [it, fresh] = live_.try_emplace(label);
    // Starts from the saved state so that a window first seen maximized keeps its normal size.
    // With 1200x800 saved and a maximized window of 1920x1080, the entry keeps 1200x800 and just
    // gains the maximized mark.
    if (fresh) {
      if (auto saved = saved_.find(label); saved != saved_.end()) it->second = saved->second;
    }
    SavedWindowState& s = it->second;
    s.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    s.decorated = gtk_window_get_decorated(w) != FALSE;
    // Maximized and full-screen sizes are not the window's own: keep the normal one.
    if (!s.maximized && !s.fullscreen) {
      // These two calls are the counterparts of gtk_window_resize and gtk_window_move in restore,
      // so the values can go back in without correcting for the frame.
      gtk_window_get_size(w, &s.width, &s.height);
      gtk_window_get_position(w, &s.x, &s.y);
    }
  }

  // Takes just the labels under the lock; capture then looks up each window again and skips one
  // that has gone in the meantime.
  void capture_all() {
    std::vector<std::string> labels;
    {
      std::lock_guard lock(inner_->windows_mutex);
      for (const auto& [label, w] : inner_->windows) labels.push_back(label);
    }
    for (const auto& label : labels) capture(label);
  }

  void schedule_save() {
    // A running timer is not restarted, so changes at 0, 100 and 300 ms share one write at about
    // 400 ms, and a steady stream of changes cannot put the write off.
    if (timer_ != 0 || file_.empty()) return;
    timer_ = g_timeout_add(kSaveDelayMs, on_timer, this);
  }

  static gboolean on_timer(gpointer data) {
    auto* self = static_cast<WindowStatePlugin*>(data);
    // Cleared first, or save_now would remove the source that is being dispatched right now.
    self->timer_ = 0;
    warn_on_error(self->save_now(self->settings_.flags));
    return G_SOURCE_REMOVE;
  }

  static void warn_on_error(const Status& s) {
    if (!s.ok()) log::warn(kTarget, "{}", s.error().chain_text());
  }

  // Writes the chosen parts of the live states over the saved ones and cancels a waiting timer,
  // since this write takes its place. Entries of windows not seen in this run are carried over
  // unchanged.
  Status save_now(std::uint32_t flags) {
    if (timer_ != 0) {
      g_source_remove(timer_);
      timer_ = 0;
    }
    if (file_.empty()) return Error("no configuration folder to keep the window state in");
    WindowStates next = saved_;
    for (const auto& [label, current] : live_) {
      const auto old = next.find(label);
      // A window without a saved entry is stored in full whatever the flags say, because there is
      // no older value to keep.
      next[label] = merge_window_state(old == next.end() ? current : old->second, current, flags);
    }
    // Unchanged state is not written again, unless the file has been deleted since.
    if (next == saved_ && std::filesystem::exists(file_)) return {};
    // Small, and the order of writes matters more than a millisecond of the loop.
    NEMBROSA_TRY(store_window_states(file_, next));
    // Reached only after a successful write, so saved_ keeps matching the file and a failed write
    // is tried again by the next save.
    saved_ = std::move(next);
    return {};
  }

  WindowStateSettings settings_;
  std::shared_ptr<AppInner> inner_;
  std::filesystem::path file_;
  WindowStates saved_;  // as in the file
  WindowStates live_;   // as the windows were last seen
  guint timer_ = 0;
};

}  // namespace

// One bad entry rejects the whole text, and the error names the window label it belongs to.
Result<WindowStates> parse_window_states(std::string_view text) {
  const json doc = NEMBROSA_TRY(parse_json_strict(text));
  if (!doc.is_object()) return json_invalid_type(doc, "a map of window labels");
  WindowStates out;
  for (const auto& [label, value] : doc.items()) {
    auto state = from_json<SavedWindowState>(value);
    if (!state.ok()) return json_in_field(state.error(), label);
    out.emplace(label, *state);
  }
  return out;
}

std::string serialize_window_states(const WindowStates& states) {
  json doc = json::object();
  for (const auto& [label, s] : states) doc[label] = json(to_json(s));
  return doc.dump(2);
}

// Takes the flagged parts from current and the rest from previous. With 800x600 at 10,10 before,
// 1000x700 at 50,50 now and just the size flag, the result is 1000x700 at 10,10.
SavedWindowState merge_window_state(const SavedWindowState& previous,
                                    const SavedWindowState& current, std::uint32_t flags) {
  SavedWindowState out = previous;
  if (flags & kStateSize) {
    out.width = current.width;
    out.height = current.height;
  }
  if (flags & kStatePosition) {
    out.x = current.x;
    out.y = current.y;
  }
  if (flags & kStateMaximized) out.maximized = current.maximized;
  if (flags & kStateFullscreen) out.fullscreen = current.fullscreen;
  if (flags & kStateDecorations) out.decorated = current.decorated;
  return out;
}

Result<WindowStates> load_window_states(const std::filesystem::path& file) {
  gchar* data = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file.c_str(), &data, &length, &error)) {
    // A file that does not exist is the normal case on a first start and counts as an empty set of
    // windows.
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_clear_error(&error);
      return WindowStates{};
    }
    return Error(gerror_text(error)).context(fmt::format("could not read {}", file.string()));
  }
  // Copied so the GLib buffer can be freed before parsing, which may return an error.
  const std::string text(data, length);
  g_free(data);
  return parse_window_states(text).context(fmt::format("{} is not a window-state file", file.string()));
}

Status store_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The error code is tested instead of the return value, which is also false when the folder
  // already exists.
  if (ec) return Error::from_errno(ec.value()).context(fmt::format("could not create {}", file.parent_path().string()));
  const std::string text = serialize_window_states(states);
  GError* error = nullptr;
  // The consistent mode writes a temporary file and renames it over the target, so an interrupted
  // write leaves the old content or the new, not a mixture.
  if (!g_file_set_contents_full(file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    return Error(gerror_text(error)).context(fmt::format("could not write {}", file.string()));
  }
  return {};
}

std::unique_ptr<Plugin> window_state_plugin(WindowStateSettings settings) {
  return std::make_unique<WindowStatePlugin>(std::move(settings));
}

}  // namespace nembrosa::shell
