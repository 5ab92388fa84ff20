// One file of the embedded interface, stored brotli-compressed in the program.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace nembrosa::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view mime;
  std::span<const unsigned char> brotli;
  std::size_t size;  // decompressed size
};

}  // namespace nembrosa::shell
