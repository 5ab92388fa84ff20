// The meeting detector: watches which programs capture a microphone and tells
// its owner, over a channel, when an online meeting (Zoom, Teams, or Meet in a
// browser) starts and ends. Runs on a thread of its own; logs nothing.
//
// Everything the detector asks the system (the sound server's client `pactl`,
// the process table, the X11 window list, the environment and the clock) goes
// through replaceable functions, so the decisions can be tested without any of
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "meeting_detector/channel.hpp"

namespace nembrosa::meeting_detector {

enum class MeetingSource : std::uint8_t { Zoom = 0, Teams = 1, Meet = 2 };
enum class MeetingAppKind : std::uint8_t { Zoom = 0, Teams = 1, Browser = 2, Other = 0xFF };

// "zoom", "teams", "meet".
std::string_view source_name(MeetingSource source);

// One message to the owner. Active states always carry a source, inactive ones never.
struct MeetingState {
  bool recording = false;
  std::optional<MeetingSource> source;
  bool operator==(const MeetingState&) const = default;
};

struct StopSignal {};

struct MeetingDetectorConfig {
  Sender<MeetingState> state_sender;
  // A message, or the closing of the channel, stops the detector.
  Receiver<StopSignal> stop_receiver;
  std::chrono::nanoseconds poll_interval{std::chrono::milliseconds(500)};
  // How long a changed observation must persist before it is sent.
  std::chrono::nanoseconds confirm_active{std::chrono::milliseconds(400)};
  std::chrono::nanoseconds confirm_inactive_idle{std::chrono::milliseconds(600)};
  // Inactive while something still captures: a meeting app may only be between calls.
  std::chrono::nanoseconds confirm_inactive_busy{std::chrono::seconds(5)};
};

// A program that owns a recording stream, or a candidate process.
struct MicrophoneClient {
  std::optional<std::uint32_t> pid;
  std::string name;
  std::optional<std::string> executable;
  std::optional<std::string> bundle_id;
  bool operator==(const MicrophoneClient&) const = default;
};

struct MeetingDetection {
  bool recording = false;
  std::optional<MeetingSource> source;
  bool mic_in_use = false;
  bool browser_holds_mic = false;
  bool operator==(const MeetingDetection&) const = default;
};

MeetingAppKind classify_meeting_app(const MicrophoneClient& client);

// A title of a Google Meet call: "Google Meet" exactly, or "Meet – …" / "Meet - …",
// after trimming white space.
bool is_meet_title(std::string_view title);

// What `pactl list source-outputs` told: the streams taken (not corked) and
// their distinct owners.
struct StreamReport {
  bool mic_in_use = false;
  std::vector<MicrophoneClient> clients;
};

// The JSON form ("-f json"): none when the text is not a JSON array.
std::optional<StreamReport> parse_pactl_json(std::string_view text);
// The text form; never fails (nothing readable is no stream).
StreamReport parse_pactl_text(std::string_view text);

// How a child process ended, with its standard output.
struct CommandOutput {
  int exit_code = 0;
  std::string stdout_text;
};

// Runs `pactl` (looked up on PATH) with `args`, no input, killed when it runs
// longer than `time_limit`. None when it could not start, ended by a signal,
// timed out or printed more than kMaxPactlOutput.
inline constexpr std::chrono::milliseconds kPactlTimeLimit{3000};
inline constexpr std::size_t kMaxPactlOutput = 16 * 1024 * 1024;
std::optional<CommandOutput> run_pactl(const std::vector<std::string>& args,
                                       std::chrono::milliseconds time_limit = kPactlTimeLimit);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::string> executable;
};
// Every process of /proc: its id, its name and, when readable, its executable.
std::vector<ProcessEntry> read_process_table();

// The titles of the X11 client windows (the window manager's _NET_CLIENT_LIST)
// whose _NET_WM_PID is one of `pids`, in list order. Empty on any X11 failure.
std::vector<std::string> x11_window_titles(std::span<const std::uint32_t> pids);

// What one detection pass asks the system; every member has a real default.
struct DetectionSources {
  std::function<std::optional<CommandOutput>(const std::vector<std::string>& args)> run_pactl;
  std::function<std::vector<ProcessEntry>()> processes;
  std::function<std::vector<std::string>(std::span<const std::uint32_t> pids)> window_titles;
  std::function<std::optional<std::string>(const char* name)> getenv;

  static DetectionSources system();
};

// No titles on Wayland: XDG_SESSION_TYPE "wayland", or WAYLAND_DISPLAY without DISPLAY.
bool wayland_session(const DetectionSources& sources);

// One pass: the recording streams, their owners' classification and, with
// `scan_titles`, a Meet window of a capturing browser. Never fails.
MeetingDetection detect_meeting_pass(bool scan_titles);
MeetingDetection detect_meeting_pass(bool scan_titles, const DetectionSources& sources);

// The poll loop's view of the world: the clock, one pass, and the wait
// between passes (true: stop).
struct PollSeams {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<MeetingDetection(bool scan_titles)> pass;
  std::function<bool(std::chrono::nanoseconds wait)> wait;
};

// Returns when told to stop or when the owner dropped the state receiver.
void meeting_detector_poll_loop(MeetingDetectorConfig config);
// The same with the clock, the pass and the wait replaced where set (unset
// members take the real ones).
void meeting_detector_poll_loop(MeetingDetectorConfig config, PollSeams seams);

// A new thread running the poll loop; an error only when no thread can be made.
// The owner joins it after closing the stop channel.
Result<std::thread> spawn_meeting_detector(MeetingDetectorConfig config);

}  // namespace nembrosa::meeting_detector
