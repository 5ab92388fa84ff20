// The "store" plugin: pages open key-value stores by a file name inside the
// application data folder and share the process's one store per file with
// the backend and every other window.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "app.hpp"

namespace nembrosa::shell {

// The event by which every window hears of every change of a store it has
// loaded: {path, key, value (null when removed), exists}. Pages cannot emit it.
inline constexpr std::string_view kStoreChangeEvent = "plugin:store|change";

// The file a page means by `name`: relative to `data_dir`, without "..", and
// not leaving the folder through a link either.
Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& data_dir,
                                                 std::string_view name);

std::unique_ptr<Plugin> make_store_plugin();

}  // namespace nembrosa::shell
