// The bytes a phone and the desktop exchange for one request: the header
// frame the phone sends first, the reply lines the desktop writes back, and
// the failure of a request with its code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"

namespace nembrosa::handoff {

inline constexpr std::size_t kMaxHandoffHeaderBytes = 8192;
inline constexpr std::uint64_t kMaxAudioBytes = 536'870'912;  // 512 MiB
// Written when an event cannot be serialized (79 bytes with its line feed).
inline constexpr std::string_view kFallbackLine =
    "{\"type\":\"error\",\"code\":\"internal_error\",\"message\":\"failed to serialize event\"}\n";

struct HandoffHeader {
  std::string token;
  std::optional<std::string> device_token;
  std::optional<std::string> device_name;
  std::optional<std::string> op;
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  std::optional<std::string> lang;
  std::optional<bool> translate;
  static constexpr RecordFields fields{
      "HandoffHeader",          field("token", &HandoffHeader::token),
      field("deviceToken", &HandoffHeader::device_token), field("deviceName", &HandoffHeader::device_name),
      field("op", &HandoffHeader::op),       field("filename", &HandoffHeader::filename),
      field("mime", &HandoffHeader::mime),   field("lang", &HandoffHeader::lang),
      field("translate", &HandoffHeader::translate)};
};

struct HandoffError {
  std::string code;
  std::string message;
  bool operator==(const HandoffError&) const = default;
};

// "internal_error" with the failure's top-level message.
HandoffError handoff_internal_error(const Error& error);

namespace event {
struct Paired {
  std::string device_id;
};
struct Accepted {};
struct Phase {
  std::string phase;
};
struct Capabilities {
  bool model_loaded = false;
  std::optional<std::string> model_name;
  std::vector<std::string> languages;
  bool language_detection = false;
  bool translation = false;
  std::uint64_t max_audio_bytes = kMaxAudioBytes;
};
struct Progress {
  std::int32_t progress = 0;
};
struct Segment {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::string text;
  std::optional<std::int32_t> speaker;
};
struct Done {
  std::string text;
  std::uint64_t processing_time_sec = 0;
  std::optional<std::string> saved_path;
};
struct Failed {
  std::string code;
  std::string message;
};
}  // namespace event

using HandoffEvent = std::variant<event::Paired, event::Accepted, event::Phase, event::Capabilities,
                                  event::Progress, event::Segment, event::Done, event::Failed>;

// The "status" event of a phase ("loading_model", "transcribing").
HandoffEvent handoff_phase_event(std::string phase);

// The event's line, compact JSON with "type" first and a line feed; the
// fallback line (logged at ERROR) when it cannot be written.
std::string serialize_handoff_event(const HandoffEvent& event);

// The two directions of a request's stream, as the protocol uses them.
class PhoneReader {
 public:
  virtual ~PhoneReader() = default;
  // Exactly out.size() bytes; an error when the direction ends first.
  virtual Status read_exact(std::span<std::uint8_t> out) = 0;
  // What has arrived, at most `max` bytes; an empty piece once the direction ended.
  virtual Result<std::vector<std::uint8_t>> read_some(std::size_t max) {
    (void)max;
    return Error("this reader reads only whole frames");
  }
};
class PhoneWriter {
 public:
  virtual ~PhoneWriter() = default;
  virtual Status write_all(std::string_view bytes) = 0;
};

// A write failure is "internal_error", "failed to write to phone: {}".
std::optional<HandoffError> write_handoff_event(PhoneWriter& out, const HandoffEvent& event);

// The header value under the protocol's rules (duplicates refused, only
// whitespace after it); the error is the JSON reader's description.
Result<HandoffHeader> parse_handoff_header(std::string_view bytes);
// The 4-byte big-endian length, then that many bytes of header.
std::variant<HandoffHeader, HandoffError> read_handoff_header(PhoneReader& in);

}  // namespace nembrosa::handoff
