// The meeting prompt: the thread "meeting-prompt" that runs the meeting
// detector and decides when to offer a recording, the prompt's window (created
// hidden at the start of window mode, afterwards only shown and hidden), and
// the hooks the recording code calls.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "meeting_detector/channel.hpp"
#include "meetings/meeting_prompt_state.hpp"
#include "shell/app.hpp"

namespace nembrosa {

// The running detector: the stop channel of its "meeting-prompt" thread and
// that thread. Dropping it without join() only lets the thread go.
struct MeetingPromptDetector {
  meeting_detector::Sender<meeting_detector::StopSignal> stop;
  std::thread thread;

  MeetingPromptDetector(meeting_detector::Sender<meeting_detector::StopSignal> s, std::thread t)
      : stop(std::move(s)), thread(std::move(t)) {}
  MeetingPromptDetector(MeetingPromptDetector&&) = default;
  MeetingPromptDetector& operator=(MeetingPromptDetector&&) = delete;
  ~MeetingPromptDetector();
  // Closes the stop channel and waits for the thread: one 200 ms wait of its
  // loop plus the detector's current pass, which the `pactl` time limit bounds.
  void stop_and_join();
};

// Behind `mutex`, held only to read or change the fields: window work, store
// access and events happen after it is released.
struct MeetingPromptRuntime : MeetingPromptFields {
  std::mutex mutex;
  std::optional<MeetingPromptDetector> detector;
};

inline constexpr std::string_view kMeetingPromptLabel = "meeting-prompt";
inline constexpr std::string_view kMeetingPromptStateEvent = "meeting-prompt-state";
inline constexpr std::string_view kMeetingDetectionKey = "recording.meetingDetectionEnabled";

Result<shell::Window> create_meeting_prompt_window(const shell::App& app);
Result<shell::Window> ensure_meeting_prompt_window(const shell::App& app);
void hide_meeting_prompt_window(const shell::App& app);
Status show_meeting_prompt_window(const shell::Window& window);
// Top right of the monitor under the pointer (main thread).
Status position_meeting_prompt(const shell::App& app, const shell::Window& window);
Status emit_meeting_prompt_state(const shell::App& app, MeetingSource source);
Result<std::optional<MeetingSource>> pending_meeting_prompt(const shell::App& app);

// On only when the store holds the JSON boolean true.
bool is_meeting_detection_enabled(const shell::App& app);
// Starts the thread "meeting-prompt" unless a detector runs already.
Status start_meeting_detector(const shell::App& app);
// Start-up, window mode (main thread; the runtime is registered already):
// the hidden window, the detector when detection is on, its stop at exit.
Status init_meeting_prompt(const shell::App& app);

// The recording code's hooks: a started recording means no prompt for the
// current meeting; a stopped one changes nothing else.
void meeting_prompt_recording_started(const shell::App& app);
void meeting_prompt_recording_stopped(const shell::App& app);

// The commands' work (main thread).
Status meeting_prompt_ready(const shell::App& app, const std::string& window_label);
Status dismiss_meeting_prompt(const shell::App& app);
Status set_meeting_detection_enabled(const shell::App& app, bool enabled);

// The recording hooks: while a recording runs no prompt is offered, and the
// meeting it started in counts as handled (it stays so after the recording).
void meeting_prompt_recording_started(const shell::App& app);
void meeting_prompt_recording_stopped(const shell::App& app);

}  // namespace nembrosa
