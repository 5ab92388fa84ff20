// The built interface carried inside the program (generated at build time from
// desktop/dist by tools/embed_assets), and the way to read one file back.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/embedded_asset.hpp"

namespace nembrosa::shell {

// Every file of the interface, sorted by path ("/index.html", "/assets/...").
std::span<const EmbeddedAsset> embedded_assets();

// The file at `path` (with its leading "/"), or nullptr.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The file's original bytes. Fails if the stored stream is damaged or does not
// decompress to exactly `asset.size` bytes.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace nembrosa::shell
