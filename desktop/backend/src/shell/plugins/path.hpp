// The core path plugin: the user's folders and lexical path operations.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "core/app_paths.hpp"
#include "core/env.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

// The folder numbers of "resolve_directory" that this program answers, as
// the page's client numbers them.
enum class BaseDirectory : int {
  Document = 6,
  Download = 7,
  AppData = 14,
  AppLocalData = 15,
  Home = 21,
};

// Runs one path command ("join", "resolve_directory", ...) with its JSON arguments.
Result<nlohmann::json> run_path_command(std::string_view command, const nlohmann::json& args,
                                        const AppPaths& paths, const EnvLookup& env = process_env());

std::unique_ptr<Plugin> path_plugin();

}  // namespace nembrosa::shell
