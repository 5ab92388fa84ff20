// The configuration commands and the store helpers that later commands use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"
#include "config/config_store.hpp"
#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa {

// With a url sets "api.baseUrl" to it, with none deletes it; then saves at once.
Status set_api_base_url(const shell::App& app, std::optional<std::string> url);
// Reloads the shared store from "app_config.json".
Status reload_config_store(const shell::App& app);

// The command's work: checks that `contents` is a JSON object, then replaces
// the configuration file through "app_config.json.tmp" (mode 0600) and
// reloads the store, with no save of the store in between.
Status write_config_atomically(const shell::App& app, std::string_view contents);

namespace cmd {

struct WriteConfigArgs {
  std::string contents;
  static constexpr RecordFields fields{"WriteConfigArgs", field("contents", &WriteConfigArgs::contents)};
};


void get_config_path(shell::Invoke invoke);
void write_config_atomically(shell::Invoke invoke, WriteConfigArgs args);

}  // namespace cmd

}  // namespace nembrosa
