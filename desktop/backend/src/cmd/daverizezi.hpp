// The "daverizezi" command: one media file through the held transcription
// server, its stages, segments and progress forwarded while they arrive, and
// one retry on the CPU after a failure on the GPU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command_error.hpp"
#include "core/records.hpp"
#include "server/model.hpp"
#include "shell/app.hpp"

namespace nembrosa {

inline constexpr std::string_view kTranscribeTarget = "nembrosa_daverizezi::cmd::transcribe";

struct TranscriptionReply {
  std::uint64_t processing_time_sec = 0;
  std::vector<TranscriptSegment> segments;
  static constexpr RecordFields fields{"TranscriptionReply",
      field("processing_time_sec", &TranscriptionReply::processing_time_sec),
      field("segments", &TranscriptionReply::segments)};
};
std::string write_transcription_reply(const TranscriptionReply& reply);

struct DaverizeziFailure {
  std::string code;
  std::string message;
  bool died = false;
  // The server was ended by SIGKILL: from outside it (a user, the kernel's
  // out-of-memory killer), so no GPU failure the CPU would fare better with.
  bool killed = false;
};

// Whether a failed attempt on a GPU-loaded model is run again on the CPU
// (the abort and the loaded-model tests are the caller's).
bool failure_is_retryable(const DaverizeziFailure& failure);

std::variant<TranscriptionReply, CommandError> daverizezi(const shell::App& app, const server::ServerHost& host,
                                                          ServerState& state, const DaverizeziOptions& options,
                                                          const std::optional<std::string>& transcription_id);

namespace cmd {

struct DaverizeziArgs {
  DaverizeziOptions options;
  std::optional<std::string> transcription_id;
  static constexpr RecordFields fields{"DaverizeziArgs",
      field("options", &DaverizeziArgs::options), field("transcriptionId", &DaverizeziArgs::transcription_id)};
};

void daverizezi_command(shell::Invoke invoke, DaverizeziArgs args);
}  // namespace cmd

}  // namespace nembrosa
