// The records of a transcription job: its options as the interface sends
// them, and the recognised segments with their words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"

namespace nembrosa {

// Only `path` is required; the members keep the order of the array form.
struct DaverizeziOptions {
  std::string path;
  std::optional<std::string> lang;
  std::optional<bool> verbose;
  std::optional<std::int32_t> n_threads;
  std::optional<std::string> init_prompt;
  std::optional<float> temperature;
  std::optional<bool> translate;
  std::optional<std::int32_t> max_text_ctx;
  std::optional<bool> word_timestamps;
  std::optional<std::int32_t> max_sentence_len;
  std::optional<std::string> sampling_strategy;
  std::optional<std::int32_t> best_of;
  std::optional<std::int32_t> beam_size;
  std::optional<std::string> diarize_model;
  std::optional<bool> stable_timestamps;
  std::optional<std::string> vad_model;

  bool operator==(const DaverizeziOptions&) const = default;
};

// Times are centiseconds from the start of the media.
struct TranscriptWord {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::string text;

  bool operator==(const TranscriptWord&) const = default;
};

struct TranscriptSegment {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::string text;
  std::optional<std::int32_t> speaker;
  // Never an empty list: no words is none.
  std::optional<std::vector<TranscriptWord>> words;

  bool operator==(const TranscriptSegment&) const = default;
};

template <>
struct JsonRead<DaverizeziOptions> {
  static Result<DaverizeziOptions> read(const json& value);
};

template <>
struct JsonRead<TranscriptWord> {
  static Result<TranscriptWord> read(const json& value);
};

// An empty "words" list is read as none, like one left out.
template <>
struct JsonRead<TranscriptSegment> {
  static Result<TranscriptSegment> read(const json& value);
};

// Appends the segment as compact JSON: "start", "stop", "text", then
// "speaker" if there is one, then "words" if there are any.
void write_transcript_segment(const TranscriptSegment& segment, std::string& out);

// Appends the member `"speaker":N`, or `"speaker":null` for none, without a
// separator: the caller writes the comma.
void write_speaker_entry(std::optional<std::int32_t> speaker, std::string& out);

}  // namespace nembrosa
