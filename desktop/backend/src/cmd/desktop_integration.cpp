/*
 * Answers the page's desktop-integration calls: each command hands its parsed arguments to the
 * code that does the work and turns the outcome into one reply. Work that yields a Status goes
 * through answer, which replies null on success and the error otherwise. The indicator runtime and
 * the keep-awake state are looked up with try_state on each call, and when one is absent the page
 * gets null rather than an error. Typing replies later, from a callback, after its command has
 * returned.
 */
#include "cmd/desktop_integration.hpp"

#include "core/logging.hpp"
#include "desktop_integration/agent_skill.hpp"
#include "desktop_integration/last_dictation.hpp"
#include "desktop_integration/typing.hpp"
#include "shell/runtime.hpp"

namespace nembrosa::cmd {

namespace {

constexpr std::string_view kIndicatorTarget = "nembrosa_daverizezi::dictation_indicator";

// The early return keeps the reply single: a failed Status is rejected and must not reach the
// resolve below.
void answer(const shell::Invoke& invoke, Status s) {
  if (!s.ok()) return invoke.resolver.reject_error(s.error());
  invoke.resolver.resolve(nullptr);
}

}  // namespace

void show_dictation_indicator(shell::Invoke invoke, ShowIndicatorArgs args) {
  // The qualifier is needed: inside cmd, the command of the same name hides the outer function
  // from ordinary lookup.
  answer(invoke, nembrosa::show_dictation_indicator(invoke.handle(), std::move(args.state)));
}

void hide_dictation_indicator(shell::Invoke invoke, HideIndicatorArgs args) {
  answer(invoke, nembrosa::hide_dictation_indicator(invoke.handle(), args.session_id));
}

void dictation_indicator_ready(shell::Invoke invoke) {
  // The URL serves the log line only: "none" means no window has this label, "unknown (...)" that
  // the window exists but its URL could not be read. The page gets null in each case.
  std::string url = "none";
  if (auto w = invoke.handle().get_window(invoke.window_label)) {
    auto u = w->url();
    url = u.ok() ? *u : fmt::format("unknown ({})", u.error().short_form());
  }
  log::info(kIndicatorTarget, "Dictation indicator webview ready: label={}, url={}", invoke.window_label, url);
  invoke.resolver.resolve(nullptr);
}

void get_dictation_indicator_state(shell::Invoke invoke) {
  auto rt = invoke.handle().try_state<DictationIndicatorRuntime>();
  if (!rt) return invoke.resolver.resolve(nullptr);
  std::optional<DictationIndicatorPayload> payload;
  {
    // The payload is copied under the lock, so building the JSON and replying happen without
    // holding the mutex.
    std::lock_guard lock(rt->mutex);
    payload = rt->payload;
  }
  if (!payload) return invoke.resolver.resolve(nullptr);
  invoke.resolver.resolve_ordered(to_json(*payload));
}

void set_dictation_indicator_enabled(shell::Invoke invoke, EnabledArgs args) {
  answer(invoke, nembrosa::set_dictation_indicator_enabled(invoke.handle(), args.enabled));
}

void get_dictation_indicator_enabled(shell::Invoke invoke) {
  invoke.resolver.resolve(is_dictation_indicator_enabled(invoke.handle()));
}

void set_tray(shell::Invoke invoke, SetTrayArgs args) {
  answer(invoke, nembrosa::set_tray(invoke.handle(), args.enabled, args.labels));
}

void keepawake_start(shell::Invoke invoke, KeepAwakeStartArgs args) {
  // Without a managed KeepAwake the request is dropped, and the page still gets null.
  if (auto k = invoke.handle().try_state<KeepAwake>()) k->start_tag(args.tag, args.flags);
  invoke.resolver.resolve(nullptr);
}

void keepawake_stop(shell::Invoke invoke, KeepAwakeStopArgs args) {
  if (auto k = invoke.handle().try_state<KeepAwake>()) k->stop_tag(args.tag);
  invoke.resolver.resolve(nullptr);
}

void type_text(shell::Invoke invoke, TypeTextArgs args) {
  auto text = check_typing_request(args.text, LastDictationFinished::instance(),
                                   LastDictationFinished::Clock::now());
  if (!text.ok()) return invoke.resolver.reject_error(text.error());
  // An empty text after the check is a success with nothing to type, so no typing is queued.
  if (text->empty()) return invoke.resolver.resolve(nullptr);
  // The reply waits for the typing, which runs on its own thread.
  queue_typing(std::move(text).value(), [resolver = invoke.resolver](Status s) {
    if (!s.ok()) return resolver.reject_error(s.error());
    resolver.resolve(nullptr);
  });
}

// Nothing on this system asks for, grants or opens these permissions.
void get_permission_status(shell::Invoke invoke) { invoke.resolver.resolve("not_applicable"); }
void request_permission(shell::Invoke invoke) { invoke.resolver.resolve("not_applicable"); }
void open_permission_settings(shell::Invoke invoke) { invoke.resolver.resolve(nullptr); }

void get_agent_paths(shell::Invoke invoke) { invoke.resolver.resolve_ordered(agent_paths()); }

// Replies with the path the install returned. An unresolved home folder rejects before the install
// is tried.
void install_agent_skill(shell::Invoke invoke, InstallSkillArgs args) {
  auto home = home_folder();
  if (!home.ok()) return invoke.resolver.reject_error(std::move(home).error().context("resolve the home directory"));
  auto file = nembrosa::install_agent_skill(*home, args.target, args.contents);
  if (!file.ok()) return invoke.resolver.reject_error(file.error());
  invoke.resolver.resolve(file->string());
}

}  // namespace nembrosa::cmd
