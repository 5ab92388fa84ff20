/*
 * Assembles the desktop shell, runs its event loop, and carries calls, answers and events between
 * web pages and native code. AppBuilder collects the parts, build moves them into one shared
 * AppInner, and run posts the setup hook before entering a GTK loop, or a plain GLib loop when
 * headless. A page's call passes through route_invoke to a plugin or to the program's handler, and
 * is answered through a Resolver whose copies share one answered flag. Events and channel messages
 * travel the other way, as JavaScript evaluated in a window's web view from tasks posted to the
 * main thread.
 */
#include <glib-unix.h>
#include <signal.h>

#include <array>
#include <cstdio>

#include "core/logging.hpp"
#include "app_inner.hpp"
#include "channel_gate.hpp"
#include "plugins.hpp"
#include "runtime.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell";

}  // namespace

// Exact, case-sensitive match against the names gathered by AppBuilder::page_events; with an empty
// list no event passes.
bool AppInner::page_may_emit(std::string_view event) const {
  for (const auto& e : page_events)
    if (e == event) return true;
  return false;
}

// ---- Resolver --------------------------------------------------------------

std::string write_json(const nlohmann::json& value) {
  // Compact output on one line. The replace handler turns invalid UTF-8 into U+FFFD; the library's
  // default would throw, and this also runs inside a destructor.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The ordered overload keeps members in insertion order, where plain nlohmann::json sorts them by
// key.
std::string write_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Resolver::Resolver(Finish finish, FinishBytes finish_bytes) : shared_(std::make_shared<Shared>()) {
  shared_->finish = std::move(finish);
  shared_->finish_bytes = std::move(finish_bytes);
}

// Runs when the last copy of a Resolver goes away. If none of them answered, the call is rejected
// here, so the page's promise does not stay pending. The check on finish comes first because the
// callback may be empty.
Resolver::Shared::~Shared() {
  if (finish && !answered.exchange(true)) finish(false, write_json(nlohmann::json("the command ended without an answer")));
}

// exchange returns the previous value, so of several answers, even from different threads, the
// first one wins and later ones are dropped silently. The other resolve and reject forms use the
// same gate.
void Resolver::resolve(nlohmann::json result) const {
  if (!shared_ || shared_->answered.exchange(true)) return;
  shared_->finish(true, write_json(result));
}

void Resolver::reject(nlohmann::json value) const {
  if (!shared_ || shared_->answered.exchange(true)) return;
  shared_->finish(false, write_json(value));
}

void Resolver::resolve_ordered(const nlohmann::ordered_json& result) const {
  if (!shared_ || shared_->answered.exchange(true)) return;
  shared_->finish(true, write_json(result));
}

void Resolver::reject_ordered(const nlohmann::ordered_json& value) const {
  if (!shared_ || shared_->answered.exchange(true)) return;
  shared_->finish(false, write_json(value));
}

// Takes text that is already JSON and passes it on unparsed; the caller answers for its being well
// formed.
void Resolver::resolve_json_text(std::string json_text) const {
  if (!shared_ || shared_->answered.exchange(true)) return;
  shared_->finish(true, std::move(json_text));
}

void Resolver::resolve_bytes(std::string bytes) const {
  if (!shared_ || shared_->answered.exchange(true)) return;
  // With a byte callback the data goes out raw. Without one it becomes a JSON array of numbers.
  if (shared_->finish_bytes) return shared_->finish_bytes(std::move(bytes));
  nlohmann::json list = nlohmann::json::array();
  // The unsigned type matters: byte 0xFF must be listed as 255, not -1, so "A\xFF" gives [65,255].
  for (unsigned char c : bytes) list.push_back(c);
  shared_->finish(true, write_json(list));
}

// Sends the error's full form, whereas an access refusal in route_invoke sends the short form.
void Resolver::reject_error(const Error& error) const { reject(error.full_form()); }

bool Resolver::answered() const { return shared_ && shared_->answered.load(); }

App Invoke::handle() const { return App(app); }

// Default for plugins with nothing to prepare: success, so build carries on with the next one.
Status Plugin::initialize(App&) { return {}; }

// ---- Channel ---------------------------------------------------------------

Result<Channel> Channel::from_arg(const Invoke& invoke, const nlohmann::json& arg) {
  // A page passes a channel as a string: this prefix followed by a decimal id, so "__CHANNEL__:42"
  // yields id 42. Anything else is refused, including a sign, a space or a missing number.
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!arg.is_string() || !arg.get_ref<const std::string&>().starts_with(kPrefix)) {
    return Error("expected a channel");
  }
  const std::string digits = arg.get<std::string>().substr(kPrefix.size());
  std::uint64_t id = 0;
  for (char c : digits) {
    // The bound is tested before multiplying, so id * 10 + 9 cannot wrap. The limit is
    // 1844674407370955160, which makes 18446744073709551609 the largest id accepted.
    if (c < '0' || c > '9' || id > (UINT64_MAX - 9) / 10) return Error("expected a channel");
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (digits.empty()) return Error("expected a channel");
  Channel ch;
  ch.shared_ = std::make_shared<Shared>();
  // The channel is tied to the window that made the call; its messages go to that window alone.
  ch.shared_->app = invoke.app;
  ch.shared_->window_label = invoke.window_label;
  ch.shared_->id = id;
  return ch;
}

void Channel::post(nlohmann::json body) const {
  // The index is taken at the time of the call, not inside the posted task, so it records the
  // order in which messages were sent.
  const std::uint64_t index = shared_->next_index++;
  auto app = shared_->app;
  const std::string script = fmt::format(
      "window.__NEMBROSA__&&window.__NEMBROSA__.__channel({},{},{})", shared_->id, index,
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  post_to_main([app, label = shared_->window_label, script] {
    // The window is looked up by label when the task runs, since it may have closed after the
    // message was posted. The message is then dropped, though its index stays used.
    if (WindowImpl* w = app->window(label)) {
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  });
}

void Channel::send(const nlohmann::json& message) const { post({{"message", message}}); }

// The end mark goes through post like any message and takes the next index, so it is numbered
// after everything sent before it.
void Channel::close() const { post({{"end", true}}); }

// ---- App -------------------------------------------------------------------

StateRegistry& App::state() const { return *inner_->state; }
const AppContext& App::context() const { return inner_->context; }
const AppPaths& App::paths() const { return inner_->paths; }
const std::vector<std::string>& App::args() const { return inner_->args; }
bool App::automation() const { return inner_->automation; }

std::optional<Window> App::get_window(std::string_view label) const {
  // The lock covers the lookup alone. The returned Window holds a label, not a pointer, so the
  // window may be gone by the time the handle is used.
  std::lock_guard lock(inner_->windows_mutex);
  if (inner_->windows.find(label) == inner_->windows.end()) return std::nullopt;
  return Window(inner_, std::string(label));
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(inner_->windows_mutex);
  std::vector<std::string> out;
  for (const auto& [label, w] : inner_->windows) out.push_back(label);
  return out;
}

void App::emit(std::string_view event, const nlohmann::json& payload) const {
  emit_json_text(event, write_json(payload));
}

Status App::emit_to(std::string_view label, std::string_view event,
                    const nlohmann::json& payload) const {
  return emit_to_json_text(label, event, write_json(payload));
}

// Reaches every window that exists when the task runs, then the native listeners. The payload must
// be valid JSON text, because it is pasted into the page script unchanged.
void App::emit_json_text(std::string_view event, std::string payload) const {
  auto inner = inner_;
  post_to_main([inner, event = std::string(event), payload = std::move(payload)] {
    // Pointers are gathered under the lock and used after its release, so neither the scripts nor
    // the native listeners run with windows_mutex held.
    std::vector<WindowImpl*> targets;
    {
      std::lock_guard lock(inner->windows_mutex);
      for (auto& [label, w] : inner->windows) targets.push_back(w.get());
    }
    for (WindowImpl* w : targets) inner->deliver_to_page(*w, event, payload);
    inner->notify_native_text(event, payload);
  });
}

Status App::emit_to_json_text(std::string_view label, std::string_view event, std::string payload) const {
  // An unknown label is reported to the caller at once. A window that closes between this check
  // and the task is skipped quietly, after success was already returned. Native listeners are not
  // told of events sent to one window.
  if (!get_window(label)) return Error(fmt::format("no window labelled {}", label));
  auto inner = inner_;
  post_to_main([inner, label = std::string(label), event = std::string(event), payload = std::move(payload)] {
    if (WindowImpl* w = inner->window(label)) inner->deliver_to_page(*w, event, payload);
  });
  return {};
}

// Several listeners may share one event name; each gets its own id, which unlisten needs.
ListenerId App::listen(std::string event, NativeListener listener) const {
  const ListenerId id = inner_->next_listener++;
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

// An unknown id is ignored. A listener already copied by a running notify_native can still be
// called once after its removal.
void App::unlisten(ListenerId id) const {
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->listeners.erase(id);
}

// Passes an explicit code, so a run-event handler sees the request but cannot hold it back.
void App::exit(int code) const {
  auto inner = inner_;
  post_to_main([inner, code] { inner->request_exit(code); });
}

void App::observe_windows(WindowObserver observer) const {
  inner_->window_observers.push_back(std::move(observer));
}

// ---- AppInner --------------------------------------------------------------

WindowImpl* AppInner::window(std::string_view label) {
  std::lock_guard lock(windows_mutex);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Plugin* AppInner::plugin(std::string_view name) {
  for (auto& p : plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

void AppInner::deliver_to_page(WindowImpl& w, std::string_view event, const std::string& payload_json) {
  // A window without a web view has no page to receive the event.
  if (w.view == nullptr) return;
  // The payload goes in as written, so its member order survives.
  const std::string script = "window.__NEMBROSA__&&window.__NEMBROSA__.__deliver({\"event\":" +
                             write_json(nlohmann::json(event)) + ",\"payload\":" + payload_json +
                             ",\"windowLabel\":" + write_json(nlohmann::json(w.label)) + "})";
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void AppInner::notify_native_text(std::string_view event, const std::string& payload_json) {
  // Parsing is skipped unless some listener wants this event, so large payloads meant for pages
  // cost nothing extra here.
  bool wanted = false;
  {
    std::lock_guard lock(listeners_mutex);
    for (auto& [id, entry] : listeners) wanted = wanted || entry.first == event;
  }
  if (!wanted) return;
  // Parsing without exceptions gives a discarded value for malformed text; listeners then receive
  // null.
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  notify_native(event, payload.is_discarded() ? nlohmann::json(nullptr) : payload);
}

void AppInner::notify_native(std::string_view event, const nlohmann::json& payload) {
  // The callbacks are copied under the lock and called outside it, so a listener may itself call
  // listen or unlisten. One added during this round is first called for the next event.
  std::vector<NativeListener> matched;
  {
    std::lock_guard lock(listeners_mutex);
    for (auto& [id, entry] : listeners)
      if (entry.first == event) matched.push_back(entry.second);
  }
  for (auto& l : matched) l(payload);
}

// The member pointer picks which callback to run, so one loop serves each kind of window notice;
// observers that left that callback empty are passed over.
void AppInner::notify_window(std::function<void(const Window&)> WindowObserver::*member,
                             std::string_view label) {
  const Window handle(self.lock(), std::string(label));
  // A copy: an observer may add another.
  const auto observers = window_observers;
  for (const auto& o : observers)
    if (o.*member) (o.*member)(handle);
}

void AppInner::request_exit(std::optional<int> code) {
  // Once an exit is under way further requests do nothing, so the first exit code stands. The flag
  // is set after the handler has agreed, so a request that was held back leaves the way open for
  // another.
  if (exiting.load()) return;
  bool prevent = false;
  if (on_run_event) {
    App handle(self.lock());
    on_run_event(handle, RunEvent{RunEventKind::ExitRequested, code, &prevent});
  }
  // An explicit exit code always ends the loop; a request without one may be kept.
  if (prevent && !code) return;
  exiting = true;
  exit_code = code.value_or(0);
  // The quit call must match the loop that run entered.
  if (headless) {
    g_main_loop_quit(loop);
  } else {
    gtk_main_quit();
  }
}

// ---- Routing one invoke ----------------------------------------------------

void route_invoke(const std::shared_ptr<AppInner>& app, Invoke invoke) {
  const std::string& cmd = invoke.command;
  if (cmd.starts_with("plugin:")) {
    const auto bar = cmd.find('|');
    if (bar == std::string::npos) {
      invoke.resolver.reject(fmt::format("Command {} not found", cmd));
      return;
    }
    // "plugin:" is 7 characters long. For "plugin:__channel|fetch" the bar is at 16, so the name
    // is the 9 characters "__channel" and the command below is "fetch".
    const std::string plugin_name = cmd.substr(7, bar - 7);
    // Access is settled before the plugin is looked up, so a refused command gets the same ACL
    // text whether or not such a plugin exists. The window's label serves as the web view's label
    // too.
    auto scope = resolve_plugin_access(invoke.window_label, invoke.window_label,
                                       OriginKind::Local, cmd);
    if (!scope.ok()) {
      invoke.resolver.reject(scope.error().short_form());
      return;
    }
    Plugin* plugin = app->plugin(plugin_name);
    if (plugin == nullptr) {
      invoke.resolver.reject(fmt::format("Command {} not found", cmd));
      return;
    }
    // Copied out first, because cmd refers into invoke, which is moved away on the next line.
    const std::string sub = cmd.substr(bar + 1);
    plugin->handle(sub, std::move(invoke), *scope);
    return;
  }
  // The name and a resolver are copied before invoke is moved. Holding the resolver also keeps its
  // shared state alive, so an unhandled call is rejected as not found rather than as ended without
  // an answer.
  const std::string name = cmd;
  Resolver resolver = invoke.resolver;
  const bool handled = app->handler && app->handler(std::move(invoke));
  // Reached with false when there is no handler or it did not know the command. If the handler
  // returned false but had answered already, this reject has no effect.
  if (!handled) resolver.reject(fmt::format("Command {} not found", name));
}

// ---- Builder and loop ------------------------------------------------------

AppBuilder::AppBuilder() : state_(std::make_shared<StateRegistry>()) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::navigation_guard(NavigationGuard guard) {
  navigation_guard_ = std::move(guard);
  return *this;
}

// Repeated calls add to the list, whereas a second setup, invoke_handler or navigation_guard
// replaces the first.
AppBuilder& AppBuilder::page_events(std::span<const std::string_view> events) {
  page_events_.insert(page_events_.end(), events.begin(), events.end());
  return *this;
}

// Use before build, which moves the plugins out of the builder. The views refer to names supplied
// by the plugins.
std::vector<std::string_view> AppBuilder::plugin_names() const {
  std::vector<std::string_view> out;
  for (const auto& p : plugins_) out.push_back(p->name());
  return out;
}

// Build once per builder: the handler, hooks and plugins are moved out of it. The setup hook is
// stored here, not run.
Result<App> AppBuilder::build(AppContext context, std::vector<std::string> argv, ShellStart start) {
  mark_main_thread();
  auto inner = std::make_shared<AppInner>();
  inner->self = inner;
  inner->state = state_;
  // Must precede the next line, which moves context away.
  inner->paths = XdgAppPaths(std::string(context.identity.identifier));
  inner->context = std::move(context);
  // Shell flags are ours; the program never sees them among its arguments.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--automation") {
      inner->automation = true;
      continue;
    }
    inner->args.push_back(argv[i]);
  }
  inner->launch_key = make_launch_key();
  inner->headless = start == ShellStart::Headless;
  if (!inner->headless) {
    auto dev_server = dev_server_for_launch(process_env());
    if (!dev_server.ok()) return std::move(dev_server).error();
    inner->page_origin = dev_server->value_or(std::string(kAppOrigin));
  } else {
    inner->page_origin = std::string(kAppOrigin);
  }
  inner->handler = std::move(handler_);
  inner->navigation_guard = std::move(navigation_guard_);
  inner->page_events = std::move(page_events_);
  inner->setup = std::move(setup_);
  // The shell's core plugins come first, then the program's in its order.
  inner->plugins = core_plugins();
  for (auto& p : plugins_) inner->plugins.push_back(std::move(p));

  if (inner->headless) {
    inner->loop = g_main_loop_new(nullptr, FALSE);
  } else {
    // GTK is shown the program name alone, so it cannot consume or react to the program's own
    // arguments.
    int gtk_argc = 1;
    std::string prog = argv.empty() ? std::string("nembrosa-daverizezi") : argv[0];
    char* gtk_argv_storage[] = {prog.data(), nullptr};
    char** gtk_argv = gtk_argv_storage;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
      return Error("cannot open a display: GTK could not be initialised");
    }
  }
  g_set_prgname(std::string(inner->context.identity.identifier).c_str());
  g_set_application_name(std::string(inner->context.identity.product_name).c_str());

  if (!inner->headless) register_schemes(*inner);

  App app(inner);
  for (auto& p : inner->plugins) {
    // Plugins start in list order, core ones first. The first failure stops the build, and its
    // error names the plugin.
    if (auto s = p->initialize(app); !s.ok()) {
      return std::move(s).error().context(fmt::format("plugin {} failed to start", p->name()));
    }
  }
  return app;
}

int run(App& app, RunEventHandler on_run_event) {
  auto inner = app.inner();
  inner->on_run_event = std::move(on_run_event);
  // Setup is posted ahead of the loop, and Ready follows once it has succeeded. Ready and Exit
  // carry a null pointer in the field that lets ExitRequested be prevented, so a handler must
  // check the kind before writing through it.
  post_to_main([inner] {
    App handle(inner);
    if (inner->setup) {
      if (auto s = inner->setup(handle); !s.ok()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", s.error().full_form().c_str());
        std::fflush(stderr);
        // Ends the process at once, without destructors or atexit handlers, hence the explicit
        // flush before it.
        std::_Exit(1);
      }
    }
    if (inner->on_run_event) inner->on_run_event(handle, RunEvent{RunEventKind::Ready, {}, nullptr});
  });
  if (inner->headless) {
    g_main_loop_run(inner->loop);
  } else {
    gtk_main();
  }
  if (inner->on_run_event) {
    App handle(inner);
    inner->on_run_event(handle, RunEvent{RunEventKind::Exit, inner->exit_code, nullptr});
  }
  // A run without windows has nothing for the window observers to save or release.
  if (!inner->headless) {
    // Iterates over a copy, so a callback that registers another observer cannot invalidate the
    // loop.
    for (const auto& o : std::vector<WindowObserver>(inner->window_observers))
      if (o.loop_ended) o.loop_ended();
  }
  log::debug(kTarget, "event loop ended with code {}", inner->exit_code);
  return inner->exit_code;
}

namespace {

// One record per signal, passed to GLib as user data. The weak pointer keeps a registered signal
// from prolonging the app's life.
struct SignalExit {
  std::weak_ptr<AppInner> app;
  int code;
  int signal;
};

// GLib calls this from the main loop, not from the raw signal handler, so logging and taking locks
// are allowed.
gboolean on_termination_signal(gpointer data) {
  auto* exit = static_cast<SignalExit*>(data);
  if (auto inner = exit->app.lock()) {
    log::info(kTarget, "signal {} received: exiting", exit->signal);
    inner->request_exit(exit->code);
  }
  // Keeps the source installed, so a repeated signal also lands here and request_exit ignores it
  // while an exit is under way.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void exit_on_termination_signals(const App& app, int code) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // The sources live as long as the process; each owns its small record.
    g_unix_signal_add_full(G_PRIORITY_HIGH, sig, on_termination_signal,
                           new SignalExit{app.inner(), code, sig},
                           [](gpointer p) { delete static_cast<SignalExit*>(p); });
  }
}

}  // namespace nembrosa::shell
