// Inside the shell: the state behind the application handle. GTK and WebKit
// objects live here and are touched on the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app.hpp"

namespace nembrosa::shell {

struct WindowImpl {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::function<void(PageLoad, const std::string&)>> load_callbacks;
  NavigationGuard navigation_guard;  // empty: the shell's own pages only
  std::string page_origin;            // the application's, as AppInner::page_origin
  // Not resizable: held at its size by equal minimum and maximum hints (a
  // GTK window that is not resizable takes its page's natural size instead).
  bool fixed_size = false;
  // A move not yet confirmed by the window system; GTK reports the old place until then.
  std::optional<std::pair<int, int>> pending_move;
  // Listeners the current page holds for the close request; emptied whenever
  // a page starts loading or its process ends, so only a live page may keep
  // its window open.
  std::set<std::uint64_t> close_listeners;
};

struct AppInner {
  std::weak_ptr<AppInner> self;
  std::shared_ptr<StateRegistry> state;
  AppContext context;
  XdgAppPaths paths;
  std::vector<std::string> args;
  bool automation = false;
  std::string launch_key;
  // Where every window loads its pages from, and the one origin the command
  // channel and the asset scheme serve: the app scheme's, or in development
  // builds the development server's.
  std::string page_origin;
  std::string csp;
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler handler;
  NavigationGuard navigation_guard;
  // The events pages may send (AppBuilder::page_events).
  std::vector<std::string> page_events;
  SetupHook setup;
  WebKitWebContext* web_context = nullptr;
  // Headless runs turn this loop instead of GTK's.
  bool headless = false;
  GMainLoop* loop = nullptr;

  // The map is guarded for lookups from any thread; the GTK objects inside
  // are used on the main thread only.
  mutable std::mutex windows_mutex;
  std::map<std::string, std::unique_ptr<WindowImpl>, std::less<>> windows;

  mutable std::mutex listeners_mutex;
  std::map<ListenerId, std::pair<std::string, NativeListener>> listeners;
  std::atomic<ListenerId> next_listener{1};

  // Main thread only.
  std::vector<WindowObserver> window_observers;

  std::atomic<bool> exiting{false};
  int exit_code = 0;
  RunEventHandler on_run_event;

  // Main thread only.
  WindowImpl* window(std::string_view label);
  Plugin* plugin(std::string_view name);
  bool page_may_emit(std::string_view event) const;
  void deliver_to_page(WindowImpl& w, std::string_view event, const std::string& payload_json);
  void notify_native(std::string_view event, const nlohmann::json& payload);
  // Parses the payload only when a native listener waits for the event.
  void notify_native_text(std::string_view event, const std::string& payload_json);
  void request_exit(std::optional<int> code);
  // Tells the observers about one window (`member` picks created/changed/closing).
  void notify_window(std::function<void(const Window&)> WindowObserver::*member,
                     std::string_view label);
};

// Schemes and the page API (schemes.cpp).
void register_schemes(AppInner& app);
std::string page_api_script(const AppInner& app, std::string_view label);
// Handles one invoke that came through the command channel (app.cpp).
void route_invoke(const std::shared_ptr<AppInner>& app, Invoke invoke);

}  // namespace nembrosa::shell
