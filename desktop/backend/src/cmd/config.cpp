/*
 * Changes the configuration along two paths that meet in the shared store. set_api_base_url edits
 * the store and lets it save the file, while write_config_atomically replaces the file and makes
 * the store read it again. The helpers return a Status, which the commands turn into a reply or a
 * rejection.
 */
#include "config.hpp"

#include "common/fs_util.hpp"
#include "core/command_args.hpp"
#include "common/json_record.hpp"
#include "core/logging.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::cmd::config";
constexpr std::string_view kApiBaseUrlKey = "api.baseUrl";
// The command's own temporary file; the store's saves use other names.
constexpr std::string_view kTempName = "app_config.json.tmp";

// Text such as "[]" is valid JSON and still refused, while "{}" passes.
Status check_contents(std::string_view contents) {
  auto value = NEMBROSA_TRY(parse_json_strict(contents).context("config contents are not valid JSON"));
  // Anything but an object would replace every setting with nothing usable.
  if (!value.is_object()) {
    return json_invalid_type(value, "a map").context("config contents are not a JSON object");
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<ConfigStore>> open_config_store(const shell::App& app) {
  return open_config_store(app.paths());
}

Status set_api_base_url(const shell::App& app, std::optional<std::string> url) {
  auto store = NEMBROSA_TRY(open_config_store(app));
  // Only a missing url removes the key; an empty string is stored as a value.
  if (url) {
    store->set(std::string(kApiBaseUrlKey), std::move(*url));
  } else {
    store->remove(kApiBaseUrlKey);
  }
  return store->save();
}

Status reload_config_store(const shell::App& app) {
  auto store = NEMBROSA_TRY(open_config_store(app));
  return store->reload();
}

Status write_config_atomically(const shell::App& app, std::string_view contents) {
  // Checked before the folder or the store is touched, so bad contents leave both the file and the
  // settings as they were.
  NEMBROSA_TRY(check_contents(contents));
  const auto folder = NEMBROSA_TRY(app.paths().app_data_dir());
  auto store = NEMBROSA_TRY(open_config_store(app));
  // A save of the store landing between our rename and the reload would
  // put the old settings back.
  auto paused = store->pause_saves();
  const AtomicWriteSteps steps{
      "create app config directory",
      "create temporary config file",
      "write temporary config file",
      "sync temporary config file",
      "rename temporary config file over the config file",
      [](const Error& e) { log::warn(kTarget, "{}", e.chain_text()); },
  };
  NEMBROSA_TRY(write_file_atomically(folder, std::string(kConfigFileName), std::string(kTempName),
                                     contents, steps));
  log::debug(kTarget, "wrote config atomically to {}", (folder / kConfigFileName).string());
  // The pause is handed to the reload and held until this function returns, so it spans both the
  // rename and the reading back.
  return store->reload(paused);
}

namespace cmd {

void get_config_path(shell::Invoke invoke) {
  auto path = config_file_path(invoke.handle().paths());
  if (!path.ok()) return invoke.resolver.reject_error(path.error());
  invoke.resolver.resolve(path->string());
}

void write_config_atomically(shell::Invoke invoke, WriteConfigArgs args) {
  // The qualifier is needed: inside cmd the bare name finds the command itself.
  if (auto s = nembrosa::write_config_atomically(invoke.handle(), args.contents); !s.ok()) {
    return invoke.resolver.reject_error(s.error());
  }
  invoke.resolver.resolve(nullptr);
}

}  // namespace cmd

}  // namespace nembrosa
