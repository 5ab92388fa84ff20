// "updater": finds a newer version at the build's update addresses, fetches
// its package over HTTPS, checks its signature against the build's key and
// installs it over the program's folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/updater/update_fetch.hpp"

namespace nembrosa::shell {

struct UpdaterOptions {
  FetchOptions fetch;
  // {"endpoints": [...], "pubkey": "..."}; none: the application context's.
  std::optional<nlohmann::json> settings;
};

std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options = {});

}  // namespace nembrosa::shell
