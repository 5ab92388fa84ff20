// "pull": fetches a model over HTTPS into a ".part" file beside the target,
// checks it, and moves it into place.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"

namespace nembrosa::server {

struct PullOptions {
  std::string url;
  std::string target;
  std::optional<std::uint64_t> size;
  std::string sha256;  // hex, any case; empty: not checked
};

Status pull_model(const PullOptions& opts);

}  // namespace nembrosa::server
