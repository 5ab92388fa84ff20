/*
 * Decides whether a window may call a plugin command, and which paths and addresses that call may
 * touch. resolve_plugin_access looks the command up in tables built once from the lists below,
 * checks window label, webview label and origin, and returns the allow and deny entries that
 * apply. The caller passes that scope to fs_path_allowed or url_allowed, which match a path or an
 * address against the entries. In both, one allow entry must match and no deny entry may. What is
 * not listed, or cannot be parsed, is refused.
 */
#include "acl.hpp"
#include "common/ascii.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace nembrosa::shell {

namespace {

// ---- The allowed table ------------------------------------------------------

constexpr auto kAllowedCommands = std::to_array<std::string_view>({
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:clipboard-manager|write_text",
    "plugin:deep-link|get_current",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:fs|copy_file",
    "plugin:fs|create",
    "plugin:fs|exists",
    "plugin:fs|ftruncate",
    "plugin:fs|mkdir",
    "plugin:fs|read_dir",
    "plugin:fs|read_file",
    "plugin:fs|read_text_file",
    "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next",
    "plugin:fs|remove",
    "plugin:fs|rename",
    "plugin:fs|truncate",
    "plugin:fs|write",
    "plugin:fs|write_file",
    "plugin:fs|write_text_file",
    "plugin:global-shortcut|is_registered",
    "plugin:global-shortcut|register",
    "plugin:global-shortcut|unregister",
    "plugin:global-shortcut|unregister_all",
    "plugin:http|fetch",
    "plugin:http|fetch_cancel",
    "plugin:http|fetch_cancel_body",
    "plugin:http|fetch_read_body",
    "plugin:http|fetch_send",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:os|arch",
    "plugin:os|locale",
    "plugin:os|os_type",
    "plugin:os|platform",
    "plugin:os|version",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:store|clear",
    "plugin:store|delete",
    "plugin:store|entries",
    "plugin:store|get",
    "plugin:store|get_store",
    "plugin:store|has",
    "plugin:store|keys",
    "plugin:store|length",
    "plugin:store|load",
    "plugin:store|reload",
    "plugin:store|reset",
    "plugin:store|save",
    "plugin:store|set",
    "plugin:store|values",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|print",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window-state|restore_state",
    "plugin:window-state|save_window_state",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|destroy",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|set_focus",
    "plugin:window|show",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|unminimize",
});
// Makes an entry added or dropped by accident fail to compile; change the number together with the
// list.
static_assert(kAllowedCommands.size() == 171);

constexpr auto kIndicatorCommands = std::to_array<std::string_view>({
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:os|locale",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
});

// Window-label patterns of the two groups; glob patterns against the whole
// label, plain labels here.
constexpr auto kMainGroup = std::to_array<std::string_view>({"main", "meeting-prompt"});
// The indicator window has a list of its own, much shorter than the main group's. A command meant
// for both must stand in both lists.
constexpr auto kIndicatorGroup = std::to_array<std::string_view>({"dictation-indicator"});

// Beyond the table: the credential store holds the API keys, and only the
// main window's settings and AI features need them.
constexpr auto kMainWindowOnlyCommands = std::to_array<std::string_view>({
    "plugin:credentials|delete",
    "plugin:credentials|get",
    "plugin:credentials|set",
});
// Leaves out "meeting-prompt", which shares the general table with the main window but gets no
// credential commands.
constexpr auto kMainWindow = std::to_array<std::string_view>({"main"});

// The HTTP commands that carry a command scope of their own, with its id.
constexpr std::pair<std::string_view, std::uint64_t> kHttpScoped[] = {
    {"plugin:http|fetch", 1},           {"plugin:http|fetch_cancel", 2},
    {"plugin:http|fetch_send", 3},      {"plugin:http|fetch_read_body", 4},
    {"plugin:http|fetch_cancel_body", 5},
};

// One way in to a command: window, webview and origin must all fit the same grant. A command may
// have several grants, and one that fits is enough.
struct Grant {
  std::span<const std::string_view> windows;
  // Webview-label patterns; empty in every grant, which leaves the webview unconstrained.
  std::span<const std::string_view> webviews;
  OriginKind origin = OriginKind::Local;
  // Key into Tables::command_scopes. A grant without it still admits the call but adds no command
  // scope.
  std::optional<std::uint64_t> scope_id;
};

// Entries are JSON objects with a "path" or a "url" member, read by fs_entry_matches and
// url_entry_matches. build_tables fills the allow lists and leaves deny empty.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Tables {
  // The keys are views into the constant lists above, which live as long as the program, so they
  // cannot dangle.
  std::map<std::string_view, std::vector<Grant>, std::less<>> allowed;
  // The denied table is empty, so a refusal by it cannot happen and is not modelled.
  std::map<std::uint64_t, Scope> command_scopes;
  // Keyed by plugin name, as plugin_of gives it, and added to every admitted call of that plugin.
  std::map<std::string, Scope, std::less<>> plugin_scopes;
};

// Grants are appended, never replaced, because lists overlap: "plugin:event|emit" ends up with one
// grant for the main group and one for the indicator.
Tables build_tables() {
  Tables t;
  for (auto cmd : kAllowedCommands) t.allowed[cmd].push_back(Grant{kMainGroup, {}, OriginKind::Local, {}});
  for (auto cmd : kIndicatorCommands) t.allowed[cmd].push_back(Grant{kIndicatorGroup, {}, OriginKind::Local, {}});
  for (auto cmd : kMainWindowOnlyCommands) t.allowed[cmd].push_back(Grant{kMainWindow, {}, OriginKind::Local, {}});
  // These commands are in the general table too, so each gets a second grant for the same windows.
  // The second one brings the scope id with it.
  for (const auto& [cmd, id] : kHttpScoped) {
    t.allowed[cmd].push_back(Grant{kMainGroup, {}, OriginKind::Local, id});
    // Fits an address with "//" whatever its scheme, host, port and path. An address without "//",
    // such as a "mailto:" one, does not fit.
    t.command_scopes[id].allow.push_back({{"url", "*://**:*/**"}});
  }

  Scope fs;
  // Each variable gives two entries: the folder itself and what lies directly in it. The flag is
  // not set here, so "*" does not match a hidden name.
  for (auto var : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
    fs.allow.push_back({{"path", var}});
    fs.allow.push_back({{"path", std::string(var) + "/*"}});
  }
  for (auto p : {"**", "$HOME/**", "$APPCONFIG/**", "$APPDATA/**", "$APPLOCALDATA/**", "$CONFIG/**",
                 "$DATA/**"}) {
    fs.allow.push_back({{"path", p}, {"requireLiteralLeadingDot", false}});
  }
  t.plugin_scopes.emplace("fs", std::move(fs));

  Scope opener;
  for (auto u : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back({{"url", u}});
  t.plugin_scopes.emplace("opener", std::move(opener));
  return t;
}

const Tables& tables() {
  // Built on the first call; the language makes this initialisation happen once even when threads
  // race. The tables are constant afterwards, so readers need no lock.
  static const Tables t = build_tables();
  return t;
}

// An empty pattern list matches no label; a caller for whom empty means "any" has to test that
// first. The copies give fnmatch the NUL-terminated strings it needs.
bool any_label_matches(std::span<const std::string_view> patterns, std::string_view label) {
  const std::string subject(label);
  return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) {
    return ::fnmatch(std::string(p).c_str(), subject.c_str(), 0) == 0;
  });
}

// "plugin:fs|read_file" gives "fs". Without the prefix the result is empty, and no plugin scope
// has that name.
std::string_view plugin_of(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return {};
  command.remove_prefix(kPrefix.size());
  return command.substr(0, command.find('|'));
}

// ---- Glob matching over path components ------------------------------------
//
// fnmatch can match one component, but not "**" spanning any number of them,
// so the walk over components is written here and each single component is
// handed to fnmatch (FNM_PERIOD gives the leading-dot rule).

struct Piece {
  std::string text;
  bool literal = false;  // a folder from a path variable: compared as is, never as a pattern
};

// Empty components are dropped, so "/a//b/" and "a/b" both give "a", "b", and "/" gives an empty
// list.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The patterns are our own fixed entries with at most one "**", so plain
// backtracking stays cheap.
bool match_pieces(std::span<const Piece> pat, std::span<const std::string> subj, bool literal_dot) {
  // A pattern that is used up matches only if the subject is used up too, so a pattern never
  // matches a mere prefix of a path.
  if (pat.empty()) return subj.empty();
  const Piece& head = pat.front();
  if (!head.literal && head.text == "**") {
    for (std::size_t k = 0;; ++k) {
      if (match_pieces(pat.subspan(1), subj.subspan(k), literal_dot)) return true;
      if (k == subj.size()) return false;
      // Component k is about to be swallowed by "**", so the leading-dot rule is applied to it
      // here; fnmatch never sees it.
      if (literal_dot && subj[k].starts_with('.')) return false;
    }
  }
  if (subj.empty()) return false;
  const bool ok = head.literal
                      ? head.text == subj.front()
                      : ::fnmatch(head.text.c_str(), subj.front().c_str(), literal_dot ? FNM_PERIOD : 0) == 0;
  return ok && match_pieces(pat.subspan(1), subj.subspan(1), literal_dot);
}

// Returns a pointer into the caller's PathVars, or null for an unknown name, which makes the whole
// entry match nothing.
const std::filesystem::path* path_var(std::string_view name, const PathVars& v) {
  if (name == "APPCONFIG") return &v.app_config;
  if (name == "APPDATA") return &v.app_data;
  if (name == "APPLOCALDATA") return &v.app_local_data;
  if (name == "APPCACHE") return &v.app_cache;
  if (name == "APPLOG") return &v.app_log;
  if (name == "HOME") return &v.home;
  if (name == "CONFIG") return &v.config;
  if (name == "DATA") return &v.data;
  return nullptr;
}

// One "path" entry against a normalised absolute path. Patterns are anchored
// at the root whether or not they start with "/" ("**" is every path).
bool fs_entry_matches(const nlohmann::json& entry, const std::vector<std::string>& subject,
                      const PathVars& vars) {
  if (!entry.is_object()) return false;
  const auto p = entry.find("path");
  if (p == entry.end() || !p->is_string()) return false;
  std::string_view pattern = p->get_ref<const std::string&>();
  // Where an entry does not say, wildcards do not match a leading dot: the
  // stricter reading, so an entry never admits hidden files by omission.
  bool literal_dot = true;
  if (const auto d = entry.find("requireLiteralLeadingDot"); d != entry.end()) {
    // A flag that is present but not a boolean makes the entry match nothing; it does not fall
    // back to the default.
    if (!d->is_boolean()) return false;
    literal_dot = d->get<bool>();
  }

  std::vector<Piece> pieces;
  if (pattern.starts_with('$')) {
    const std::size_t end = std::min(pattern.find('/'), pattern.size());
    const auto* folder = path_var(pattern.substr(1, end - 1), vars);
    if (folder == nullptr || folder->empty() || !folder->is_absolute()) return false;
    // The folder's components are marked literal, so a folder name containing "*" or "[" stands
    // for itself, and a dot at its start is no obstacle.
    for (auto& c : split_components(folder->lexically_normal().native())) {
      if (c == "." || c == "..") return false;
      pieces.push_back(Piece{std::move(c), true});
    }
    pattern.remove_prefix(end);
  }
  for (auto& c : split_components(pattern)) pieces.push_back(Piece{std::move(c), false});
  return match_pieces(pieces, subject, literal_dot);
}

// ---- Addresses --------------------------------------------------------------
//
// Address patterns have the shape of the addresses they admit:
//   "SCHEME:REST"              an opaque pattern: REST is a glob over everything
//                              after the scheme's colon, "*" crossing "/" too
//                              ("mailto:*", "tel:*");
//   "SCHEME://HOST[:PORT][PATH]"  a hierarchical pattern: HOST and PORT are globs
//                              ("*" and "**" match any run, dots included); a
//                              part left out matches anything ("http://*" is
//                              every http address); PATH is matched by segment
//                              ("*" in one segment, "**" across).
// Schemes and hosts compare without case; the query and fragment are never matched.

struct Url {
  std::string scheme;      // lower case
  std::string rest;        // everything after "scheme:"
  // Tells whether "//" followed the scheme. When false, host, port and path stay empty and only
  // opaque patterns can match.
  bool hierarchical = false;
  std::string host;        // lower case, brackets kept for IPv6
  std::string port;        // digits, or empty when not given
  std::string path;        // "/" when not given
};

// Returns none for text that is not an address, which url_allowed takes as a refusal. The parts
// are cut out as written: no percent-decoding is done and no default port is filled in.
std::optional<Url> parse_url(std::string_view text) {
  // Spaces and control characters are never part of an address we pass on.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (unsigned char c : scheme)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

  Url url;
  url.scheme = ascii_lower(scheme);
  url.rest = std::string(text.substr(colon + 1));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return url;

  url.hierarchical = true;
  rest.remove_prefix(2);
  // The host part ends at whichever of "/", "?" and "#" comes first, so in "h?x=/y" it is "h" and
  // the path becomes "/".
  const std::size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = rest.substr(auth_end);
  const std::string_view path = after.substr(0, std::min(after.find_first_of("?#"), after.size()));
  url.path = path.empty() ? "/" : std::string(path);

  // Drops the user name and password, so patterns are compared with the real host: "u:p@h:80"
  // leaves "h:80". The last "@" counts, and this must come before the search for the port's colon.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so the port is looked for after the closing bracket:
  // "[::1]:80" gives host "[::1]" and port "80".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else if (const std::size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // Also stops a second colon outside brackets: "h:1:2" would give the port "1:2". An empty port
  // is accepted and counts as not given.
  for (unsigned char c : port)
    if (!std::isdigit(c)) return std::nullopt;
  url.host = ascii_lower(host);
  url.port = std::string(port);
  return url;
}

// With no flags, "*" matches "/" and leading dots as well, which opaque patterns such as
// "mailto:*" rely on.
bool glob(const std::string& pattern, const std::string& subject) {
  return ::fnmatch(pattern.c_str(), subject.c_str(), 0) == 0;
}

// Compares scheme, host, port and path in turn and stops at the first that differs. An entry
// without a text "url", or whose pattern has no colon, matches nothing.
bool url_entry_matches(const nlohmann::json& entry, const Url& url) {
  if (!entry.is_object()) return false;
  const auto u = entry.find("url");
  if (u == entry.end() || !u->is_string()) return false;
  const std::string_view pattern = u->get_ref<const std::string&>();
  const std::size_t colon = pattern.find(':');
  if (colon == std::string_view::npos) return false;
  if (!glob(ascii_lower(pattern.substr(0, colon)), url.scheme)) return false;

  std::string_view rest = pattern.substr(colon + 1);
  // An opaque pattern is held against everything after the scheme's colon, query included.
  if (!rest.starts_with("//")) return glob(std::string(rest), url.rest);
  if (!url.hierarchical) return false;

  rest.remove_prefix(2);
  const std::size_t auth_end = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, auth_end);
  const std::string_view path = rest.substr(auth_end);
  const std::size_t bracket = authority.rfind(']');
  // Starting at the bracket skips the colons inside an IPv6 host. Without a colon the position is
  // npos and the whole authority is the host.
  const std::size_t port_colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  const std::string_view host = authority.substr(0, port_colon);
  if (!glob(ascii_lower(host), url.host)) return false;
  // A pattern that names a port needs that port written in the address; "*" also fits an address
  // without one.
  if (port_colon != std::string_view::npos &&
      !glob(std::string(authority.substr(port_colon + 1)), url.port))
    return false;
  // No path in the pattern admits any path, but a lone "/" has no segments and so fits just the
  // root path.
  if (path.empty()) return true;
  std::vector<Piece> pieces;
  for (auto& c : split_components(path)) pieces.push_back(Piece{std::move(c), false});
  return match_pieces(pieces, split_components(url.path), false);
}

}  // namespace

// Gathers the scope of a call or refuses it. An unknown command, a window without a grant and a
// foreign origin all give the same message. For "plugin:http|fetch" from "main" two grants fit,
// and the result holds one address entry; a "plugin:fs" command gets the 17 path entries of its
// plugin.
Result<CallScope> resolve_plugin_access(std::string_view window_label,
                                        std::string_view webview_label, OriginKind origin,
                                        std::string_view plugin_command) {
  // Answered before the table is consulted. Its scope is empty, and an empty scope admits no path
  // and no address.
  if (plugin_command == kChannelFetchCommand) return CallScope{};
  auto refuse = [&] { return Error(fmt::format("Command {} not allowed by ACL", plugin_command)); };
  if (origin != OriginKind::Local) return refuse();

  const Tables& t = tables();
  const auto it = t.allowed.find(plugin_command);
  if (it == t.allowed.end()) return refuse();

  // Kept apart from scope_ids, since a grant without an id admits the call and leaves that list
  // empty.
  bool matched = false;
  std::vector<std::uint64_t> scope_ids;
  for (const Grant& g : it->second) {
    if (g.origin != origin || !any_label_matches(g.windows, window_label)) continue;
    // The empty test has to come first: any_label_matches is false for an empty list, while an
    // empty list here means no limit on the webview.
    if (!g.webviews.empty() && !any_label_matches(g.webviews, webview_label)) continue;
    matched = true;
    // Two fitting grants may carry the same id; its entries are added once.
    if (g.scope_id && std::find(scope_ids.begin(), scope_ids.end(), *g.scope_id) == scope_ids.end())
      scope_ids.push_back(*g.scope_id);
  }
  if (!matched) return refuse();

  CallScope scope;
  auto add = [&scope](const Scope& s) {
    scope.allow.insert(scope.allow.end(), s.allow.begin(), s.allow.end());
    scope.deny.insert(scope.deny.end(), s.deny.begin(), s.deny.end());
  };
  for (auto id : scope_ids)
    if (const auto s = t.command_scopes.find(id); s != t.command_scopes.end()) add(s->second);
  // Plugin entries are added to the command's own, so they widen what is allowed and never narrow
  // it.
  if (const auto s = t.plugin_scopes.find(plugin_of(plugin_command)); s != t.plugin_scopes.end())
    add(s->second);
  return scope;
}

// Covers the general table; the credential commands are listed by main_window_only_commands. The
// view stays valid for the whole run.
std::span<const std::string_view> allowed_plugin_commands() { return kAllowedCommands; }

std::span<const std::string_view> main_window_only_commands() { return kMainWindowOnlyCommands; }

// Works on the text alone, without touching the disk: "/a/./b/../c" becomes "/a/c", and a trailing
// slash is lost. A relative path is an error, as there is no folder to resolve it against.
Result<std::filesystem::path> normalize_scope_path(std::string_view path) {
  if (path.empty()) return Error("an empty path is in no scope");
  // System calls end a path at the first NUL, so the path checked and the path opened would
  // differ.
  if (path.find('\0') != std::string_view::npos)
    return Error("a path with a NUL character is in no scope");
  if (path.front() != '/') return Error(fmt::format("{} is not an absolute path", path));
  std::vector<std::string> kept;
  for (auto& c : split_components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      // At the root there is nothing to drop, so "/../a" is "/a", as the system reads it.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(c));
  }
  std::string out;
  for (const auto& c : kept) out += "/" + c;
  return std::filesystem::path(out.empty() ? "/" : out);
}

bool fs_path_allowed(const CallScope& scope, const std::filesystem::path& absolute_normalized_path,
                     const PathVars& vars) {
  const std::string& native = absolute_normalized_path.native();
  auto normal = normalize_scope_path(native);
  // The path must already be in normal form. "/a/../b" is refused, not corrected, because the
  // caller would go on to use the form it passed in.
  if (!normal.ok() || normal->native() != native) return false;
  const auto subject = split_components(native);
  auto matches = [&](const nlohmann::json& e) { return fs_entry_matches(e, subject, vars); };
  // A deny entry wins over any number of allow entries, and an empty allow list refuses
  // everything.
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches) &&
         std::none_of(scope.deny.begin(), scope.deny.end(), matches);
}

// Parses once and holds the result against each entry, by the same allow and deny rule as
// fs_path_allowed.
bool url_allowed(const CallScope& scope, std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  auto matches = [&](const nlohmann::json& e) { return url_entry_matches(e, *parsed); };
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches) &&
         std::none_of(scope.deny.begin(), scope.deny.end(), matches);
}

}  // namespace nembrosa::shell
