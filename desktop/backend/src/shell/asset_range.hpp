// The "asset" scheme over the user's local files: which file an address
// names, and the HTTP reply (status, ranges) for it. Media elements seek with
// Range requests, so partial replies matter here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fs_util.hpp"

namespace nembrosa::shell {

struct AssetTarget {
  std::filesystem::path path;  // absolute and lexically normal
};

// The file an asset address names. `uri_path_percent_encoded` is the URI's
// path: "/%2Fhome%2Fu%2Fa.mp3" (what the page API makes) or "/home/u/a.mp3".
// Fails on a malformed escape, a NUL byte or a path that is not absolute.
Result<AssetTarget> resolve_asset_path(std::string_view uri_path_percent_encoded);

struct AssetFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens the file for reading. Links are followed (media libraries are full of
// them), but what is opened must be a regular file: a folder is refused, never listed.
// Everything after this check reads the descriptor it returns, never the path
// again: a file swapped at the path meanwhile (for a FIFO, say) is not served.
Result<AssetFile> open_asset_file(const std::filesystem::path& path);

// Up to `length` bytes of the file from `offset`; fewer when it has shrunk since it was opened.
Result<std::string> read_asset_window(const AssetFile& file, std::uint64_t offset, std::uint64_t length);

// The reply to one request for a file of `file_size` bytes.
struct AssetPlan {
  int status = 200;                          // 200, 206, 405 or 416
  std::optional<std::string> content_range;  // "bytes a-b/size" (206) or "bytes */size" (416)
  std::uint64_t offset = 0;                  // first byte of the window
  std::uint64_t length = 0;                  // bytes in the window; also the Content-Length
  bool send_body = false;                    // false for HEAD and for 405/416
};

// GET or HEAD with an optional Range header. One range ("bytes=a-b",
// "bytes=a-", "bytes=-n") gives 206 with that window, cut to `max_range_reply`
// bytes (the client asks again for the rest); a window past the end gives 416.
// Several ranges, another unit or a malformed header are answered with the
// whole file (200), which HTTP allows for any Range the server does not honour.
AssetPlan plan_asset_response(std::string_view method, const std::optional<std::string>& range,
                              std::uint64_t file_size,
                              std::uint64_t max_range_reply = std::numeric_limits<std::uint64_t>::max());

// The Content-Type for a file by its extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string_view mime_for_path(std::string_view path);

}  // namespace nembrosa::shell
