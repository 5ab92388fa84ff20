#include "core/app_paths.hpp"

namespace nembrosa {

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

}  // namespace nembrosa
