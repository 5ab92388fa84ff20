// Media to 16 kHz mono float samples: 16 kHz mono WAV is read directly,
// everything else goes through the ffmpeg program.
#pragma once

#include <atomic>
#include <filesystem>
#include <vector>

#include "common/error.hpp"

namespace nembrosa::server {

inline constexpr int kSampleRate = 16000;

struct DecodeFailure {
  bool undecodable = false;  // the media itself is at fault (not our tools)
};

// The ffmpeg program: "ZELK_SERVER_FFMPEG_PATH", else "ffmpeg" on PATH.
std::string ffmpeg_program();

// `cancel` is polled while ffmpeg runs; a set flag stops it.
// On failure `why.undecodable` says whether the input was at fault.
Result<std::vector<float>> decode_audio(const std::filesystem::path& path,
                                        const std::atomic<bool>& cancel, DecodeFailure& why);

}  // namespace nembrosa::server
