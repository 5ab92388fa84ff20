/*
 * Turns events into the JSON lines sent to the phone and reads the header frame that opens a
 * request. An event passes through event_json and serialize_handoff_event before
 * write_handoff_event hands the line to a PhoneWriter. In the other direction read_handoff_header
 * checks the length, reads the body and gives it to parse_handoff_header. Read and write failures
 * come back as values with a code and a message, and no state is kept between calls.
 */
#include "handoff/protocol.hpp"

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "handoff/host.hpp"

namespace nembrosa::handoff {

namespace {

using ojson = nlohmann::ordered_json;

// Merges the lambdas into one callable so std::visit can pick by alternative; a type added to
// HandoffEvent without a lambda in event_json does not compile.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

// An absent value becomes null, so its key stays in the line. Presence is tested, not the value:
// speaker 0 is written as 0.
ojson optional_value(const auto& v) { return v ? ojson(*v) : ojson(nullptr); }

// Built as ordered_json because plain nlohmann::json sorts its keys, which would put "code" before
// "type" in an error line.
ojson event_json(const HandoffEvent& event) {
  return std::visit(
      Overload{
          [](const event::Paired& e) { return ojson{{"type", "paired"}, {"deviceId", e.device_id}}; },
          [](const event::Accepted&) { return ojson{{"type", "accepted"}}; },
          [](const event::Phase& e) { return ojson{{"type", "status"}, {"phase", e.phase}}; },
          [](const event::Capabilities& e) {
            return ojson{{"type", "capabilities"},
                         {"modelLoaded", e.model_loaded},
                         {"modelName", optional_value(e.model_name)},
                         {"languages", e.languages},
                         {"languageDetection", e.language_detection},
                         {"translation", e.translation},
                         {"maxAudioBytes", e.max_audio_bytes}};
          },
          [](const event::Progress& e) { return ojson{{"type", "progress"}, {"progress", e.progress}}; },
          [](const event::Segment& e) {
            return ojson{{"type", "segment"},
                         {"start", e.start},
                         {"stop", e.stop},
                         {"text", e.text},
                         {"speaker", optional_value(e.speaker)}};
          },
          [](const event::Done& e) {
            return ojson{{"type", "done"},
                         {"text", e.text},
                         {"processingTimeSec", e.processing_time_sec},
                         {"savedPath", optional_value(e.saved_path)}};
          },
          [](const event::Failed& e) {
            return ojson{{"type", "error"}, {"code", e.code}, {"message", e.message}};
          },
      },
      event);
}

}  // namespace

HandoffError handoff_internal_error(const Error& error) { return {"internal_error", error.short_form()}; }

HandoffEvent handoff_phase_event(std::string phase) { return event::Phase{std::move(phase)}; }

std::string serialize_handoff_event(const HandoffEvent& event) {
  try {
    // dump() throws on text that is not valid UTF-8, such as a string cut inside a multi-byte
    // character.
    return event_json(event).dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    log::error(kProtocolTarget, "failed to serialize handoff event: {}", e.what());
    return std::string(kFallbackLine);
  }
}

std::optional<HandoffError> write_handoff_event(PhoneWriter& out, const HandoffEvent& event) {
  auto written = out.write_all(serialize_handoff_event(event));
  // Only a failed write is reported; an event replaced by the fallback line still returns none
  // once that line is out.
  if (!written.ok())
    return HandoffError{"internal_error", fmt::format("failed to write to phone: {}", written.error().chain_text())};
  return std::nullopt;
}

Result<HandoffHeader> parse_handoff_header(std::string_view bytes) {
  // The strict parser refuses trailing text but not trailing whitespace, as the protocol wants.
  auto value = NEMBROSA_TRY(parse_json_strict(bytes));
  return from_json<HandoffHeader>(value);
}

std::variant<HandoffHeader, HandoffError> read_handoff_header(PhoneReader& in) {
  std::uint8_t len[4];
  if (auto r = in.read_exact(len); !r.ok())
    return HandoffError{"invalid_request", fmt::format("failed to read header length: {}", r.error().chain_text())};
  // Each byte is widened before its shift, since a uint8_t would be promoted to signed int. Bytes
  // 00 00 01 2C give 256 + 44 = 300.
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                          (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  // Checked before the buffer is allocated, so the length field cannot demand up to 4 GiB. 8192 is
  // accepted; 0 and 8193 are refused without reading a body.
  if (n == 0 || n > kMaxHandoffHeaderBytes)
    return HandoffError{"invalid_request", fmt::format("header length {} out of range", n)};
  std::vector<std::uint8_t> bytes(n);
  if (auto r = in.read_exact(bytes); !r.ok())
    return HandoffError{"invalid_request", fmt::format("failed to read header: {}", r.error().chain_text())};
  auto header = parse_handoff_header(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!header.ok())
    return HandoffError{"invalid_request", fmt::format("malformed header: {}", header.error().chain_text())};
  return std::move(header).value();
}

}  // namespace nembrosa::handoff
