/*
 * Runs a background thread that turns meeting detector states into an offer window, and starts and
 * stops that thread. States arrive over a channel in meeting_prompt_loop, which updates the fields
 * of MeetingPromptRuntime under its mutex and posts the resulting window work to the main loop.
 * The posted offer looks at `pending` again before showing, since dismissals and recordings can
 * change it meanwhile. To stop a detector, it is moved out of the runtime under the lock and
 * joined after the lock is released, because the loop needs the same mutex.
 */
#include "meetings/meeting_prompt.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "common/signal_stack.hpp"
#include "config/config_store.hpp"
#include "core/logging.hpp"
#include "shell/runtime.hpp"

namespace nembrosa {

namespace {

namespace md = meeting_detector;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "nembrosa_daverizezi::meeting_prompt";
constexpr std::string_view kNotInitialized = "meeting prompt runtime is not initialized";
// The loop looks at its own stop request at least this often.
constexpr auto kStateWait = 200ms;

// After a load the page stays hidden unless a prompt is waiting for it.
void on_page_load(const shell::App& app, shell::PageLoad kind) {
  // Only a finished load counts. With an offer pending the window is left alone; with none, or
  // with no runtime registered, it is hidden, after the lock is released.
  if (kind != shell::PageLoad::Finished) return;
  if (auto runtime = app.try_state<MeetingPromptRuntime>()) {
    std::lock_guard lock(runtime->mutex);
    if (runtime->pending) return;
  }
  hide_meeting_prompt_window(app);
}

Result<std::shared_ptr<MeetingPromptRuntime>> runtime_of(const shell::App& app) {
  auto runtime = app.try_state<MeetingPromptRuntime>();
  if (!runtime) return Error(std::string(kNotInitialized));
  return runtime;
}

// Moves the running detector (if any) out of the runtime; the lock is held.
void take_detector(MeetingPromptRuntime& runtime, std::optional<MeetingPromptDetector>& out) {
  // Uses emplace because move assignment is deleted. The moved-from thread is no longer joinable,
  // so the reset does not detach it. Callers join the result only after unlocking: the loop may be
  // waiting for this mutex and could then never finish.
  if (!runtime.detector) return;
  out.emplace(std::move(*runtime.detector));
  runtime.detector.reset();
}

nlohmann::json source_field(const std::optional<MeetingSource>& s) {
  return s ? nlohmann::json(std::string(md::source_name(*s))) : nlohmann::json(nullptr);
}

Status place_and_show(const shell::App& app, const shell::Window& window, MeetingSource source) {
  // Placed before it is shown, so it does not appear in one spot and jump to another. The first
  // failing step ends the sequence, so a placement error means no show and no event.
  NEMBROSA_TRY(position_meeting_prompt(app, window));
  NEMBROSA_TRY(show_meeting_prompt_window(window));
  return emit_meeting_prompt_state(app, source);
}

// Main thread: the offer the decision thread asked for, unless the state has
// moved on since (a dismissal, a recording, detection switched off).
void offer_prompt(const shell::App& app, MeetingSource source) {
  auto runtime = app.try_state<MeetingPromptRuntime>();
  if (!runtime) return;
  {
    std::lock_guard lock(runtime->mutex);
    // Compares the source, not just its presence: if this offer was for one source and `pending`
    // now holds another, nothing happens here and the newer Show's own post handles it.
    if (runtime->pending != source) return;
  }
  // The lambda gives NEMBROSA_TRY a Status to return into, as offer_prompt itself returns nothing.
  auto shown = [&]() -> Status {
    auto window = NEMBROSA_TRY(ensure_meeting_prompt_window(app));
    return place_and_show(app, window, source);
  }();
  if (!shown.ok()) log::error(kTarget, "could not show meeting prompt: {}", shown.error().short_form());
}

void meeting_prompt_loop(md::Receiver<md::StopSignal> own_stop, shell::App app) {
  auto [state_tx, state_rx] = md::make_channel<MeetingState>();
  auto [detector_stop_tx, detector_stop_rx] = md::make_channel<md::StopSignal>();
  auto detector = md::spawn_meeting_detector(
      md::MeetingDetectorConfig{std::move(state_tx), std::move(detector_stop_rx), 500ms, 400ms, 600ms, 5s});
  if (!detector.ok()) {
    log::error(kTarget, "could not start the meeting detector: {}", detector.error().short_form());
    return;
  }
  // Named after the detector started: a new thread takes its creator's name.
  pthread_setname_np(pthread_self(), "meeting-prompt");

  for (;;) {
    // Timeout here means the channel is open and empty; a signal or a close ends the loop. A stop
    // that arrives during the wait below is seen once that wait is over.
    if (own_stop.try_recv().status != md::RecvStatus::Timeout) break;
    auto received = state_rx.recv_until(std::chrono::steady_clock::now() + kStateWait);
    if (received.status == md::RecvStatus::Timeout) continue;
    if (received.status == md::RecvStatus::Closed) break;
    const MeetingState state = *received.value;
    log::write(log::Level::Debug, kTarget, std::source_location::current(), "meeting detector state changed",
               {{"recording", state.recording}, {"source", source_field(state.source)}});

    auto runtime = app.try_state<MeetingPromptRuntime>();
    if (!runtime) continue;
    PromptChange change;
    {
      std::lock_guard lock(runtime->mutex);
      change = apply_detector_state(*runtime, state);
    }
    // The window work goes to the main loop and is not waited for: the main
    // thread may be waiting for this thread to end.
    if (change.action == PromptAction::Hide) {
      shell::post_to_main([app] { hide_meeting_prompt_window(app); });
    } else if (change.action == PromptAction::Show && is_meeting_detection_enabled(app)) {
      log::write(log::Level::Debug, kTarget, std::source_location::current(), "showing meeting prompt",
                 {{"source", source_field(change.source)}});
      // apply_detector_state sets a source with every Show, so the dereference holds. The source
      // is copied into the task because the task can run after `change` is gone.
      shell::post_to_main([app, source = *change.source] { offer_prompt(app, source); });
    }
  }
  // The close asks the detector to end, so it must come before the join that waits for it.
  detector_stop_tx.close();
  detector->join();
}

}  // namespace

// Destroying a std::thread that is still joinable terminates the program, hence the detach.
// Moved-from and already joined objects skip it.
MeetingPromptDetector::~MeetingPromptDetector() {
  stop.close();
  // Only a detector nobody stopped gets here running (the process is ending).
  if (thread.joinable()) thread.detach();
}

// Call it without holding the runtime's mutex, and not from the prompt thread, which cannot join
// itself.
void MeetingPromptDetector::stop_and_join() {
  stop.close();
  if (thread.joinable()) thread.join();
}

Result<shell::Window> create_meeting_prompt_window(const shell::App& app) {
  // Not focusable: an offer must never take the keyboard from what the user types into.
  auto o = shell::overlay_window_options(std::string(kMeetingPromptLabel), "index.html?window=meeting-prompt",
                                         kMeetingPromptWidth, kMeetingPromptHeight);
  o.title = "Nembrosa Daverizezi";
  auto window = NEMBROSA_TRY(app.create_window(o));
  NEMBROSA_TRY(window.set_size(kMeetingPromptWidth, kMeetingPromptHeight));
  NEMBROSA_TRY(window.on_page_load(
      [app](shell::PageLoad kind, const std::string&) { on_page_load(app, kind); }));
  return window;
}

Result<shell::Window> ensure_meeting_prompt_window(const shell::App& app) {
  if (auto w = app.get_window(kMeetingPromptLabel)) return *w;
  return create_meeting_prompt_window(app);
}

void hide_meeting_prompt_window(const shell::App& app) {
  // A window that does not exist counts as hidden, and a failed hide is only logged, so callers
  // have nothing to handle.
  if (auto w = app.get_window(kMeetingPromptLabel)) {
    if (auto s = w->hide(); !s.ok()) log::debug(kTarget, "could not hide the prompt: {}", s.error());
  }
}

Status show_meeting_prompt_window(const shell::Window& window) { return window.show(); }

// Tries the monitor under the pointer, then the primary one, then the main window's corner: with
// that at (100, 50) the prompt goes to (120, 70). With none of these it succeeds and leaves the
// window where it is. An unreadable pointer position is an error.
Status position_meeting_prompt(const shell::App& app, const shell::Window& window) {
  const auto pointer = shell::cursor_position();
  if (!pointer) return Error("could not read the mouse pointer's position");
  auto monitor = shell::monitor_at_point(pointer->first, pointer->second);
  if (!monitor) monitor = shell::primary_monitor();
  if (monitor) {
    const auto [x, y] = meeting_prompt_position(*monitor);
    return window.set_position(x, y);
  }
  // No monitor information at all: beside the main window, if there is one.
  if (auto main = app.get_window("main")) {
    const auto [x, y] = NEMBROSA_TRY(main->position());
    return window.set_position(x + kMeetingPromptMargin, y + kMeetingPromptMargin);
  }
  return {};
}

Status emit_meeting_prompt_state(const shell::App& app, MeetingSource source) {
  app.emit(kMeetingPromptStateEvent, meeting_prompt_payload(source));
  return {};
}

Result<std::optional<MeetingSource>> pending_meeting_prompt(const shell::App& app) {
  auto runtime = NEMBROSA_TRY(runtime_of(app));
  std::lock_guard lock(runtime->mutex);
  return runtime->pending;
}

bool is_meeting_detection_enabled(const shell::App& app) {
  auto store = open_config_store(app);
  // A store that cannot be opened reads as detection switched off.
  if (!store.ok()) return false;
  const auto v = (*store)->get(kMeetingDetectionKey);
  return v && v->is_boolean() && v->get<bool>();
}

Status start_meeting_detector(const shell::App& app) {
  auto runtime = NEMBROSA_TRY(runtime_of(app));
  // Held from the check to the emplace, so two callers cannot both find no detector and start two
  // threads. If the new thread gets a state before this returns, it waits at the mutex.
  std::lock_guard lock(runtime->mutex);
  if (runtime->detector) return {};
  log::debug(kTarget, "starting meeting detector");
  auto [stop_tx, stop_rx] = md::make_channel<md::StopSignal>();
  try {
    auto thread = start_thread(meeting_prompt_loop, std::move(stop_rx), app);
    runtime->detector.emplace(std::move(stop_tx), std::move(thread));
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return {};
}

Status init_meeting_prompt(const shell::App& app) {
  // The thread holds the application; it ends with the event loop, before
  // the program's own teardown.
  shell::WindowObserver at_loop_end;
  at_loop_end.loop_ended = [app] {
    auto runtime = app.try_state<MeetingPromptRuntime>();
    if (!runtime) return;
    std::optional<MeetingPromptDetector> detector;
    {
      std::lock_guard lock(runtime->mutex);
      take_detector(*runtime, detector);
    }
    if (detector) detector->stop_and_join();
  };
  // Registered before the window and the detector exist, so the stop at exit is in place even when
  // a later step here fails.
  app.observe_windows(std::move(at_loop_end));
  NEMBROSA_TRY(ensure_meeting_prompt_window(app));
  if (is_meeting_detection_enabled(app)) NEMBROSA_TRY(start_meeting_detector(app));
  return {};
}

void meeting_prompt_recording_started(const shell::App& app) {
  auto runtime = app.try_state<MeetingPromptRuntime>();
  if (!runtime) return;
  bool was_pending = false;
  {
    std::lock_guard lock(runtime->mutex);
    // The result is carried out of the locked block so that the hide runs without the mutex, and
    // only when an offer was pending.
    was_pending = note_recording_started(*runtime);
  }
  if (was_pending) hide_meeting_prompt_window(app);
}

void meeting_prompt_recording_stopped(const shell::App& app) {
  auto runtime = app.try_state<MeetingPromptRuntime>();
  if (!runtime) return;
  std::lock_guard lock(runtime->mutex);
  note_recording_stopped(*runtime);
}

Status meeting_prompt_ready(const shell::App& app, const std::string& window_label) {
  const auto pending = NEMBROSA_TRY(pending_meeting_prompt(app));
  const auto window = app.get_window(window_label);
  if (!window) return Error(fmt::format("window {} does not exist", window_label));
  if (!pending) return window->hide();
  // Repeats the whole offer, event included, so a page that was not yet listening when
  // offer_prompt ran still learns the source.
  return place_and_show(app, *window, *pending);
}

Status dismiss_meeting_prompt(const shell::App& app) {
  auto runtime = NEMBROSA_TRY(runtime_of(app));
  bool was_pending = false;
  {
    std::lock_guard lock(runtime->mutex);
    was_pending = dismiss_pending_prompt(*runtime);
  }
  if (was_pending) hide_meeting_prompt_window(app);
  return {};
}

Status set_meeting_detection_enabled(const shell::App& app, bool enabled) {
  auto store = NEMBROSA_TRY(open_config_store(app));
  store->set(std::string(kMeetingDetectionKey), enabled);
  // Saved before anything is started or stopped: if saving fails, the detector and the prompt
  // fields stay as they were.
  NEMBROSA_TRY(store->save());
  if (enabled) {
    NEMBROSA_TRY(ensure_meeting_prompt_window(app));
    return start_meeting_detector(app);
  }
  auto runtime = app.try_state<MeetingPromptRuntime>();
  if (!runtime) return {};
  std::optional<MeetingPromptDetector> detector;
  {
    std::lock_guard lock(runtime->mutex);
    reset_meeting_prompt(*runtime);
    take_detector(*runtime, detector);
  }
  // Never two detectors: a quick off-and-on waits for this one to end.
  if (detector) detector->stop_and_join();
  hide_meeting_prompt_window(app);
  return {};
}

}  // namespace nembrosa
