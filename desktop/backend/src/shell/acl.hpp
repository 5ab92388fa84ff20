// The permission tables: which window may call which plugin command, and the
// scopes (folders, addresses) a plugin may act within for that call.
//
// The tables are fixed at build time; nothing adds capabilities while the
// program runs. Application commands never come here: every window may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace nembrosa::shell {

// Where the calling page comes from: our own interface, or anywhere else.
// No grant admits a remote page.
enum class OriginKind { Local, Remote };

// The shell's own command by which a page fetches data sent to it over a
// channel; it is admitted without a table entry.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel|fetch";

// The "app" plugin's command (the part after "|") that reports the shell's version.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The allow and deny lists handed to a plugin for one admitted call: the
// command scopes of the matched grants, then the plugin's own scope. Entries
// are JSON objects as the tables carry them: {"path": ..., "requireLiteralLeadingDot": ...}
// for "fs", {"url": ...} for "opener" and "http".
struct CallScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Checks one call of `plugin_command` ("plugin:NAME|CMD") from the web view
// `webview_label` of the window `window_label`. On refusal the error's short
// form is "Command {plugin_command} not allowed by ACL", the text the page's
// promise is rejected with.
Result<CallScope> resolve_plugin_access(std::string_view window_label,
                                        std::string_view webview_label, OriginKind origin,
                                        std::string_view plugin_command);

// Every plugin command of the allowed table (171), for tests and for code
// that lists what the interface may call.
std::span<const std::string_view> allowed_plugin_commands();

// Plugin commands granted to the window "main" alone, outside that table (the
// credential store).
std::span<const std::string_view> main_window_only_commands();

// The folders the file-system scope's path variables stand for. An empty
// folder (not resolvable on this machine) makes the entries that use it match nothing.
struct PathVars {
  std::filesystem::path app_config;      // $APPCONFIG
  std::filesystem::path app_data;        // $APPDATA
  std::filesystem::path app_local_data;  // $APPLOCALDATA
  std::filesystem::path app_cache;       // $APPCACHE
  std::filesystem::path app_log;         // $APPLOG
  std::filesystem::path home;            // $HOME
  std::filesystem::path config;          // $CONFIG
  std::filesystem::path data;            // $DATA
};

// Turns a path from a page into the form the scope matches: it must be
// absolute; "." components and repeated or trailing slashes are dropped and
// ".." is resolved lexically (".." at the root stays at the root). Links are
// not resolved: matching is by name, like the scope's entries.
Result<std::filesystem::path> normalize_scope_path(std::string_view path);

// Whether the file-system scope of a call admits `path`, which must already be
// normalised (see normalize_scope_path; anything else is refused): it matches
// an allow entry and no deny entry. In "path" patterns a leading "$VAR" is the
// folder of that variable, taken literally; "*" matches within one component,
// "**" across any number of them (none included); with
// "requireLiteralLeadingDot" true, or not given, no wildcard matches a name
// that begins with a dot.
bool fs_path_allowed(const CallScope& scope, const std::filesystem::path& absolute_normalized_path,
                     const PathVars& vars);

// Whether the address scope of a call (opener, http) admits `url`: it matches
// an allow entry and no deny entry. See acl.cpp for the pattern dialect.
bool url_allowed(const CallScope& scope, std::string_view url);

}  // namespace nembrosa::shell
