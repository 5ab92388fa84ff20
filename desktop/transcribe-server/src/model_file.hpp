// Model files are checked here before whisper.cpp sees them: its loader
// trusts the file, and a file cut short can load as an "empty model" and then
// abort the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace nembrosa::server {

inline constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "lmgg" on disk

struct GgmlHparams {
  std::int32_t n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0,
               n_audio_layer = 0, n_text_ctx = 0, n_text_state = 0, n_text_head = 0,
               n_text_layer = 0, n_mels = 0, ftype = 0;
};

struct ModelFileInfo {
  std::string format;        // "ggml" or "gguf"
  GgmlHparams hparams;       // ggml only
  std::string architecture;  // gguf: "general.architecture"; ggml: "whisper"
  std::uint64_t size = 0;
  bool multilingual() const { return hparams.n_vocab >= 51865; }
};

// Reads the header only (magic, hyperparameters; gguf key/values up to the
// architecture). Enough to describe a model without loading it.
Result<ModelFileInfo> read_model_header(const std::filesystem::path& path);

// The header plus the whole layout: mel filters, vocabulary, and every tensor
// present exactly once with its data inside the file.
Result<ModelFileInfo> validate_whisper_model(const std::filesystem::path& path);

// A Silero-shaped voice-activity model in whisper.cpp's ggml layout.
Status validate_vad_model(const std::filesystem::path& path);

// The download check: a size floor and the GGML or GGUF magic.
Status check_model_file(const std::filesystem::path& path);

// The languages a whisper model knows, as whisper.cpp's short codes.
std::vector<std::string> model_languages(const GgmlHparams& h);

}  // namespace nembrosa::server
