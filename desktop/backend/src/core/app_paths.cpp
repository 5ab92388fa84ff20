#include "core/app_paths.hpp"

#include <fstream>

namespace nembrosa {

Result<std::filesystem::path> AppPaths::document_dir() const {
  return Error("the documents folder is not known here");
}
Result<std::filesystem::path> AppPaths::download_dir() const {
  return Error("the downloads folder is not known here");
}

XdgAppPaths::XdgAppPaths(std::string identifier, EnvLookup env)
    : identifier_(std::move(identifier)), env_(std::move(env)) {}

Result<std::filesystem::path> XdgAppPaths::base(std::string_view xdg_var,
                                                std::string_view home_suffix,
                                                std::string_view what) const {
  // The base-directory rules ignore relative values.
  if (auto v = env_(xdg_var); v && !v->empty() && std::filesystem::path(*v).is_absolute())
    return std::filesystem::path(*v) / identifier_;
  if (auto home = env_("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute())
    return std::filesystem::path(*home) / home_suffix / identifier_;
  return Error(fmt::format("cannot resolve the {} folder: neither {} nor HOME is an absolute path",
                           what, xdg_var));
}

Result<std::filesystem::path> XdgAppPaths::app_data_dir() const {
  return base("XDG_DATA_HOME", ".local/share", "application data");
}
Result<std::filesystem::path> XdgAppPaths::app_config_dir() const {
  return base("XDG_CONFIG_HOME", ".config", "application configuration");
}
Result<std::filesystem::path> XdgAppPaths::app_cache_dir() const {
  return base("XDG_CACHE_HOME", ".cache", "application cache");
}

// user-dirs.dirs lines read KEY="$HOME/Some/Where" or KEY="/absolute"; a
// value that names HOME itself means the folder is switched off, and then the
// usual name under HOME is used, as for a missing file.
Result<std::filesystem::path> XdgAppPaths::user_dir(std::string_view key, std::string_view fallback,
                                                   std::string_view what) const {
  auto home = env_("HOME");
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute())
    return Error(fmt::format("cannot resolve the {} folder: HOME is not an absolute path", what));
  std::filesystem::path config;
  if (auto v = env_("XDG_CONFIG_HOME"); v && !v->empty() && std::filesystem::path(*v).is_absolute())
    config = *v;
  else
    config = std::filesystem::path(*home) / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  // The file is a handful of short lines; anything longer is not ours to read.
  for (int n = 0; n < 256 && std::getline(in, line); ++n) {
    if (line.size() > 4096 || !line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
      continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::filesystem::path dir;
    if (value.starts_with("$HOME/")) {
      dir = std::filesystem::path(*home) / value.substr(6);
    } else if (value.starts_with("/")) {
      dir = value;
    } else {
      continue;
    }
    if ((dir / "").lexically_normal() != (std::filesystem::path(*home) / "").lexically_normal()) return dir;
  }
  return std::filesystem::path(*home) / fallback;
}

Result<std::filesystem::path> XdgAppPaths::document_dir() const {
  return user_dir("XDG_DOCUMENTS_DIR", "Documents", "documents");
}
Result<std::filesystem::path> XdgAppPaths::download_dir() const {
  return user_dir("XDG_DOWNLOAD_DIR", "Downloads", "downloads");
}

}  // namespace nembrosa
