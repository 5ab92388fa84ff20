// JSON request bodies of the HTTP API, read with the project's strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace nembrosa::server {

struct LoadRequest {
  std::string path;
  std::optional<std::int32_t> gpu_device;
  std::optional<bool> no_gpu;
};

struct MetadataRequest {
  std::string path;
};

Result<LoadRequest> parse_load_request(std::string_view body);
Result<MetadataRequest> parse_metadata_request(std::string_view body);

}  // namespace nembrosa::server
