/*
 * Picks the settings the commands run with: the application's managed ones when it has them,
 * otherwise one fallback built once and shared by later calls.
 */
#include "cmd/settings.hpp"

#include "cmd/ytdlp.hpp"
#include "shell/app.hpp"

namespace nembrosa {

CommandSettings build_command_settings() {
  CommandSettings settings;
  settings.ytdlp_hosts = build_ytdlp_hosts();
  return settings;
}

std::shared_ptr<const CommandSettings> command_settings(const shell::App& app) {
  if (auto managed = app.try_state<CommandSettings>()) return managed;
  static const auto fallback = std::make_shared<const CommandSettings>(build_command_settings());
  return fallback;
}

}  // namespace nembrosa
