// A recording from one or more audio devices at once, each into its own WAV
// capture in the staging folder, and its finish: captures completed, the
// first two merged, silence noticed, the result named after the user's
// recording name and converted to 16 kHz mono 16-bit WAV with ffmpeg.
// The finish never loses the recording: a failed ffmpeg step becomes a
// warning and the best file available stays.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "media/audio_devices.hpp"
#include "media/capture.hpp"
#include "media/paths.hpp"

namespace nembrosa::media {

inline constexpr std::string_view kRecordTarget = "nembrosa_daverizezi::cmd::audio";

// How a recording reaches the windows and the meeting prompt. Members may be empty.
struct RecordingEvents {
  std::function<void(float level)> level;                          // "record_level" to "main"
  std::function<void(const nlohmann::ordered_json&)> finished;     // "record_finish"
  std::function<void(const nlohmann::ordered_json&)> failed;       // "record_error"
  std::function<void()> stopped;                                   // the meeting prompt's count goes down
};

struct CaptureFile {
  std::filesystem::path path;
  std::uint32_t samples = 0;  // of all channels, filled in by the finish
};

// One capture's way to its file: the capture thread only fills the ring; the
// recording's mailbox thread and, at the end, the finish write it out under
// the lock, so a slow disk never holds up capture.
struct WriterSlot {
  WriterSlot(std::unique_ptr<WavWriter> w, const StreamConfig& config);
  std::mutex mutex;
  std::unique_ptr<WavWriter> writer;  // taken out by the finish
  SampleRing ring;
  // Writes what the ring holds; the caller holds `mutex`.
  void drain_locked();

 private:
  std::vector<unsigned char> scratch_;
};

// Everything the finish needs; streams and writers in device order.
struct RecordingState {
  std::vector<std::unique_ptr<CaptureStream>> streams;
  std::vector<std::shared_ptr<WriterSlot>> writers;
  std::vector<CaptureFile> captures;
  std::vector<std::string> labels;
  std::vector<DeviceFallback> fallbacks;
  std::shared_ptr<LevelMeter> meter;
  std::unique_ptr<CaptureMailbox> mailbox;
  std::optional<std::string> recording_name;
  RecordingEvents events;

  RecordingState() = default;
  RecordingState(RecordingState&&) = default;
  RecordingState& operator=(RecordingState&&) = default;
  // Streams stop before the writers and the mailbox they feed go away.
  ~RecordingState();
};

// Opens and starts a stream per device. On failure the streams started so
// far stop and their capture files stay where they are.
Result<RecordingState> start_recording(const AudioHost& host, const std::vector<AudioDevice>& devices,
                                       std::optional<std::string> recording_name, const std::filesystem::path& staging,
                                       RecordingEvents events);

// A recording waiting for its "stop_record": taken once, by the first stop.
class PendingRecording {
 public:
  explicit PendingRecording(RecordingState state) : state_(std::move(state)) {}
  std::optional<RecordingState> take();
  bool taken();

 private:
  std::mutex mutex_;
  std::optional<RecordingState> state_;
};

struct FinishOptions {
  std::filesystem::path staging;
  FfmpegSearch ffmpeg;
  // "wedged, not slow": a conversion of a three-hour recording takes about a minute.
  std::chrono::seconds ffmpeg_deadline{30 * 60};
};

// Ends the recording and announces the result with "record_finish" (or
// "record_error" when nothing was captured), then the `stopped` hook.
void finish_recording(RecordingState state, const FinishOptions& options);

// The recording's file name: white space trimmed, characters that file names
// or shells trip over replaced by "_", leading and trailing spaces and periods
// removed, at most 200 bytes (cut at a character boundary); none when nothing is left.
std::optional<std::string> sanitize_recording_name(std::string_view name);
// The first of "{stem}.wav", "{stem} (1).wav", "{stem} (2).wav", ... that does not exist.
std::filesystem::path unique_output_path(const std::filesystem::path& folder, const std::string& stem);
// The same list's first free name, taken by creating it empty (exclusively,
// mode 0600), so no one else can be handed that name meanwhile.
Result<std::filesystem::path> claim_output_path(const std::filesystem::path& folder, const std::string& stem);

// Finishes the recordings handed to it one after the other, in that order, on
// tasks from `spawn`: recordings stopped together finish in turn.
class FinishQueue {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  explicit FinishQueue(Spawn spawn);
  void finish(RecordingState state, std::shared_ptr<const FinishOptions> options);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// ffmpeg runs with the exact argument lists below, never through a shell.
Status merge_wav_files(const std::filesystem::path& first, const std::filesystem::path& second,
                       const std::filesystem::path& output, const FinishOptions& options);
Status normalize_wav_file(const std::filesystem::path& input, const std::filesystem::path& output,
                          const FinishOptions& options);

}  // namespace nembrosa::media
