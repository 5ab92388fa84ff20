// The audio commands: the device listing and starting a recording, whose
// "stop_record" listener hands the recording to its finish.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "media/audio_devices.hpp"
#include "media/recording.hpp"
#include "shell/app.hpp"

namespace nembrosa {

namespace cmd {

struct StartRecordArgs {
  std::vector<media::AudioDevice> devices;
  std::optional<std::string> recording_name;
  static constexpr RecordFields fields{"StartRecordArgs",
      field("devices", &StartRecordArgs::devices), field("recordingName", &StartRecordArgs::recording_name)};
};

void get_audio_devices(shell::Invoke invoke);
void start_record(shell::Invoke invoke, StartRecordArgs args);

}  // namespace cmd

// A started recording's events as the windows hear them, and the meeting
// prompt's count going down when it stops.
media::RecordingEvents recording_events(const shell::App& app);
// Registers the take-once "stop_record" listener of a started recording: the
// first stop takes it and runs the finish on the shell's runtime, never on
// the main thread that delivers the event.
void listen_for_stop(const shell::App& app, media::RecordingState state, media::FinishOptions options);

}  // namespace nembrosa
