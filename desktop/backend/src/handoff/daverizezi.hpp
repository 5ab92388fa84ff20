// The phone's transcription: the recording received into the staging folder,
// the selected model made ready, the transcription streamed back line by line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "common/fs_util.hpp"
#include "handoff/host.hpp"
#include "handoff/protocol.hpp"
#include "server/api.hpp"

namespace nembrosa::handoff {

inline constexpr std::string_view kVadModelFile = "ggml-silero-v6.2.0.bin";
inline constexpr std::string_view kRecordingName = "Phone recording";
inline constexpr std::string_view kNoModelSelected = "No model is selected in Nembrosa Daverizezi on the desktop";
inline constexpr std::size_t kAudioReadBytes = 65'536;

// The model settings as the phone's requests read them (never written).
struct HandoffModelSettings {
  std::string model_file;
  std::optional<std::int32_t> gpu_device;
  bool no_gpu = false;
  std::uint32_t unload_timeout_minutes = 5;
};

// What a transcription request recorded for its usage event; each unset until known.
struct HandoffDaverizeziStats {
  std::optional<std::uint64_t> audio_bytes;
  std::optional<std::uint64_t> daverizezi_seconds;
  std::optional<std::string> model_name;
};

// None when no model is selected or the settings store cannot be opened.
std::optional<HandoffModelSettings> read_handoff_model_settings(const HandoffHost& host);

// The saved file's extension from the phone's file name: 1 to 8 ASCII letters
// or digits, lower-cased; "m4a" otherwise.
std::string recording_extension(const std::optional<std::string>& filename);
// The model's file name when it is 1 to 64 of [A-Za-z0-9._-], else "custom".
std::string stats_model_name(const std::string& model_file);
// "phone-" and the local time "%Y-%m-%d-%H-%M-%S".
std::string recording_stem();

struct ReservedFile {
  std::filesystem::path path;
  UniqueFd fd;
};
// The first free name of stem + "." + ext, stem + "-1" + "." + ext ... "-999",
// each created exclusively as a private file.
Result<ReservedFile> reserve_phone_recording(const std::filesystem::path& folder, const std::string& stem,
                                             const std::string& ext);

// Not required: none; else the voice-activity model's path, or the error to answer.
std::variant<std::optional<std::string>, HandoffError> resolve_vad_model(bool required,
                                                                          const std::filesystem::path& models_folder);

// The phone's error for a failed transcription request or event stream.
HandoffError handoff_check_server_alive(const HandoffHost& host, const server::TranscribeFailure& failure);

// The op "daverizezi". Writes every line of a successful request, never the
// "error" line. A stop request ends it at its next waiting point.
std::optional<HandoffError> handoff_daverizezi_op(const HandoffHost& host, const HandoffHeader& header,
                                                  PhoneReader& in, PhoneWriter& out, HandoffDaverizeziStats& stats,
                                                  std::stop_token stop = {});

}  // namespace nembrosa::handoff
