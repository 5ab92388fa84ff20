#include "meetings/meeting_prompt.hpp"

#include <limits>

#include "core/logging.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::meeting_prompt";
constexpr int kWidth = 304;
constexpr int kHeight = 152;

// After a load the page stays hidden unless a prompt is waiting for it.
void on_page_load(const shell::App& app, shell::PageLoad kind) {
  if (kind != shell::PageLoad::Finished) return;
  if (auto runtime = app.try_state<MeetingPromptRuntime>()) {
    std::lock_guard lock(runtime->mutex);
    if (runtime->pending) return;
  }
  hide_meeting_prompt_window(app);
}

}  // namespace

Result<shell::Window> create_meeting_prompt_window(const shell::App& app) {
  shell::WindowOptions o;
  o.label = std::string(kMeetingPromptLabel);
  o.page = "index.html?window=meeting-prompt";
  o.title = "Nembrosa Daverizezi";
  o.width = kWidth;
  o.height = kHeight;
  o.resizable = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.all_workspaces = true;
  o.skip_taskbar = true;
  o.visible = false;
  auto window = NEMBROSA_TRY(app.create_window(o));
  NEMBROSA_TRY(window.set_size(kWidth, kHeight));
  NEMBROSA_TRY(window.on_page_load(
      [app](shell::PageLoad kind, const std::string&) { on_page_load(app, kind); }));
  return window;
}

Result<shell::Window> ensure_meeting_prompt_window(const shell::App& app) {
  if (auto w = app.get_window(kMeetingPromptLabel)) return *w;
  return create_meeting_prompt_window(app);
}

void hide_meeting_prompt_window(const shell::App& app) {
  if (auto w = app.get_window(kMeetingPromptLabel)) {
    if (auto s = w->hide(); !s.ok()) log::debug(kTarget, "could not hide the prompt: {}", s.error());
  }
}

void meeting_prompt_recording_started(const shell::App& app) {
  auto runtime = app.try_state<MeetingPromptRuntime>();
  if (!runtime) return;
  bool was_pending = false;
  {
    std::lock_guard lock(runtime->mutex);
    if (runtime->recordings < std::numeric_limits<unsigned>::max()) ++runtime->recordings;
    if (runtime->current) runtime->handled = true;
    was_pending = runtime->pending.has_value();
    runtime->pending.reset();
  }
  if (was_pending) hide_meeting_prompt_window(app);
}

void meeting_prompt_recording_stopped(const shell::App& app) {
  auto runtime = app.try_state<MeetingPromptRuntime>();
  if (!runtime) return;
  std::lock_guard lock(runtime->mutex);
  if (runtime->recordings > 0) --runtime->recordings;
}

}  // namespace nembrosa
