/*
 * Turns request bodies into typed requests. parse_body rejects blank text, makes one pass that
 * only looks for a syntax error, then parses again for the value. from_json hands that value to
 * the matching JsonRead specialisation, where RecordReader picks out the named fields. The first
 * failure ends the chain, so a caller gets either a whole request or an Error.
 */
#include "requests.hpp"

#include "common/json_record.hpp"

namespace nembrosa {

// The specialisations must stand before the from_json calls below that use them.
template <>
struct JsonRead<server::LoadRequest> {
  static Result<server::LoadRequest> read(const json& v) {
    auto r = NEMBROSA_TRY(RecordReader::open(v, "LoadRequest", {"path", "gpu_device", "no_gpu"}));
    server::LoadRequest req;
    NEMBROSA_TRY(r.read("path", req.path));
    NEMBROSA_TRY(r.read("gpu_device", req.gpu_device));
    NEMBROSA_TRY(r.read("no_gpu", req.no_gpu));
    return req;
  }
};

template <>
struct JsonRead<server::MetadataRequest> {
  static Result<server::MetadataRequest> read(const json& v) {
    auto r = NEMBROSA_TRY(RecordReader::open(v, "MetadataRequest", {"path"}));
    server::MetadataRequest req;
    NEMBROSA_TRY(r.read("path", req.path));
    return req;
  }
};

}  // namespace nembrosa

namespace nembrosa::server {
namespace {

// Finds where a text stops being JSON, so the answer can say so in plain
// words instead of passing on the JSON library's exception text.
class SyntaxCheck final : public nlohmann::json_sax<json> {
 public:
  std::optional<std::size_t> error_at;

  // In these callbacks, true tells the parser to go on; the values are dropped.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_at = position;
    // False ends the parse, so error_at keeps the first error.
    return false;
  }
};

Result<json> parse_body(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Error("the request body is empty: send a JSON object");
  SyntaxCheck check;
  // The return value is not needed, because a syntax error shows in error_at.
  json::sax_parse(body.begin(), body.end(), &check);
  // When the text ends too early, the reported position can lie past its last byte, so it is
  // capped at the body's length.
  if (check.error_at)
    return Error(fmt::format("the request body is not valid JSON (at byte {} of {})",
                             std::min(*check.error_at, body.size()), body.size()));
  return parse_json_strict(body);
}

}  // namespace

Result<LoadRequest> parse_load_request(std::string_view body) {
  const json v = NEMBROSA_TRY(parse_body(body));
  return from_json<LoadRequest>(v);
}

Result<MetadataRequest> parse_metadata_request(std::string_view body) {
  const json v = NEMBROSA_TRY(parse_body(body));
  return from_json<MetadataRequest>(v);
}

}  // namespace nembrosa::server
