// The checks of a model download's link and target before anything is fetched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace nembrosa {

// The link in normalized form; it must be https (in any letter case).
Result<std::string> check_model_url(std::string_view url);

// Where a model download of `path` goes: a ".bin" or ".gguf" file directly in
// the models folder (both compared after resolving links), neither the file
// nor its ".part" a link. The result is under the resolved folder.
Result<std::filesystem::path> model_download_target(std::string_view path, const std::filesystem::path& models_folder);

}  // namespace nembrosa
