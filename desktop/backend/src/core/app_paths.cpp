#include "core/app_paths.hpp"

#include <cstdio>
#include <optional>
#include <string>

namespace nembrosa {

namespace {

// The documents folder of the XDG user folders: XDG_DOCUMENTS_DIR in
// user-dirs.dirs, "$HOME/..." or an absolute path.
Result<std::filesystem::path> xdg_documents_dir(const EnvLookup& env) {
  const auto home = env("HOME");
  if (!home || home->empty() || home->front() != '/') {
    return Error("cannot resolve the documents folder: HOME is not an absolute path");
  }
  std::filesystem::path config;
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') {
    config = *x;
  } else {
    config = std::filesystem::path(*home) / ".config";
  }
  const auto file = config / "user-dirs.dirs";
  std::FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) {
    return Error::last_os_error().context(
        fmt::format("cannot resolve the documents folder: cannot read {}", file.string()));
  }
  std::optional<std::string> value;
  // The file is a handful of short lines; anything beyond this is not one.
  constexpr std::size_t kMaxBytes = 64 * 1024;
  std::string text;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < kMaxBytes) text.append(buf, got);
  std::fclose(f);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    std::string v;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        v.push_back(line[++i]);
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        v.push_back(line[i]);
      }
    }
    if (closed) value = std::move(v);
  }
  if (!value) {
    return Error(fmt::format("cannot resolve the documents folder: no XDG_DOCUMENTS_DIR in {}", file.string()));
  }
  std::string dir;
  if (value->starts_with("$HOME")) {
    std::string_view rest = std::string_view(*value).substr(5);
    if (!rest.empty() && rest.front() != '/') {
      return Error(fmt::format("cannot resolve the documents folder: {:?} is not a folder", *value));
    }
    dir = *home + std::string(rest);
  } else if (!value->empty() && value->front() == '/') {
    dir = *value;
  } else {
    return Error(
        fmt::format("cannot resolve the documents folder: {:?} is neither absolute nor under $HOME", *value));
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string home_dir = *home;
  while (home_dir.size() > 1 && home_dir.back() == '/') home_dir.pop_back();
  // The user-folder rules read a folder set to the home folder itself as switched off.
  if (dir == home_dir) {
    return Error("cannot resolve the documents folder: it is switched off (set to the home folder)");
  }
  return std::filesystem::path(dir);
}

}  // namespace

Result<std::filesystem::path> AppPaths::document_dir() const {
  return Error("cannot resolve the documents folder: no user folders are known");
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

Result<std::filesystem::path> XdgAppPaths::document_dir() const { return xdg_documents_dir(env_); }

}  // namespace nembrosa
