// What a drag source offers as text/uri-list, turned into the local paths a
// drop on one of our windows carries. No GTK here: GLib only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace nembrosa::shell {

// A list larger than this is refused whole: no file manager sends that much.
inline constexpr std::size_t kMaxUriListBytes = 4u << 20;
// Paths past this many are left out (and counted as skipped).
inline constexpr std::size_t kMaxDroppedPaths = 1024;
// Longer decoded paths are skipped (PATH_MAX on Linux).
inline constexpr std::size_t kMaxDroppedPathBytes = 4096;

struct DroppedPaths {
  std::vector<std::string> paths;  // absolute, in the order the source gave them
  // Entries that were not local files (other schemes, other hosts), could not
  // be decoded, were not UTF-8, were too long, or came past the limit.
  std::size_t skipped = 0;
};

// file:// URIs (with no host, "localhost" or `local_host`) become paths; the
// rest is skipped. Comment lines and CR LF endings are those of the format.
Result<DroppedPaths> paths_from_uri_list(std::string_view data, std::string_view local_host);

}  // namespace nembrosa::shell
