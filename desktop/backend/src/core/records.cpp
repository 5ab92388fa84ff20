#include "core/records.hpp"

#include <iterator>

#include <fmt/format.h>

namespace nembrosa {

Result<DaverizeziOptions> JsonRead<DaverizeziOptions>::read(const json& value) {
  const auto r = NEMBROSA_TRY(RecordReader::open(
      value, "DaverizeziOptions",
      {"path", "lang", "verbose", "n_threads", "init_prompt", "temperature", "translate",
       "max_text_ctx", "word_timestamps", "max_sentence_len", "sampling_strategy", "best_of",
       "beam_size", "diarize_model", "stable_timestamps", "vad_model"}));
  DaverizeziOptions o;
  NEMBROSA_TRY(r.read("path", o.path));
  NEMBROSA_TRY(r.read("lang", o.lang));
  NEMBROSA_TRY(r.read("verbose", o.verbose));
  NEMBROSA_TRY(r.read("n_threads", o.n_threads));
  NEMBROSA_TRY(r.read("init_prompt", o.init_prompt));
  NEMBROSA_TRY(r.read("temperature", o.temperature));
  NEMBROSA_TRY(r.read("translate", o.translate));
  NEMBROSA_TRY(r.read("max_text_ctx", o.max_text_ctx));
  NEMBROSA_TRY(r.read("word_timestamps", o.word_timestamps));
  NEMBROSA_TRY(r.read("max_sentence_len", o.max_sentence_len));
  NEMBROSA_TRY(r.read("sampling_strategy", o.sampling_strategy));
  NEMBROSA_TRY(r.read("best_of", o.best_of));
  NEMBROSA_TRY(r.read("beam_size", o.beam_size));
  NEMBROSA_TRY(r.read("diarize_model", o.diarize_model));
  NEMBROSA_TRY(r.read("stable_timestamps", o.stable_timestamps));
  NEMBROSA_TRY(r.read("vad_model", o.vad_model));
  return o;
}

Result<TranscriptWord> JsonRead<TranscriptWord>::read(const json& value) {
  const auto r = NEMBROSA_TRY(RecordReader::open(value, "TranscriptWord", {"start", "stop", "text"}));
  TranscriptWord w;
  NEMBROSA_TRY(r.read("start", w.start));
  NEMBROSA_TRY(r.read("stop", w.stop));
  NEMBROSA_TRY(r.read("text", w.text));
  return w;
}

Result<TranscriptSegment> JsonRead<TranscriptSegment>::read(const json& value) {
  const auto r = NEMBROSA_TRY(RecordReader::open(value, "TranscriptSegment",
                                                 {"start", "stop", "text", "speaker", "words"}));
  TranscriptSegment s;
  NEMBROSA_TRY(r.read("start", s.start));
  NEMBROSA_TRY(r.read("stop", s.stop));
  NEMBROSA_TRY(r.read("text", s.text));
  NEMBROSA_TRY(r.read("speaker", s.speaker));
  NEMBROSA_TRY(r.read("words", s.words));
  if (s.words && s.words->empty()) s.words.reset();
  return s;
}

namespace {

void append_json_string(const std::string& text, std::string& out) {
  // nlohmann's serializer does the escaping; `replace` turns invalid UTF-8
  // into U+FFFD instead of throwing.
  out += json(text).dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

void append_timed_text(std::int64_t start, std::int64_t stop, const std::string& text,
                       std::string& out) {
  fmt::format_to(std::back_inserter(out), "\"start\":{},\"stop\":{},\"text\":", start, stop);
  append_json_string(text, out);
}

}  // namespace

void write_speaker_entry(std::optional<std::int32_t> speaker, std::string& out) {
  out += "\"speaker\":";
  if (speaker) {
    fmt::format_to(std::back_inserter(out), "{}", *speaker);
  } else {
    out += "null";
  }
}

void write_transcript_segment(const TranscriptSegment& segment, std::string& out) {
  out += '{';
  append_timed_text(segment.start, segment.stop, segment.text, out);
  if (segment.speaker) {
    out += ',';
    write_speaker_entry(segment.speaker, out);
  }
  if (segment.words && !segment.words->empty()) {
    out += ",\"words\":[";
    bool first = true;
    for (const TranscriptWord& word : *segment.words) {
      if (!first) out += ',';
      first = false;
      out += '{';
      append_timed_text(word.start, word.stop, word.text, out);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

}  // namespace nembrosa
