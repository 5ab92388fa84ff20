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
  static constexpr RecordFields fields{"DaverizeziOptions",
      field("path", &DaverizeziOptions::path), field("lang", &DaverizeziOptions::lang),
      field("verbose", &DaverizeziOptions::verbose), field("n_threads", &DaverizeziOptions::n_threads),
      field("init_prompt", &DaverizeziOptions::init_prompt), field("temperature", &DaverizeziOptions::temperature),
      field("translate", &DaverizeziOptions::translate), field("max_text_ctx", &DaverizeziOptions::max_text_ctx),
      field("word_timestamps", &DaverizeziOptions::word_timestamps),
      field("max_sentence_len", &DaverizeziOptions::max_sentence_len),
      field("sampling_strategy", &DaverizeziOptions::sampling_strategy), field("best_of", &DaverizeziOptions::best_of),
      field("beam_size", &DaverizeziOptions::beam_size), field("diarize_model", &DaverizeziOptions::diarize_model),
      field("stable_timestamps", &DaverizeziOptions::stable_timestamps),
      field("vad_model", &DaverizeziOptions::vad_model)};
};

// Times are centiseconds from the start of the media.
struct TranscriptWord {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::string text;

  bool operator==(const TranscriptWord&) const = default;
  static constexpr RecordFields fields{"TranscriptWord",
      field("start", &TranscriptWord::start), field("stop", &TranscriptWord::stop),
      field("text", &TranscriptWord::text)};
};

struct TranscriptSegment {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::string text;
  std::optional<std::int32_t> speaker;
  // Never an empty list: no words is none.
  std::optional<std::vector<TranscriptWord>> words;

  bool operator==(const TranscriptSegment&) const = default;
  // A speaker is written only when there is one; an empty "words" list is
  // read as none, like one left out, and never written.
  static constexpr RecordFields fields{"TranscriptSegment",
      field("start", &TranscriptSegment::start), field("stop", &TranscriptSegment::stop),
      field("text", &TranscriptSegment::text), field("speaker", &TranscriptSegment::speaker, WhenNone::omit),
      field("words", &TranscriptSegment::words, WhenNone::omit_or_empty)};
};

// Appends the segment as compact JSON: "start", "stop", "text", then
// "speaker" if there is one, then "words" if there are any.
void write_transcript_segment(const TranscriptSegment& segment, std::string& out);


}  // namespace nembrosa
