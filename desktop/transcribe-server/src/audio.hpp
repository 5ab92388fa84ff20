// Media to 16 kHz mono float samples: 16 kHz mono WAV is read directly,
// everything else goes through the ffmpeg program.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>

#include "common/error.hpp"

namespace nembrosa::server {

inline constexpr int kSampleRate = 16000;
// whisper.cpp counts samples in an int: about 37 hours.
inline constexpr std::size_t kMaxSamples = 2147483647;

// The decoded samples, in a mapping of their own: growing it moves page
// tables rather than copying samples, so a decode never holds two copies of
// hours of audio, and freeing it returns the memory to the system at once.
class Pcm {
 public:
  Pcm() = default;
  Pcm(Pcm&& o) noexcept;
  Pcm& operator=(Pcm&& o) noexcept;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
  ~Pcm();

  const float* data() const { return data_; }
  const float* begin() const { return data_; }
  const float* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for at least `n` more samples after the last one; the pointer is
  // good until the next call that can grow the buffer.
  Result<float*> room_for(std::size_t n);
  // `n` samples were written at the pointer `room_for` gave.
  void commit(std::size_t n) { size_ += n; }
  // Gives back the pages past the last sample.
  void shrink_to_fit();

 private:
  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // samples mapped
};

struct DecodeFailure {
  bool undecodable = false;  // the media itself is at fault (not our tools)
};

// The ffmpeg program: "ZELK_SERVER_FFMPEG_PATH", else "ffmpeg" on PATH.
std::string ffmpeg_program();

// `cancel` is polled while ffmpeg runs; a set flag stops it.
// On failure `why.undecodable` says whether the input was at fault.
Result<Pcm> decode_audio(const std::filesystem::path& path, const std::atomic<bool>& cancel, DecodeFailure& why);

}  // namespace nembrosa::server
