// Starting at login through an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/<identifier>.desktop".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/env.hpp"
#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

// The arguments a login start passes: the main window starts hidden.
inline const std::vector<std::string> kAutostartArgs = {"--hidden"};

// One argument of an Exec line, quoted where the desktop-entry rules require
// it and with "%" doubled (before the key file's own string escaping, which
// the writer adds).
std::string desktop_exec_quote(std::string_view arg);
// The Exec value: the program and its arguments, each as desktop_exec_quote makes it.
std::string desktop_exec_line(const std::filesystem::path& program,
                              const std::vector<std::string>& args);
// A "[Desktop Entry]" file of an application: Type, Version, Name, Exec and
// Terminal (false), then `extra` in order (GKeyFile escapes the values).
using DesktopEntryValue = std::variant<std::string, bool>;
std::string desktop_entry_text(std::string_view app_name, const std::string& exec,
                               const std::vector<std::pair<std::string, DesktopEntryValue>>& extra);
// `file_name` in the folder `sub` of the user's XDG base folder `var` (used when
// absolute), else of "$HOME/<home_fallback>".
Result<std::filesystem::path> xdg_user_file(const EnvLookup& env, const char* var,
                                            std::string_view home_fallback, std::string_view sub,
                                            std::string_view file_name);
// The whole entry file.
std::string autostart_entry_text(std::string_view app_name, const std::filesystem::path& program,
                                 const std::vector<std::string>& args);
// Where the entry lives for `identifier`.
Result<std::filesystem::path> autostart_entry_path(std::string_view identifier,
                                                   const EnvLookup& env = process_env());

// For the start-up routine and the plugin: the entry of this program.
Result<bool> autostart_is_enabled(const App& app);
// Writes (or rewrites) the entry with this executable's path and kAutostartArgs.
Status autostart_enable(const App& app);
// Removes the entry; no entry is fine.
Status autostart_disable(const App& app);

// "autostart": "enable", "disable", "is_enabled".
std::unique_ptr<Plugin> autostart_plugin();

}  // namespace nembrosa::shell
