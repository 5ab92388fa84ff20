// Windows with a web view showing one of our pages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace nembrosa::shell {

struct AppInner;

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // path with an optional query, under the app scheme
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool all_workspaces = false;
  // False: the window never takes the keyboard focus, not even when it is mapped.
  bool focusable = true;
};

struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels
  double scale_factor = 1.0;
};

enum class PageLoad { Started, Finished };

// A handle to a window by label; every call may come from any thread (work is
// posted to the main loop) and fails once the window is gone.
class Window {
 public:
  Window(std::shared_ptr<AppInner> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  Status show() const;
  Status hide() const;
  Status close() const;
  Status unminimize() const;
  Status set_focus() const;
  Status set_size(int width, int height) const;
  Status set_position(int x, int y) const;
  Status set_ignore_cursor_events(bool ignore) const;
  // Main thread only: read the window's current geometry and visibility.
  Result<bool> is_visible() const;
  Result<std::pair<int, int>> inner_size() const;
  Result<std::pair<int, int>> position() const;
  Result<double> scale_factor() const;
  Result<std::string> title() const;
  // The URL of the page the view shows (empty before the first load).
  Result<std::string> url() const;
  // Runs on the main thread for every page load of this window.
  Status on_page_load(std::function<void(PageLoad, const std::string& uri)> callback) const;
  // Runs page script (shell use: event delivery); results are not returned.
  Status evaluate_script(std::string script) const;

 private:
  Status post(std::function<Status(struct WindowImpl&)> op) const;
  std::shared_ptr<AppInner> app_;
  std::string label_;
};

// Monitors and the pointer, main thread only, all in the same logical pixels.
// A small fixed-size panel over other windows: transparent, no decorations, on
// every workspace, off the taskbar and never taking the keyboard focus; hidden.
WindowOptions overlay_window_options(std::string label, std::string page, int width, int height);

std::optional<Monitor> monitor_at_point(int x, int y);
std::optional<std::pair<int, int>> cursor_position();
std::optional<Monitor> primary_monitor();

}  // namespace nembrosa::shell
