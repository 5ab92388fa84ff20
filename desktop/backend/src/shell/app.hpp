// The web-view application shell: the application handle, its builder,
// events and plugins (the invoke a command handler answers is in invoke.hpp).
// Only files in this folder touch GTK or WebKit; features use this API.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "common/error.hpp"
#include "acl.hpp"
#include "app_context.hpp"
#include "invoke.hpp"
#include "state.hpp"
#include "window.hpp"

namespace nembrosa::shell {

// Application commands: true when the command is known (the invoke is then
// answered by it), false to let the shell answer "Command {} not found".
using InvokeHandler = std::function<bool(Invoke)>;

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // for ExitRequested and Exit
  // ExitRequested only: set to keep running (an exit with a code is never prevented).
  bool* prevent_exit = nullptr;
};
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

using ListenerId = std::uint64_t;
using NativeListener = std::function<void(const nlohmann::json& payload)>;

// A plugin answers "plugin:NAME|CMD" calls that passed the permission check.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called in registration order while the application is built.
  virtual Status initialize(App& app);
  // `command` is the part after "|"; the scope of the call has been resolved.
  virtual void handle(std::string_view command, Invoke invoke, const CallScope& scope) = 0;
};

// What a plugin that follows windows hears, on the main thread, in the order
// the observers were added. Any member may be left empty.
struct WindowObserver {
  // The GTK window exists and is registered, before it is first shown.
  std::function<void(const Window&)> created;
  // Moved, resized, maximized, made full-screen or (un)decorated.
  std::function<void(const Window&)> changed;
  // About to be destroyed; it is unrealised already, so its geometry is
  // whatever `changed` last reported.
  std::function<void(const Window&)> closing;
  // The event loop has ended, after the program's exit event; windows still exist.
  std::function<void()> loop_ended;
};

// The application handle: cheap to copy, usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return state().manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return state().get<T>();
  }

  const AppContext& context() const;
  const AppPaths& paths() const;
  // The arguments after the program name, shell-only flags removed.
  const std::vector<std::string>& args() const;
  bool automation() const;

  // Windows, by label; creating one needs the main thread.
  Result<Window> create_window(const WindowOptions& options) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Events to every window (and the backend's own listeners) or to one label,
  // from any thread, delivered in the order emitted.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  Status emit_to(std::string_view label, std::string_view event,
                 const nlohmann::json& payload) const;
  // The same with a payload already written as JSON text (its member order kept).
  void emit_json_text(std::string_view event, std::string payload_json) const;
  Status emit_to_json_text(std::string_view label, std::string_view event,
                           std::string payload_json) const;
  ListenerId listen(std::string event, NativeListener listener) const;
  void unlisten(ListenerId id) const;

  // Ends the event loop with `code`, from any thread.
  void exit(int code) const;

  // Adds a window observer; main thread only (plugins add theirs in initialize).
  void observe_windows(WindowObserver observer) const;

  std::shared_ptr<AppInner> inner() const { return inner_; }

 private:
  StateRegistry& state() const;
  std::shared_ptr<AppInner> inner_;
};

using SetupHook = std::function<Status(App&)>;

// How the shell starts. A run that opens no window needs no display: it gets a
// plain GLib main loop, with no GTK, no web context and no schemes.
enum class ShellStart { Windows, Headless };

// Asked before each navigation of a window's top page or frame: true lets it
// load. Without one, a window only loads the shell's own app-scheme pages.
using NavigationGuard = std::function<bool(std::string_view label, std::string_view url)>;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& navigation_guard(NavigationGuard guard);
  // Events a page may send toward the backend and the other windows, added to
  // those named before; anything else from a page is refused, so no page can
  // forge a backend event.
  AppBuilder& page_events(std::span<const std::string_view> events);
  const StateRegistry& state() const { return *state_; }
  std::vector<std::string_view> plugin_names() const;

  // Builds the application: GTK, the web context and its schemes (none of
  // them when headless), the plugins in order. `argv` is the whole command line.
  Result<App> build(AppContext context, std::vector<std::string> argv,
                    ShellStart start = ShellStart::Windows);

 private:
  std::shared_ptr<StateRegistry> state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
  NavigationGuard navigation_guard_;
  std::vector<std::string> page_events_;
};

// Runs the event loop until exit and returns the exit code. The start-up hook
// runs first, at loop-ready; when it fails the process ends with
// "Failed to setup app: {}".
int run(App& app, RunEventHandler on_run_event);

// SIGTERM, SIGINT and SIGHUP (a session logging out, Ctrl-C in a terminal)
// become exit requests with `code`, taken on the main loop, so the exit steps
// run as for any other quit. Call once, before `run`.
void exit_on_termination_signals(const App& app, int code);

// Sent to a window's page when the window manager asks to close the window,
// if the page listens for it; the page then closes the window itself, or not.
// A page that does not listen (or failed to load) has its window closed at once.
inline constexpr std::string_view kCloseRequestedEvent = "nembrosa://close-requested";

// Sent to a window's page whenever the window gains the keyboard focus, so views can
// re-read state that may have changed while the user was elsewhere.
inline constexpr std::string_view kFocusEvent = "nembrosa://focus";

// Sent to a window's page only, for files dragged from the desktop onto that
// window: enter {"paths":[...]} once per drag, then leave (null) if it goes
// away without a drop, or drop {"paths":[...]} (no leave before it).
inline constexpr std::string_view kDragEnterEvent = "nembrosa://drag-enter";
inline constexpr std::string_view kDragLeaveEvent = "nembrosa://drag-leave";
inline constexpr std::string_view kDragDropEvent = "nembrosa://drag-drop";

}  // namespace nembrosa::shell
