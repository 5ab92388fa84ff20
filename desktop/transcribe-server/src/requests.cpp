#include "requests.hpp"

#include "common/json_record.hpp"

namespace nembrosa {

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

Result<LoadRequest> parse_load_request(std::string_view body) {
  const json v = NEMBROSA_TRY(parse_json_strict(body));
  return from_json<LoadRequest>(v);
}

Result<MetadataRequest> parse_metadata_request(std::string_view body) {
  const json v = NEMBROSA_TRY(parse_json_strict(body));
  return from_json<MetadataRequest>(v);
}

}  // namespace nembrosa::server
