#include "core/records.hpp"

#include <iterator>

#include <fmt/format.h>

namespace nembrosa {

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
