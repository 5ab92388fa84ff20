/*
 * Vets the link and the destination of a model download. check_model_url parses the link and
 * returns its normalized text only for https; model_download_target first judges the path as text
 * and then on disk, through resolve_links. Neither writes anything, and a refusal comes back as an
 * Error.
 */
#include "cmd/model_paths.hpp"

#include <system_error>

#include "common/ascii.hpp"
#include "downloads/download.hpp"
#include "net/download_client.hpp"

namespace nembrosa {

namespace {

// canonical fails when the path does not exist, so both folders must be there before a download
// can be aimed at them.
Result<std::filesystem::path> resolve_links(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::canonical(p, ec);
  if (ec) return Error::from_errno(ec.value());
  return out;
}

}  // namespace

Result<std::string> check_model_url(std::string_view url) {
  auto parsed = net::parse_url(url);
  if (!parsed.ok()) return std::move(parsed).error().context("Invalid model URL");
  if (parsed->scheme != "https") return Error(fmt::format("Model downloads must use https, got {}", parsed->scheme));
  return std::move(parsed->normalized);
}

Result<std::filesystem::path> model_download_target(std::string_view path_text,
                                                    const std::filesystem::path& models_folder) {
  const std::filesystem::path path(path_text);
  // Lowered for the comparison only: "Tiny.GGUF" passes and keeps its spelling in the result.
  const std::string ext = ascii_lower(path.extension().string());
  if (ext != ".bin" && ext != ".gguf") return Error(fmt::format("{} is not a .bin or .gguf model file", path_text));
  if (!path.is_absolute()) return Error(fmt::format("{} is not an absolute path", path_text));
  for (const auto& part : path) {
    if (part == "..") return Error(fmt::format("{} must not contain '..'", path_text));
  }
  const std::filesystem::path name = path.filename();
  if (name.empty()) return Error(fmt::format("{} has no file name", path_text));
  if (!path.has_parent_path()) return Error(fmt::format("{} has no parent folder", path_text));

  auto folder = resolve_links(models_folder);
  if (!folder.ok()) {
    return std::move(folder).error().context(
        fmt::format("Failed to resolve the models folder {}", models_folder.string()));
  }
  auto parent = resolve_links(path.parent_path());
  if (!parent.ok()) {
    return std::move(parent).error().context(fmt::format("Failed to resolve {}", path.parent_path().string()));
  }
  // Equality rather than a prefix match, so a subfolder such as models/old/a.bin is refused too.
  if (*parent != *folder) {
    return Error(fmt::format("{} is outside the models folder {}", path_text, folder->string()));
  }
  // The file itself need not exist yet, so only its parent was resolved; the link checks run on
  // the very path that is returned.
  std::filesystem::path target = *parent / name;
  if (nembrosa::is_symlink(target) || nembrosa::is_symlink(with_suffix(target, ".part"))) {
    return Error(fmt::format("{} is a symlink", path_text));
  }
  return target;
}

}  // namespace nembrosa
