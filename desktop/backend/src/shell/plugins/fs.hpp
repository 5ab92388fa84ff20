// The file-system plugin: the sixteen file commands the pages may call, each
// path normalised and held against the call's scope before anything is touched.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "core/app_paths.hpp"
#include "core/env.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

// Whole-file reads (bytes or text) larger than this are refused: they travel
// through memory to the page.
inline constexpr std::uintmax_t kFsMaxReadBytes = 512ull * 1024 * 1024;

// A reply: JSON, or bytes for the page to receive as a byte body.
struct FsReply {
  nlohmann::json json;
  std::optional<std::string> bytes;
};

// The folders of the scope's path variables for this user.
PathVars fs_path_vars(const AppPaths& paths, const EnvLookup& env = process_env());

// Runs one command ("read_file", "mkdir", ...) with its JSON arguments; for
// the byte-body commands ("write_file", "write"), `body` holds the bytes and
// `args` the other arguments. Blocking: the plugin runs it off the main thread.
Result<FsReply> run_fs_command(std::string_view command, const nlohmann::json& args,
                               const std::optional<std::string>& body, const CallScope& scope,
                               const PathVars& vars);

std::unique_ptr<Plugin> fs_plugin();

}  // namespace nembrosa::shell
