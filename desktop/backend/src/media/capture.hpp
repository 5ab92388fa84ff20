// Audio capture: sample formats and stream configurations, the level meter
// shared by a recording's streams, the WAV writer of one capture file, and an
// ALSA capture stream with a thread of its own.
//
// The data path (a stream's data callback, the meter's `publish`, the ring's
// `push`, the mailbox's `post_*`) never takes a waiting lock, never logs,
// never allocates and never touches the disk: it runs once per period on a
// real-time capture thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/fs_util.hpp"

namespace nembrosa::media {

// The four recorded formats first; the others are named in the error that refuses them.
enum class SampleFormat { I8, I16, I32, F32, U8, U16, U24, U32, U64, I24, I64, F64, DsdU8, DsdU16, DsdU32 };
std::string_view sample_format_name(SampleFormat format);
bool is_recorded_format(SampleFormat format);
std::size_t bytes_per_sample(SampleFormat format);

struct StreamConfig {
  unsigned channels = 0;
  unsigned sample_rate = 0;
  SampleFormat format = SampleFormat::I16;
  bool operator==(const StreamConfig&) const = default;
};

// ALSA's text for one of its error codes.
std::string alsa_error_text(int alsa_error);

// The largest |sample| of a buffer scaled to 0..1 (i8 by 2^-7, i16 by 2^-15,
// i32 by 2^-31, f32 as it is), capped at 1; NaN never counts; empty is 0.
float buffer_peak(std::span<const std::int8_t> samples);
float buffer_peak(std::span<const std::int16_t> samples);
float buffer_peak(std::span<const std::int32_t> samples);
float buffer_peak(std::span<const float> samples);

// The peak level of one recording, lock-free so that several capture threads
// publish at once and at most one of them wins each 100 ms slot.
class LevelMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kEmitIntervalMs = 100;

  explicit LevelMeter(Clock::time_point start = Clock::now()) : start_(start) {}

  // Raises both peaks; when 100 ms have passed since the last winner, this
  // call wins: it takes the window's peak (leaving 0) and returns it, 0..1.
  std::optional<float> publish(float peak, Clock::time_point now = Clock::now());
  // The largest level of the whole recording (the silence test reads it).
  float overall_peak() const;

 private:
  Clock::time_point start_;
  std::atomic<std::uint64_t> last_emit_ms_{0};
  // Bit patterns of non-negative floats order like the floats themselves.
  std::atomic<std::uint32_t> window_peak_bits_{0};
  std::atomic<std::uint32_t> overall_peak_bits_{0};
};

// Captured bytes on their way from a capture thread to the file: one
// producer, one consumer at a time, fixed size. A capture thread never waits
// for the disk; a buffer that does not fit is dropped (and counted).
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity);
  // All of it or nothing.
  bool push(const void* data, std::size_t bytes);
  // Up to `max` bytes, oldest first; how many were taken.
  std::size_t pop(void* out, std::size_t max);
  std::size_t size() const { return head_.load() - tail_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  std::vector<unsigned char> buffer_;
  std::atomic<std::size_t> head_{0};  // bytes ever pushed
  std::atomic<std::size_t> tail_{0};  // bytes ever popped
  std::atomic<std::uint64_t> dropped_{0};
};

// Carries values from capture threads to one thread of its own that may
// allocate, log, emit and write files. `post_*` only store and wake.
class CaptureMailbox {
 public:
  using OnLevel = std::function<void(float)>;
  using OnError = std::function<void(int alsa_error)>;
  using OnData = std::function<void()>;
  CaptureMailbox(OnLevel on_level, OnError on_error, OnData on_data = {});
  ~CaptureMailbox();  // delivers nothing after it returns
  CaptureMailbox(const CaptureMailbox&) = delete;
  CaptureMailbox& operator=(const CaptureMailbox&) = delete;

  void post_level(float level);
  void post_error(int alsa_error);
  // New bytes in a ring: `on_data` drains them.
  void post_data();
  // Ends the thread after what was posted so far has been delivered.
  void stop();

 private:
  void run();
  OnLevel on_level_;
  OnError on_error_;
  OnData on_data_;
  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::uint32_t> level_bits_{0};
  std::atomic<bool> level_pending_{false};
  std::atomic<int> last_error_{0};
  std::atomic<std::uint32_t> errors_pending_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One capture file: a WAV (RF64 past the 4 GiB RIFF limit, plain WAV below it
// after `finalize`) written through libsndfile on our own descriptor.
class WavWriter {
 public:
  // `max_frames` is the largest buffer `write` gets in one piece without
  // cutting it up (its conversion buffer is made here, not while writing).
  static Result<std::unique_ptr<WavWriter>> create(UniqueFd fd, const StreamConfig& config, std::size_t max_frames);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Interleaved samples in the file's format; a failed write is dropped.
  // `bytes` must hold whole frames.
  void write_bytes(const void* data, std::size_t bytes);
  void write(std::span<const std::int8_t> samples);
  void write(std::span<const std::int16_t> samples);
  void write(std::span<const std::int32_t> samples);
  void write(std::span<const float> samples);
  // Samples of all channels written so far.
  std::uint64_t samples_written() const { return samples_.load(std::memory_order_relaxed); }
  // Completes the header and closes the file.
  Status finalize();

 private:
  WavWriter() = default;
  struct SndFile;
  std::unique_ptr<SndFile> file_;
  unsigned channels_ = 1;
  SampleFormat format_ = SampleFormat::I16;
  std::vector<short> convert_;
  std::atomic<std::uint64_t> samples_{0};
};

// A capture stream on one ALSA PCM. Callbacks run on the stream's own thread.
class CaptureStream {
 public:
  struct Callbacks {
    // Interleaved samples in the configured format, `frames` frames.
    std::function<void(const void* samples, std::size_t frames)> data;
    // An ALSA error code; capture goes on after it.
    std::function<void(int alsa_error)> error;
  };

  static Result<std::unique_ptr<CaptureStream>> open(const std::string& pcm, const StreamConfig& config,
                                                     Callbacks callbacks);
  // Stops capture and closes the PCM, ending the thread.
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  Status start();
  // Stops delivering data; a paused stream pauses again without complaint.
  Status pause();
  // The most frames one data callback gets.
  std::size_t period_frames() const { return period_frames_; }

 private:
  CaptureStream() = default;
  void run();
  struct Pcm;
  std::unique_ptr<Pcm> pcm_;
  StreamConfig config_;
  Callbacks callbacks_;
  std::size_t period_frames_ = 0;
  std::vector<unsigned char> buffer_;
  UniqueFd wake_;  // eventfd: pause and stop requests
  enum class Want { Run, Pause, Stop };
  std::atomic<Want> want_{Want::Run};
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

// The configuration a PCM records with by default: S16, FLOAT, S32 or S8, the
// first it supports (else its first other format, which is then refused);
// two channels when it can, else its fewest; 48 kHz, else 44.1 kHz, else its
// highest rate. `input` false asks the PCM as a playback device.
Result<StreamConfig> default_stream_config(const std::string& pcm, bool input);

}  // namespace nembrosa::media
