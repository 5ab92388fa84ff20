// Links of the application's own scheme ("nembrosa:"): this user's desktop is
// told to open them with the running program, through a desktop entry in the
// user's applications folder and GIO's default-handler list.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

// The schemes of the "deep-link" plugin's desktop settings.
std::vector<std::string> deep_link_schemes(const AppContext& context);

// The entry that opens `schemes` with `program`: its Exec line passes the link
// as the one argument ("%u").
std::string scheme_handler_entry_text(std::string_view app_name, const std::filesystem::path& program,
                                      const std::vector<std::string>& schemes);
// "$XDG_DATA_HOME/applications/<identifier>.desktop" (or under ~/.local/share):
// the same desktop id the launcher entry of the window uses.
Result<std::filesystem::path> scheme_handler_entry_path(std::string_view identifier,
                                                        const EnvLookup& env = process_env());

// Writes the entry when it is missing or names another program, then makes it
// the default handler of each scheme. Nothing is written when all is in place.
Status register_scheme_handler(std::string_view identifier, std::string_view app_name,
                               const std::filesystem::path& program, const std::vector<std::string>& schemes);

// The arguments that are links of one of `schemes` (case-insensitive, after
// leading spaces), in order.
std::vector<std::string> scheme_links(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// "deep-link": "get_current" answers the links this launch was given, or null.
// At start it registers the program for its schemes; a failure is logged and
// the program runs on without it.
std::unique_ptr<Plugin> deep_link_plugin();

}  // namespace nembrosa::shell
