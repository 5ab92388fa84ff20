// One detection pass and the poll loop that debounces passes into states.
#include <algorithm>
#include <cstdlib>

#include "common/signal_stack.hpp"
#include "meeting_detector/meeting_detector.hpp"
#include "text.hpp"

namespace nembrosa::meeting_detector {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Shorter intervals would keep a core busy with child processes.
constexpr std::chrono::nanoseconds kMinPollInterval = 50ms;
// While a change is being confirmed, or the microphone use just changed.
constexpr std::chrono::nanoseconds kHurriedWait = 150ms;
// Titles cost an X11 round trip per window: at most once a second when calm.
constexpr std::chrono::nanoseconds kTitleScanInterval = 1s;

std::optional<StreamReport> streams(const DetectionSources& sources) {
  if (auto out = sources.run_pactl({"-f", "json", "list", "source-outputs"}); out && out->exit_code == 0) {
    if (auto report = parse_pactl_json(out->stdout_text)) return report;
  }
  if (auto out = sources.run_pactl({"list", "source-outputs"}); out && out->exit_code == 0) {
    return parse_pactl_text(out->stdout_text);
  }
  return std::nullopt;
}

bool meet_window(const std::vector<MicrophoneClient>& candidates, const DetectionSources& sources) {
  std::vector<std::uint32_t> browser_pids;
  bool any_browser = false;
  for (const auto& c : candidates) {
    if (classify_meeting_app(c) != MeetingAppKind::Browser) continue;
    any_browser = true;
    if (c.pid) browser_pids.push_back(*c.pid);
  }
  if (!any_browser || wayland_session(sources) || browser_pids.empty()) return false;
  const auto titles = sources.window_titles(browser_pids);
  return std::any_of(titles.begin(), titles.end(), [](const std::string& t) { return is_meet_title(t); });
}

}  // namespace

DetectionSources DetectionSources::system() {
  DetectionSources s;
  s.run_pactl = [](const std::vector<std::string>& args) { return meeting_detector::run_pactl(args); };
  s.processes = read_process_table;
  s.window_titles = x11_window_titles;
  s.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return s;
}

bool wayland_session(const DetectionSources& sources) {
  const auto session = sources.getenv("XDG_SESSION_TYPE");
  if (session && ascii_iequals(*session, "wayland")) return true;
  const auto wayland = sources.getenv("WAYLAND_DISPLAY");
  const auto display = sources.getenv("DISPLAY");
  return wayland && !wayland->empty() && (!display || display->empty());
}

MeetingDetection detect_meeting_pass(bool scan_titles) {
  static const DetectionSources sources = DetectionSources::system();
  return detect_meeting_pass(scan_titles, sources);
}

MeetingDetection detect_meeting_pass(bool scan_titles, const DetectionSources& sources) {
  const auto report = streams(sources);
  if (!report || !report->mic_in_use) return {};

  std::vector<MicrophoneClient> candidates = report->clients;
  if (candidates.empty()) {
    // The sound server named no program: any meeting app or browser running stands in.
    for (auto& p : sources.processes()) {
      MicrophoneClient c{p.pid, std::move(p.name), std::move(p.executable), std::nullopt};
      if (classify_meeting_app(c) != MeetingAppKind::Other) candidates.push_back(std::move(c));
    }
  }

  MeetingDetection d;
  d.mic_in_use = true;
  const auto any = [&](MeetingAppKind kind) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const MicrophoneClient& c) { return classify_meeting_app(c) == kind; });
  };
  d.browser_holds_mic = any(MeetingAppKind::Browser);
  if (any(MeetingAppKind::Zoom)) {
    d.recording = true, d.source = MeetingSource::Zoom;
  } else if (any(MeetingAppKind::Teams)) {
    d.recording = true, d.source = MeetingSource::Teams;
  } else if (scan_titles && meet_window(candidates, sources)) {
    d.recording = true, d.source = MeetingSource::Meet;
  }
  return d;
}

void meeting_detector_poll_loop(MeetingDetectorConfig config) {
  meeting_detector_poll_loop(std::move(config), PollSeams{});
}

void meeting_detector_poll_loop(MeetingDetectorConfig config, PollSeams seams) {
  if (!seams.now) seams.now = [] { return Clock::now(); };
  if (!seams.pass) seams.pass = [](bool scan_titles) { return detect_meeting_pass(scan_titles); };
  if (!seams.wait) {
    seams.wait = [&config](std::chrono::nanoseconds wait) {
      return config.stop_receiver.recv_until(Clock::now() + wait).status != RecvStatus::Timeout;
    };
  }

  struct Candidate {
    MeetingState state;
    Clock::time_point since;
  };
  std::optional<MeetingState> last_sent;
  std::optional<Candidate> candidate;
  bool meet_hold = false;
  std::optional<Clock::time_point> last_scan;
  bool previous_mic = false;
  bool hurry = true;
  const auto interval = std::max(config.poll_interval, kMinPollInterval);

  for (;;) {
    MeetingDetection pass;
    if (meet_hold) {
      // The call was confirmed by its title; capturing alone keeps it going.
      pass = seams.pass(false);
    } else {
      const bool scan = hurry || !last_scan || seams.now() - *last_scan >= kTitleScanInterval;
      pass = seams.pass(scan);
      if (scan) last_scan = seams.now();
    }

    meet_hold = meet_hold && pass.mic_in_use && pass.browser_holds_mic;
    const MeetingState observed =
        meet_hold ? MeetingState{true, MeetingSource::Meet} : MeetingState{pass.recording, pass.source};
    const auto now = seams.now();

    std::optional<MeetingState> to_send;
    if (!last_sent) {
      to_send = observed;
      candidate.reset();
    } else if (observed == *last_sent) {
      candidate.reset();
    } else if (!candidate || candidate->state != observed) {
      candidate = Candidate{observed, now};
    } else {
      const auto required = candidate->state.recording ? config.confirm_active
                             : pass.mic_in_use          ? config.confirm_inactive_busy
                                                        : config.confirm_inactive_idle;
      if (now - candidate->since >= required) {
        to_send = candidate->state;
        candidate.reset();
      }
    }
    if (to_send) {
      if (!config.state_sender.send(*to_send)) return;
      last_sent = to_send;
      meet_hold = (meet_hold || to_send->source == MeetingSource::Meet) && to_send->recording;
    }

    hurry = candidate.has_value() || pass.mic_in_use != previous_mic;
    previous_mic = pass.mic_in_use;
    const auto wait = hurry && interval >= kHurriedWait ? kHurriedWait : interval;
    if (seams.wait(wait)) return;
  }
}

Result<std::thread> spawn_meeting_detector(MeetingDetectorConfig config) {
  try {
    return start_thread([config = std::move(config)]() mutable {
      meeting_detector_poll_loop(std::move(config));
    });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

}  // namespace nembrosa::meeting_detector
