/*
 * Turns the bytes of a dropped text/uri-list into local paths. An oversized list or one with a NUL
 * inside is refused whole, while a bad entry only adds to the skipped count and the walk goes on
 * to the next.
 */
#include "uri_list.hpp"

#include <glib.h>

#include <cstring>
#include <memory>

namespace nembrosa::shell {

namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

bool local(const char* host, std::string_view local_host) {
  return host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0 ||
         (!local_host.empty() && g_ascii_strcasecmp(host, std::string(local_host).c_str()) == 0);
}

}  // namespace

Result<DroppedPaths> paths_from_uri_list(std::string_view data, std::string_view local_host) {
  if (data.size() > kMaxUriListBytes) {
    return Error(fmt::format("the dropped list of files is too large ({} bytes, at most {})", data.size(),
                             kMaxUriListBytes));
  }
  // A NUL inside would end the list early and hide what follows.
  if (data.find('\0') != std::string_view::npos) return Error("the dropped list of files contains a NUL byte");
  // GLib wants a NUL-terminated string, which a string_view does not promise.
  const std::string text(data);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  DroppedPaths out;
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    // The walk goes on past the limit so that the count stays exact: 1030 good file URIs give 1024
    // paths and skipped = 6.
    if (out.paths.size() == kMaxDroppedPaths) {
      ++out.skipped;
      continue;
    }
    GString_ scheme(g_uri_parse_scheme(*u));
    if (!scheme || g_ascii_strcasecmp(scheme.get(), "file") != 0) {
      ++out.skipped;
      continue;
    }
    char* host_raw = nullptr;
    GString_ path(g_filename_from_uri(*u, &host_raw, nullptr));
    // GLib allocates the host separately from the path; owning it here frees it on the skip path
    // too.
    GString_ host(host_raw);
    if (!path || !local(host.get(), local_host) || std::strlen(path.get()) > kMaxDroppedPathBytes ||
        !g_utf8_validate(path.get(), -1, nullptr)) {
      ++out.skipped;
      continue;
    }
    out.paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  return out;
}

}  // namespace nembrosa::shell
