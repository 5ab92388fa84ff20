// The updater's HTTPS requests, in one place, over the program's HTTPS client
// (net/, which sits below the shell and has no GTK). Verification is always
// on; plain HTTP and every other scheme are refused, redirects included.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "net/download_client.hpp"

namespace nembrosa::shell {

struct FetchOptions {
  // The system's authorities, and in test builds the suites' own besides them.
  net::DownloadTrust trust;
  // A manifest is small: all of it comes within this, or the address is not answering.
  std::chrono::milliseconds text_within{std::chrono::seconds(60)};
  // A package may take long on a slow line, but each such window brings
  // `stall_bytes` or the transfer is wedged, not slow; the head comes within one.
  std::chrono::milliseconds stall_window{std::chrono::seconds(30)};
  std::uint64_t stall_bytes = 256 * 30;
};

// Called once the response starts (the announced length, if any) and for each
// chunk received.
struct FetchProgress {
  std::function<void(std::optional<std::uint64_t> announced)> started;
  std::function<void(std::size_t chunk)> chunk;
};

// The body of `url`, at most `max_bytes` of it (more is an error).
Result<std::string> fetch_text(const std::string& url, std::size_t max_bytes, const FetchOptions& options);

// The body of `url` into `target` (created, mode 0600), at most `max_bytes`.
Status fetch_to_file(const std::string& url, const std::filesystem::path& target, std::uint64_t max_bytes,
                     const FetchOptions& options, const FetchProgress& progress);

}  // namespace nembrosa::shell
