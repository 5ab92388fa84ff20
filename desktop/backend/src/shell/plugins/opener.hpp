// Opening links and files with the desktop's handlers, and showing files in
// the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

using LaunchDone = std::function<void(Status)>;

// A URI ("https://...", "file:///...") or an absolute path, with the desktop's
// default handler for it. `done` runs on the main thread. Main thread only.
void open_with_default_app(std::string_view uri_or_path, LaunchDone done = {});
// Shows `path` selected in the file manager ("org.freedesktop.FileManager1"
// on the session bus); without one, opens the folder that holds it.
void reveal_in_file_manager(const std::filesystem::path& path, LaunchDone done = {});

// Why "open_url" refuses `url` for this call's scope, or none when it may open.
std::optional<std::string> open_url_refusal(const CallScope& scope, std::string_view url);

// "opener": "open_url" {url}, "open_path" {path}, "reveal_item_in_dir" {path}.
std::unique_ptr<Plugin> opener_plugin();

}  // namespace nembrosa::shell
