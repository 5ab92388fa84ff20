#include "core/records.hpp"

namespace nembrosa {

void write_transcript_segment(const TranscriptSegment& segment, std::string& out) {
  // `replace` turns invalid UTF-8 into U+FFFD instead of throwing.
  out += to_json(segment).dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

}  // namespace nembrosa
