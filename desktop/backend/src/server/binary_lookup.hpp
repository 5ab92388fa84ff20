// Finding the transcription server's executable and the ffmpeg beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace nembrosa::server {

inline constexpr std::string_view kServerBinaryName = "nembrosa-transcribe-server";

// Where the executable may be. Each member stands for one place; the
// resource folder's failure stops the search.
struct BinaryLocations {
  std::function<Result<std::filesystem::path>()> resource_dir;
  std::optional<std::filesystem::path> exe_dir;
  std::vector<std::filesystem::path> fixed_dirs = {
      "/usr/lib/nembrosa-transcribe", "/usr/lib/nembrosa-daverizezi/binaries",
      "/opt/nembrosa-transcribe", "/opt/nembrosa-daverizezi/binaries"};
  std::optional<std::string> path_var;
  std::optional<std::string> home_var;
  // Build trees keep the server in a folder of its own: NEMBROSA_SERVER_PATH
  // names it (the file itself), tried after every other place.
  std::optional<std::filesystem::path> override_path;
};
// The program's own places: the resource folder is the running executable's folder.
BinaryLocations default_binary_locations();
Result<std::filesystem::path> find_server_binary(const BinaryLocations& where);
std::optional<std::filesystem::path> resource_ffmpeg_path(const BinaryLocations& where);

}  // namespace nembrosa::server
