// The updater's HTTPS requests, in one place. Verification is always on;
// plain HTTP and every other scheme are refused, redirects included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace nembrosa::shell {

struct FetchOptions {
  // Test builds only: the authority of the loopback test server, in place of the system's.
  std::optional<std::string> ca_bundle;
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
