#include "core/records.hpp"

#include <iterator>

#include <fmt/format.h>

namespace nembrosa {

void write_speaker_entry(std::optional<std::int32_t> speaker, std::string& out) {
  out += "\"speaker\":";
  if (speaker) {
    fmt::format_to(std::back_inserter(out), "{}", *speaker);
  } else {
    out += "null";
  }
}

void write_transcript_segment(const TranscriptSegment& segment, std::string& out) {
  // `replace` turns invalid UTF-8 into U+FFFD instead of throwing.
  out += to_json(segment).dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

}  // namespace nembrosa
