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
struct RecordFields<DaverizeziOptions> {
  using T = DaverizeziOptions;
  static constexpr std::string_view name = "DaverizeziOptions";
  static constexpr auto fields = std::tuple{
      field("path", &T::path), field("lang", &T::lang), field("verbose", &T::verbose),
      field("n_threads", &T::n_threads), field("init_prompt", &T::init_prompt),
      field("temperature", &T::temperature), field("translate", &T::translate),
      field("max_text_ctx", &T::max_text_ctx), field("word_timestamps", &T::word_timestamps),
      field("max_sentence_len", &T::max_sentence_len), field("sampling_strategy", &T::sampling_strategy),
      field("best_of", &T::best_of), field("beam_size", &T::beam_size),
      field("diarize_model", &T::diarize_model), field("stable_timestamps", &T::stable_timestamps),
      field("vad_model", &T::vad_model)};
};

template <>
struct RecordFields<TranscriptWord> {
  using T = TranscriptWord;
  static constexpr std::string_view name = "TranscriptWord";
  static constexpr auto fields = std::tuple{field("start", &T::start), field("stop", &T::stop), field("text", &T::text)};
};

template <>
struct RecordFields<TranscriptSegment> {
  using T = TranscriptSegment;
  static constexpr std::string_view name = "TranscriptSegment";
  static constexpr auto fields = std::tuple{field("start", &T::start), field("stop", &T::stop), field("text", &T::text),
                                            field("speaker", &T::speaker), field("words", &T::words)};
  // An empty "words" list is read as none, like one left out.
  static void after_read(T& s) {
    if (s.words && s.words->empty()) s.words.reset();
  }
};

// Appends the segment as compact JSON: "start", "stop", "text", then
// "speaker" if there is one, then "words" if there are any.
void write_transcript_segment(const TranscriptSegment& segment, std::string& out);

// Appends the member `"speaker":N`, or `"speaker":null` for none, without a
// separator: the caller writes the comma.
void write_speaker_entry(std::optional<std::int32_t> speaker, std::string& out);

}  // namespace nembrosa
