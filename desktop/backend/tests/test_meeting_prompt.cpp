// The meeting prompt's state table and placement, without windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meetings/meeting_prompt_state.hpp"

namespace nembrosa {
namespace {

const MeetingState kNoMeeting{false, std::nullopt};
const MeetingState kZoom{true, MeetingSource::Zoom};
const MeetingState kTeams{true, MeetingSource::Teams};
const MeetingState kMeet{true, MeetingSource::Meet};

enum class Event { Detector, Dismiss, RecordingStarted, RecordingStopped, DetectionOff };

// One step of a scenario: what happens, what the window should do, what is pending after.
struct Step {
  Event event;
  MeetingState state;  // for Detector
  PromptChange change;
  std::optional<MeetingSource> pending;
};

const PromptChange kNothing{};
const PromptChange kHide{PromptAction::Hide, std::nullopt};
PromptChange show(MeetingSource s) { return {PromptAction::Show, s}; }

Step detector(MeetingState s, PromptChange c, std::optional<MeetingSource> pending) {
  return {Event::Detector, s, c, pending};
}
// Dismissal and the hooks only say whether the prompt hides.
Step other(Event e, bool hides, std::optional<MeetingSource> pending = std::nullopt) {
  return {e, kNoMeeting, hides ? kHide : kNothing, pending};
}

void run(const std::string& name, const std::vector<Step>& steps) {
  MeetingPromptFields f;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    PromptChange change;
    switch (step.event) {
      case Event::Detector: change = apply_detector_state(f, step.state); break;
      case Event::Dismiss: change = dismiss_pending_prompt(f) ? kHide : kNothing; break;
      case Event::RecordingStarted: change = note_recording_started(f) ? kHide : kNothing; break;
      case Event::RecordingStopped: note_recording_stopped(f); break;
      case Event::DetectionOff: change = reset_meeting_prompt(f) ? kHide : kNothing; break;
    }
    EXPECT_EQ(change, step.change) << name << ", step " << i;
    EXPECT_EQ(f.pending, step.pending) << name << ", step " << i;
  }
}

TEST(MeetingPromptState, Scenarios) {
  run("zoom is offered, the meeting ends",
      {detector(kNoMeeting, kNothing, std::nullopt), detector(kZoom, show(MeetingSource::Zoom), MeetingSource::Zoom),
       detector(kZoom, kNothing, MeetingSource::Zoom), detector(kNoMeeting, kHide, std::nullopt)});
  run("dismissed: hidden for the whole meeting, even when it turns into teams; offered again next time",
      {detector(kZoom, show(MeetingSource::Zoom), MeetingSource::Zoom), other(Event::Dismiss, true),
       detector(kTeams, kNothing, std::nullopt), other(Event::Dismiss, false),
       detector(kNoMeeting, kNothing, std::nullopt), detector(kMeet, show(MeetingSource::Meet), MeetingSource::Meet)});
  run("zoom to teams while offered shows again with teams",
      {detector(kZoom, show(MeetingSource::Zoom), MeetingSource::Zoom),
       detector(kTeams, show(MeetingSource::Teams), MeetingSource::Teams)});
  run("recording from the prompt hides it; no new prompt when that recording stops",
      {detector(kZoom, show(MeetingSource::Zoom), MeetingSource::Zoom), other(Event::RecordingStarted, true),
       other(Event::RecordingStopped, false), detector(kTeams, kNothing, std::nullopt),
       detector(kZoom, kNothing, std::nullopt)});
  run("a meeting during a recording is never offered, not even after the recording",
      {other(Event::RecordingStarted, false), detector(kZoom, kNothing, std::nullopt),
       other(Event::RecordingStopped, false), detector(kTeams, kNothing, std::nullopt),
       detector(kNoMeeting, kNothing, std::nullopt), detector(kZoom, show(MeetingSource::Zoom), MeetingSource::Zoom)});
  run("two recordings: one stopping still suppresses",
      {other(Event::RecordingStarted, false), other(Event::RecordingStarted, false),
       other(Event::RecordingStopped, false), detector(kNoMeeting, kNothing, std::nullopt),
       detector(kZoom, kNothing, std::nullopt), other(Event::RecordingStopped, false),
       detector(kNoMeeting, kNothing, std::nullopt), detector(kZoom, show(MeetingSource::Zoom), MeetingSource::Zoom)});
  run("more stops than starts never go below zero",
      {other(Event::RecordingStopped, false), other(Event::RecordingStopped, false),
       other(Event::RecordingStarted, false), detector(kZoom, kNothing, std::nullopt)});
  run("detection off resets: the same meeting is offered again after switching on",
      {detector(kZoom, show(MeetingSource::Zoom), MeetingSource::Zoom), other(Event::Dismiss, true),
       other(Event::DetectionOff, false), detector(kZoom, show(MeetingSource::Zoom), MeetingSource::Zoom),
       other(Event::DetectionOff, true)});
  run("dismissing with no meeting marks nothing",
      {other(Event::Dismiss, false), detector(kZoom, show(MeetingSource::Zoom), MeetingSource::Zoom)});
}

TEST(MeetingPromptState, RecordingCountSaturates) {
  MeetingPromptFields f;
  f.recordings = 4294967295u;
  note_recording_started(f);
  EXPECT_EQ(f.recordings, 4294967295u);
  note_recording_stopped(f);
  EXPECT_EQ(f.recordings, 4294967294u);
}

TEST(MeetingPromptState, PayloadAndPlacement) {
  EXPECT_EQ(meeting_prompt_payload(MeetingSource::Zoom).dump(), R"({"source":"zoom"})");
  EXPECT_EQ(meeting_prompt_payload(MeetingSource::Teams).dump(), R"({"source":"teams"})");
  EXPECT_EQ(meeting_prompt_payload(MeetingSource::Meet).dump(), R"({"source":"meet"})");
  struct Case {
    shell::Monitor monitor;
    std::pair<int, int> at;
  };
  const Case cases[] = {
      {{0, 0, 1280, 800, 1.0}, {956, 20}},
      // A second monitor right of the first, and one above it.
      {{1280, 0, 1920, 1080, 1.0}, {2876, 20}},
      {{0, -1080, 1920, 1080, 2.0}, {1596, -1060}},
      // Narrower than the prompt: it still keeps the right edge's margin.
      {{100, 0, 200, 200, 1.0}, {-24, 20}},
      {{2147483000, 2147483640, 2000, 10, 1.0}, {2147483647, 2147483647}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meeting_prompt_position(c.monitor), c.at) << c.monitor.x << "," << c.monitor.y;
  }
}

}  // namespace
}  // namespace nembrosa
