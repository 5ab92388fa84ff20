/*
 * Builds GTK windows that each hold one WebKit view, and carries out operations on them by label.
 * create_window registers a WindowImpl in the app's window map, which owns it from then on; the
 * signal handlers react to loads, navigation, focus, moves and closing. A Window handle keeps the
 * app and a label, so its calls look the window up again and report an error once it is gone.
 * Changes go through post, which runs them on the main thread; reads refuse to run elsewhere.
 * Destroying the GTK window removes the map entry, and the last removal asks the app to exit.
 */
#include "window.hpp"

#include "core/logging.hpp"
#include "app_inner.hpp"
#include "channel_gate.hpp"
#include "drag_drop.hpp"
#include "rendering.hpp"
#include "runtime.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::window";

// Schemes an outside link may be opened with, by the desktop's own handler.
bool opens_outside(std::string_view uri) {
  // An address with another scheme, file: for example, is not handed to the desktop;
  // on_decide_policy just drops it.
  return uri.starts_with("https://") || uri.starts_with("http://") ||
         uri.starts_with("mailto:") || uri.starts_with("tel:");
}

// Returning TRUE tells WebKit that the decision was made here. With a guard that refuses outside
// pages, a clicked https link is ignored in the view, so the window stays on its page, and is then
// opened by the desktop's handler.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // New windows are never opened; the program's guard (which logs its own
  // refusals) decides the rest.
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // False for a new window even when a guard is set, because the guard is not asked then and so
  // logs nothing; the refusal is logged below instead.
  const bool guarded = !new_window && w->navigation_guard;
  // With NEMBROSA_DEV_UI defined, pages of page_origin pass before the guard is asked, and other
  // addresses still go to it. Without a guard, page_origin alone is the limit.
  bool allowed = false;
#ifdef NEMBROSA_DEV_UI
  // The program's guard knows the embedded pages only; these come from the development server.
  allowed = !new_window && is_page_of(w->page_origin, uri);
#endif
  if (!allowed)
    allowed = !new_window &&
              (guarded ? w->navigation_guard(w->label, uri) : is_page_of(w->page_origin, uri));
  if (allowed) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The user gesture is required below because a script on the page could otherwise start programs
  // on the desktop by navigating on its own.
  webkit_policy_decision_ignore(decision);
  // A link the user followed opens outside, with the desktop's handler.
  if (opens_outside(uri) && webkit_navigation_action_is_user_gesture(action)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      log::warn(kTarget, "could not open {} outside: {}", uri, error ? error->message : "?");
      g_clear_error(&error);
    }
  } else if (!guarded) {
    log::warn(kTarget, "window {} refused navigation to {}", w->label, uri);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // Redirects and commits are passed over, so callbacks hear of the start and the finish.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  // The page that listened for the close is gone.
  if (event == WEBKIT_LOAD_STARTED) w->close_listeners.clear();
  const char* uri = webkit_web_view_get_uri(view);
  const std::string u = uri ? uri : "";
  const PageLoad kind = event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished;
  // The loop runs on a copy because a callback may register another through on_page_load, which
  // would invalidate the iterators, or close the window, which destroys w. A callback added
  // meanwhile is first called at the next load event.
  auto callbacks = w->load_callbacks;
  for (auto& cb : callbacks) cb(kind, u);
}

// What the window's signal handlers carry: a label to look up in place of a WindowImpl pointer, so
// a handler can find that the window is gone. The weak pointer keeps these connections from
// holding the app alive. Connections do not share one; free_destroy_data releases it.
struct DestroyData {
  std::weak_ptr<AppInner> app;
  std::string label;
};

void on_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  auto app = d->app.lock();
  if (!app) return;
  // Observers hear of the closing before the entry is erased, so the label still names a
  // registered window for them.
  app->notify_window(&WindowObserver::closing, d->label);
  bool last = false;
  {
    // The inner block releases the mutex before request_exit, which may lead to code that takes it
    // again.
    std::lock_guard lock(app->windows_mutex);
    app->windows.erase(d->label);
    last = app->windows.empty();
  }
  // Without windows there is nothing left to show: ask to exit, which the
  // program may keep from happening.
  if (last) app->request_exit(std::nullopt);
}

// GLib calls this when the connection's closure is dropped, whether or not the signal was ever
// emitted.
void free_destroy_data(gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); }

// Geometry and state changes, for the window observers.
gboolean on_window_changed(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  auto app = d->app.lock();
  if (!app) return FALSE;
  // A configure event brings the real geometry, so the position remembered by set_position gives
  // way to it. This comes before the notification so that an observer calling position() reads the
  // real place.
  if (event->type == GDK_CONFIGURE) {
    if (WindowImpl* w = app->window(d->label)) w->pending_move.reset();
  }
  app->notify_window(&WindowObserver::changed, d->label);
  return FALSE;  // GTK's own handling goes on
}

// An equal minimum and maximum pin the size: 300 by 80 leaves the window manager no other choice.
// To change it later the hints have to be set again, as set_size does.
void set_fixed_size(GtkWidget* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// A dead web process can no longer answer a close request. If its listeners stayed registered,
// on_delete would keep the window open for a page that cannot reply.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<WindowImpl*>(data)->close_listeners.clear();
}

// The window manager asks to close: a page that listens decides, any other
// window closes at once.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  auto app = d->app.lock();
  if (!app) return FALSE;
  WindowImpl* w = app->window(d->label);
  // FALSE lets GTK go on to destroy the window, which runs on_destroy. TRUE, below, keeps it open
  // until the page acts on the event.
  if (w == nullptr || w->close_listeners.empty()) return FALSE;
  app->deliver_to_page(*w, kCloseRequestedEvent, "null");
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  auto app = d->app.lock();
  if (!app) return FALSE;
  if (WindowImpl* w = app->window(d->label)) app->deliver_to_page(*w, kFocusEvent, "null");
  return FALSE;  // GTK still moves the focus
}

// The page (or an automation session) asked to close its window.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // Destroying does not emit delete-event, so the page is not asked again. on_destroy runs inside
  // this call and frees w, which must not be touched afterwards.
  gtk_widget_destroy(w->window);
}

}  // namespace

// The checks come before any GTK object is made, so a refusal leaves nothing to undo; past them no
// step returns an error. The order that follows matters: the window is built, then registered
// under its label, and after that its page is loaded and the observers are told.
Result<Window> App::create_window(const WindowOptions& o) const {
  if (!on_main_thread()) return Error("windows can only be created on the main thread");
  if (inner_->headless) return Error("this run has no display: it opens no windows");
  if (o.label.empty()) return Error("a window needs a label");
  // The label is the key of the window map. With a duplicate, emplace would keep the old entry and
  // discard the new WindowImpl while its signal handlers still pointed at it.
  if (get_window(o.label)) return Error(fmt::format("a window labelled {} already exists", o.label));
  AppInner& app = *inner_;

  auto impl = std::make_unique<WindowImpl>();
  impl->label = o.label;
  impl->navigation_guard = app.navigation_guard;
  impl->page_origin = app.page_origin;
  // The view's handlers get this raw pointer. Moving the unique_ptr into the map does not move the
  // object, so it holds until on_destroy erases the entry.
  WindowImpl* w = impl.get();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  if (!o.resizable) {
    set_fixed_size(window, o.width, o.height);
    // Remembered so that set_size knows it must replace the hints as well.
    impl->fixed_size = true;
  } else if (o.min_size) {
    GdkGeometry hints{};
    hints.min_width = o.min_size->first;
    hints.min_height = o.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (o.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), o.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), o.skip_taskbar);
  if (o.all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  if (!o.focusable) {
    // Two hints are needed: the first asks the window manager not to give the window keyboard
    // focus, the second not to do so when it is first shown.
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  }
  if (const auto& icon = app.context.default_icon) {
    // The pixbuf borrows the icon's bytes without copying them, so they must stay in place in the
    // app's context while it is in use. A row is width * 4 bytes, one each for red, green, blue
    // and alpha: 32 pixels take 128 bytes.
    GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(
        icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), borrowed);
    g_object_unref(borrowed);
  }
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    // The visual has to be chosen before the window is realised. Where the screen offers none with
    // alpha, the window keeps its default visual and cannot be seen through.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string script = page_api_script(app, o.label);
  const std::string allow = page_api_pattern(app.page_origin);
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // The script goes to the top frame alone, so frames embedded in a page do not get it, and to
  // addresses that match the app's origin. It is injected at document start so that it is there
  // before the page's own scripts run.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);

  // Every window's page runs in one web process: each process of its own costs
  // about 100 MB, and the small windows (the indicator, the meeting prompt) are
  // ours and the same origin's as the main one. Each view keeps its own user
  // content, so each page still gets its own label and key.
  WebKitWebView* related = nullptr;
  {
    std::lock_guard lock(app.windows_mutex);
    // The main window's view is preferred; without one, the first in the map serves. The first
    // window of all finds none and starts from the app's web context.
    if (auto it = app.windows.find("main"); it != app.windows.end()) {
      related = it->second->view;
    } else if (!app.windows.empty()) {
      related = app.windows.begin()->second->view;
    }
  }
  // Given at construction: set on a view already made, the policy left its page unloaded.
  WebKitSettings* settings = webkit_settings_new();
  // Worked out once, at the first window, so later windows use the same answer and the log line
  // appears once.
  static const bool software_only = [] {
    const bool yes = software_rendering_only(process_env());
    if (yes) log::info(kTarget, "no GPU here: the windows draw without accelerated compositing");
    return yes;
  }();
  if (software_only)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A related view takes its web context from the view it is related to, which is why web-context
  // is given only in the other branch.
  auto* view = WEBKIT_WEB_VIEW(
      related != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm,
                         "settings", settings, "is-controlled-by-automation",
                         app.automation ? TRUE : FALSE, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "user-content-manager",
                         ucm, "settings", settings, "is-controlled-by-automation",
                         app.automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the content manager, and likewise to the settings released
  // below.
  g_object_unref(ucm);
  g_object_set_data_full(G_OBJECT(view), "nembrosa-label", g_strdup(o.label.c_str()), g_free);
  webkit_settings_set_enable_developer_extras(settings, app.automation ? TRUE : FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              app.automation ? TRUE : FALSE);
  g_object_unref(settings);
  if (o.transparent) {
    // Zero alpha is needed on the view as well; its default background would otherwise cover the
    // transparent window.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy),
                        new DestroyData{inner_, o.label}, free_destroy_data, GConnectFlags{});

  impl->window = window;
  impl->view = view;
  // This needs the window and view fields filled in, and has to come before the move below, which
  // leaves impl empty.
  accept_file_drops(inner_, *impl);
  {
    std::lock_guard lock(app.windows_mutex);
    app.windows.emplace(o.label, std::move(impl));
  }

  // One leading slash is dropped, so "/a.html" and "a.html" both load the origin followed by
  // "/a.html". An empty page loads the origin's root.
  const std::string uri =
      app.page_origin + "/" + (o.page.starts_with("/") ? o.page.substr(1) : o.page);
  webkit_web_view_load_uri(view, uri.c_str());
  // Showing a window does not show its children, so the view is shown by itself, even when the
  // window stays hidden for now.
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), new DestroyData{inner_, o.label},
                        free_destroy_data, GConnectFlags{});
  g_signal_connect_data(window, "focus-in-event", G_CALLBACK(on_focus_in), new DestroyData{inner_, o.label},
                        free_destroy_data, GConnectFlags{});
  // Moves and resizes arrive as the first signal, minimising and maximising as the second;
  // observers get the same notice for both.
  for (const char* signal : {"configure-event", "window-state-event"}) {
    g_signal_connect_data(window, signal, G_CALLBACK(on_window_changed),
                          new DestroyData{inner_, o.label}, free_destroy_data, GConnectFlags{});
  }
  // Before the first show, so restored geometry applies to the first frame.
  app.notify_window(&WindowObserver::created, o.label);
  if (o.visible) gtk_widget_show(window);
  // This does nothing for a window already shown. A hidden one gets its GDK window here, without
  // which set_ignore_cursor_events would fail before the first show.
  gtk_widget_realize(window);
  log::debug(kTarget, "window {} created ({})", o.label, uri);
  return Window(inner_, o.label);
}

// On the main thread the operation runs at once and its own status is returned. From another
// thread, success means only that it was queued: a later failure goes to the log, and if the
// window closes in between, the operation is dropped.
Status Window::post(std::function<Status(WindowImpl&)> op) const {
  auto app = app_;
  if (!app->window(label_)) return Error(fmt::format("window {} does not exist", label_));
  if (on_main_thread()) {
    WindowImpl* w = app->window(label_);
    return op(*w);
  }
  // The label is copied, and this is not captured, because the Window handle may be gone by the
  // time the task runs. The window is looked up again for the same reason.
  post_to_main([app, label = label_, op = std::move(op)] {
    if (WindowImpl* w = app->window(label)) {
      if (auto s = op(*w); !s.ok()) log::warn(kTarget, "window {}: {}", label, s.error().chain_text());
    }
  });
  return {};
}

Status Window::show() const {
  return post([](WindowImpl& w) {
    gtk_widget_show(w.window);
    return Status{};
  });
}
Status Window::hide() const {
  return post([app = app_](WindowImpl& w) {
    gtk_widget_hide(w.window);
    // Without a compositor the X server fills the uncovered area with the
    // windows' plain background, and the web views below do not paint it again.
    std::lock_guard lock(app->windows_mutex);
    // The window just hidden and others not on screen have nothing to repaint.
    for (const auto& [label, other] : app->windows) {
      if (other.get() != &w && gtk_widget_get_visible(other->window)) gtk_widget_queue_draw(other->window);
    }
    return Status{};
  });
}
// Closes without asking the page, unlike a close from the window manager, which passes through
// on_delete. The WindowImpl is freed during the destroy call.
Status Window::close() const {
  return post([](WindowImpl& w) {
    gtk_widget_destroy(w.window);
    return Status{};
  });
}
Status Window::unminimize() const {
  return post([](WindowImpl& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return Status{};
  });
}
Status Window::set_focus() const {
  return post([](WindowImpl& w) {
    // Presenting also shows a hidden window and restores a minimised one, besides raising it.
    gtk_window_present(GTK_WINDOW(w.window));
    return Status{};
  });
}
Status Window::set_size(int width, int height) const {
  return post([width, height](WindowImpl& w) {
    // The hints must change before the resize: a window pinned at 300 by 80 and asked for 300 by
    // 200 would otherwise be held at 80 high.
    if (w.fixed_size) set_fixed_size(w.window, width, height);
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
    return Status{};
  });
}
Status Window::set_position(int x, int y) const {
  return post([x, y](WindowImpl& w) {
    // The window manager carries out a move later, so the wanted place is kept for position()
    // until a configure event arrives.
    w.pending_move = std::pair{x, y};
    gtk_window_move(GTK_WINDOW(w.window), x, y);
    return Status{};
  });
}
Status Window::set_ignore_cursor_events(bool ignore) const {
  return post([ignore](WindowImpl& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (gdk == nullptr) return Status(Error("the window is not realised yet"));
    if (ignore) {
      // An empty input region lets pointer events pass through to what is below.
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      // A null region removes the shape, so the whole window takes pointer input again.
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    return Status{};
  });
}
// Past events are not replayed: the callback hears load events from the moment it is added, and it
// stays for the window's life.
Status Window::on_page_load(std::function<void(PageLoad, const std::string&)> callback) const {
  return post([cb = std::move(callback)](WindowImpl& w) {
    w.load_callbacks.push_back(cb);
    return Status{};
  });
}
Status Window::evaluate_script(std::string script) const {
  return post([script = std::move(script)](WindowImpl& w) {
    // No completion callback is given, so the script's result and its errors do not come back; the
    // status says nothing about them. The length of -1 makes WebKit read up to the first NUL.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return Status{};
  });
}

// A read has to return its value at once, so it cannot be queued as post does, and off the main
// thread it is an error. The answer is GTK's own flag: a minimised or covered window still counts
// as visible.
Result<bool> Window::is_visible() const {
  if (!on_main_thread()) return Error("window state is read on the main thread");
  WindowImpl* w = app_->window(label_);
  if (!w) return Error(fmt::format("window {} does not exist", label_));
  return gtk_widget_get_visible(w->window) != FALSE;
}
Result<std::pair<int, int>> Window::inner_size() const {
  if (!on_main_thread()) return Error("window state is read on the main thread");
  WindowImpl* w = app_->window(label_);
  if (!w) return Error(fmt::format("window {} does not exist", label_));
  int width = 0, height = 0;
  // Sizes are in application pixels without the window manager's frame: 800 by 600 at a scale of 2
  // covers 1600 by 1200 device pixels.
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return std::pair{width, height};
}
Result<std::pair<int, int>> Window::position() const {
  if (!on_main_thread()) return Error("window state is read on the main thread");
  WindowImpl* w = app_->window(label_);
  if (!w) return Error(fmt::format("window {} does not exist", label_));
  // Until a configure event clears it, the requested place is the answer, as GTK may still report
  // the old one: set_position(100, 50) followed at once by position() gives {100, 50}.
  if (w->pending_move) return *w->pending_move;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  return std::pair{x, y};
}
Result<double> Window::scale_factor() const {
  if (!on_main_thread()) return Error("window state is read on the main thread");
  WindowImpl* w = app_->window(label_);
  if (!w) return Error(fmt::format("window {} does not exist", label_));
  // GTK 3 reports whole factors, so the double holds values such as 1.0 or 2.0.
  return static_cast<double>(gtk_widget_get_scale_factor(w->window));
}

Result<std::string> Window::title() const {
  if (!on_main_thread()) return Error("window state is read on the main thread");
  WindowImpl* w = app_->window(label_);
  if (!w) return Error(fmt::format("window {} does not exist", label_));
  const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(t ? t : "");
}
Result<std::string> Window::url() const {
  if (!on_main_thread()) return Error("window state is read on the main thread");
  WindowImpl* w = app_->window(label_);
  if (!w) return Error(fmt::format("window {} does not exist", label_));
  // The address is null until a load has set one; that reads as an empty string.
  const char* u = webkit_web_view_get_uri(w->view);
  return std::string(u ? u : "");
}

namespace {
// Positions are relative to the whole desktop, so a monitor to the right of one 1920 wide can
// start at x = 1920.
Monitor describe(GdkMonitor* m) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  return Monitor{r.x, r.y, r.width, r.height, static_cast<double>(gdk_monitor_get_scale_factor(m))};
}
}  // namespace

// The window starts hidden so the caller can place it before showing it. It takes no keyboard
// focus, but pointer events still land on it until set_ignore_cursor_events(true).
WindowOptions overlay_window_options(std::string label, std::string page, int width, int height) {
  WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  o.width = width;
  o.height = height;
  o.resizable = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.all_workspaces = true;
  o.skip_taskbar = true;
  o.focusable = false;
  o.visible = false;
  return o;
}

std::optional<Monitor> monitor_at_point(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  // For a point outside the monitors GDK picks a nearby one, so a result does not prove that the
  // point lies inside it.
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  if (!m) return std::nullopt;
  return describe(m);
}

std::optional<std::pair<int, int>> cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  // A display may have no seat, and a seat no pointer; both cases give nullopt.
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::pair{x, y};
}

std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // Some desktops name no primary monitor; the first one listed then stands in.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return describe(m);
}

}  // namespace nembrosa::shell
