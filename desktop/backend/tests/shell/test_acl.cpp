// The permission resolver and the scopes it hands to plugins.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "shell/acl.hpp"

namespace fs = std::filesystem;
using namespace nembrosa::shell;

namespace {

// Checks which plugin commands each window may call, and how the scope that comes with a grant is
// matched against paths and URLs. resolve_plugin_access yields a CallScope or an error; the scope
// tests hand that scope, or one built by hand from JSON entries, to fs_path_allowed or
// url_allowed. The list below is the grant expected for the dictation-indicator window. It is
// compared with the resolver in both directions, so a command given to or taken from that window
// has to be changed here too. The tests share no changing state and can run in any order.
constexpr std::string_view kIndicator[] = {
    "plugin:event|emit",      "plugin:event|emit_to",     "plugin:event|listen",
    "plugin:event|unlisten",  "plugin:os|locale",         "plugin:path|basename",
    "plugin:path|dirname",    "plugin:path|extname",      "plugin:path|is_absolute",
    "plugin:path|join",       "plugin:path|normalize",    "plugin:path|resolve",
    "plugin:path|resolve_directory",
};

// One text is expected whatever the reason: an unknown label, a remote origin or a command outside
// the table. For plugin:fs|open it is "Command plugin:fs|open not allowed by ACL".
std::string refusal(std::string_view cmd) { return "Command " + std::string(cmd) + " not allowed by ACL"; }

// The label serves as both of the resolver's first two arguments. A refusal is recorded with
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; the
// caller then goes on with an empty scope, under which no path is admitted.
CallScope scope_of(std::string_view window, std::string_view cmd) {
  auto r = resolve_plugin_access(window, window, OriginKind::Local, cmd);
  EXPECT_TRUE(r.ok()) << cmd << " from " << window;
  return r.ok() ? *r : CallScope{};
}

// Fixed folders keep the path results independent of the user and machine that run the test. The
// data and local data folders are the same here, and the log folder lies inside them.
PathVars test_vars() {
  PathVars v;
  v.home = "/home/u";
  v.app_config = "/home/u/.config/com.nembrosa.daverizezi";
  v.app_data = "/home/u/.local/share/com.nembrosa.daverizezi";
  v.app_local_data = "/home/u/.local/share/com.nembrosa.daverizezi";
  v.app_cache = "/home/u/.cache/com.nembrosa.daverizezi";
  v.app_log = "/home/u/.local/share/com.nembrosa.daverizezi/logs";
  v.config = "/home/u/.config";
  v.data = "/home/u/.local/share";
  return v;
}

}  // namespace

TEST(ShellAcl, TableHoldsTheDistinctPluginCommands) {
  const auto cmds = allowed_plugin_commands();
  // Pins the size of the shared table, so adding or removing a command fails here until the number
  // is changed with it.
  EXPECT_EQ(cmds.size(), 171u);
  // A set drops repeats, so equal sizes mean that no command is listed twice.
  EXPECT_EQ(std::set<std::string_view>(cmds.begin(), cmds.end()).size(), cmds.size());
  // Both marks of the form plugin:name|command are needed: the prefix, and the bar that parts the
  // plugin from its command.
  for (auto c : cmds) {
    EXPECT_TRUE(c.starts_with("plugin:")) << c;
    EXPECT_NE(c.find('|'), std::string_view::npos) << c;
  }
}

// Every command of the table, for each window group and for a label of none.
TEST(ShellAcl, WindowGroupsAdmitTheirCommandsOnly) {
  const std::set<std::string_view> indicator(std::begin(kIndicator), std::end(kIndicator));
  for (auto cmd : allowed_plugin_commands()) {
    for (auto label : {"main", "meeting-prompt"})
      EXPECT_TRUE(resolve_plugin_access(label, label, OriginKind::Local, cmd).ok()) << cmd << " " << label;

    const auto ind = resolve_plugin_access("dictation-indicator", "dictation-indicator", OriginKind::Local, cmd);
    // Equality rather than a plain true: the indicator must get each listed command and be refused
    // each other command of the table.
    EXPECT_EQ(ind.ok(), indicator.contains(cmd)) << cmd;
    if (!ind.ok()) {
      EXPECT_EQ(ind.error().short_form(), refusal(cmd));
    }

    // Apart from the unknown label, these are near misses: empty, other case, a trailing space and
    // a bare star. Labels are thus compared whole and by case, and a star sent as a label is not
    // taken as a pattern.
    for (auto label : {"settings", "", "Main", "main ", "*"}) {
      const auto other = resolve_plugin_access(label, label, OriginKind::Local, cmd);
      ASSERT_FALSE(other.ok()) << cmd << " from '" << label << "'";
      EXPECT_EQ(other.error().short_form(), refusal(cmd));
    }
  }
  // The loop above walks the table only, so this one catches a listed command that the table
  // lacks. The second argument differs from the label here, which shows that the first one is
  // enough for the grant.
  for (auto cmd : kIndicator)
    EXPECT_TRUE(resolve_plugin_access("dictation-indicator", "x", OriginKind::Local, cmd).ok()) << cmd;
}

TEST(ShellAcl, CommandsOutsideTheTableAreRefusedEverywhere) {
  // Commands of plugins that have other commands granted, such as plugin:fs|open beside
  // plugin:fs|write_text_file, an unknown plugin, a name without a bar and a name without the
  // prefix. A grant is therefore by whole command, not by plugin.
  for (std::string_view cmd : {"plugin:window|set_theme", "plugin:window|set_size", "plugin:window|set_title",
                               "plugin:webview|create_webview", "plugin:image|new", "plugin:fs|open",
                               "plugin:fs|read", "plugin:fs|seek", "plugin:fs|fstat", "plugin:nope|x",
                               "plugin:store", "not-a-plugin-command"}) {
    for (auto label : {"main", "meeting-prompt", "dictation-indicator", "settings"}) {
      const auto r = resolve_plugin_access(label, label, OriginKind::Local, cmd);
      ASSERT_FALSE(r.ok()) << cmd;
      EXPECT_EQ(r.error().short_form(), refusal(cmd));
    }
  }
}

// The API keys are for the main window alone: not the meeting prompt, not the indicator.
TEST(ShellAcl, CredentialsAreGrantedToTheMainWindowOnly) {
  const auto cmds = main_window_only_commands();
  // Compared as a list, so the order of the returned commands is fixed as well as their number.
  EXPECT_EQ(std::vector<std::string_view>(cmds.begin(), cmds.end()),
            (std::vector<std::string_view>{"plugin:credentials|delete", "plugin:credentials|get", "plugin:credentials|set"}));
  for (auto cmd : cmds) {
    EXPECT_TRUE(resolve_plugin_access("main", "main", OriginKind::Local, cmd).ok()) << cmd;
    // The right label is not enough: the same call from a remote origin is refused.
    EXPECT_FALSE(resolve_plugin_access("main", "main", OriginKind::Remote, cmd).ok()) << cmd;
    // The label main* must not work as a pattern that covers main.
    for (auto label : {"meeting-prompt", "dictation-indicator", "settings", "main*", "Main"}) {
      const auto r = resolve_plugin_access(label, label, OriginKind::Local, cmd);
      ASSERT_FALSE(r.ok()) << cmd << " from " << label;
      EXPECT_EQ(r.error().short_form(), refusal(cmd));
    }
  }
  // Not in the table both window groups share.
  for (auto cmd : cmds)
    EXPECT_EQ(std::count(allowed_plugin_commands().begin(), allowed_plugin_commands().end(), cmd), 0) << cmd;
}

TEST(ShellAcl, StoreIsRefusedToTheIndicatorOnly) {
  EXPECT_TRUE(resolve_plugin_access("meeting-prompt", "meeting-prompt", OriginKind::Local, "plugin:store|load").ok());
  const auto r = resolve_plugin_access("dictation-indicator", "dictation-indicator", OriginKind::Local,
                                       "plugin:store|load");
  ASSERT_FALSE(r.ok());
  // Written out in full instead of built by the refusal helper, so a mistake in that helper cannot
  // hide a change of the message.
  EXPECT_EQ(r.error().short_form(), "Command plugin:store|load not allowed by ACL");
}

TEST(ShellAcl, RemotePagesGetNothingButTheChannelFetchIsAlwaysAdmitted) {
  const auto remote = resolve_plugin_access("main", "main", OriginKind::Remote, "plugin:event|listen");
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().short_form(), refusal("plugin:event|listen"));

  // The settings label is refused each command of the table, yet it gets this one, so the channel
  // fetch has to be decided apart from the window groups.
  for (auto label : {"main", "dictation-indicator", "settings"}) {
    const auto r = resolve_plugin_access(label, label, OriginKind::Local, kChannelFetchCommand);
    ASSERT_TRUE(r.ok()) << label;
    // The grant brings no allow entries with it, so it opens no path or URL.
    EXPECT_TRUE(r->allow.empty());
  }
}

TEST(ShellAcl, CallScopesCarryTheCommandAndPluginScopes) {
  // The counts pin how many allow entries reach the caller; an entry lost or added while scopes
  // are put together shows up here even if no path or URL case notices it.
  EXPECT_EQ(scope_of("main", "plugin:fs|write_text_file").allow.size(), 17u);
  EXPECT_EQ(scope_of("main", "plugin:opener|open_url").allow.size(), 4u);
  const auto http = scope_of("main", "plugin:http|fetch_read_body");
  ASSERT_EQ(http.allow.size(), 1u);
  // Parsed JSON is compared, so key order and spacing do not matter.
  EXPECT_EQ(http.allow[0], nlohmann::json::parse(R"({"url":"*://**:*/**"})"));
  // A command can be granted with nothing in either list. An empty scope is not a refusal; that is
  // told by the result alone.
  const auto store = scope_of("main", "plugin:store|set");
  EXPECT_TRUE(store.allow.empty());
  EXPECT_TRUE(store.deny.empty());
}

TEST(ShellAclPaths, FileSystemScopeAdmitsHiddenAndOutsideHomePaths) {
  const auto scope = scope_of("main", "plugin:fs|write_text_file");
  const auto vars = test_vars();
  // Hidden names, the root itself and a folder outside home. A bare ** entry would miss the hidden
  // ones, as the dialect table below shows, so the entries have to provide for leading dots.
  for (auto p : {"/home/u/.hidden/notes.txt", "/home/u/.config/com.nembrosa.daverizezi/settings.json",
                 "/media/usb-drive/exports/a.srt", "/", "/tmp/.x"}) {
    EXPECT_TRUE(fs_path_allowed(scope, p, vars)) << p;
  }
  // Only normalised absolute paths are matched at all.
  for (auto p : {"home/u/a", "/home/u/../u/a", "/home/u/./a", "/home/u/a/", ""}) {
    // The matcher does not tidy a path itself: /home/u/../u/a would become /home/u/a, which is
    // admitted, but in this form it is refused. Callers have to run normalize_scope_path first.
    EXPECT_FALSE(fs_path_allowed(scope, p, vars)) << p;
  }
}

// One row of the dialect table: a scope with a single allow entry is made from the pattern and the
// dot setting, and the path is matched against it.
struct GlobCase {
  const char* pattern;
  std::optional<bool> literal_dot;  // none: the entry does not say
  const char* path;
  bool admitted;
};

TEST(ShellAclPaths, GlobDialect) {
  // Just three folders are set. The others stay empty, which makes $CONFIG in the table below a
  // folder that is not known.
  PathVars v;
  v.home = "/h";
  v.app_data = "/d/app";
  v.data = "/odd/[x]";  // glob characters in a folder are plain characters
  const GlobCase cases[] = {
      {"$APPDATA", {}, "/d/app", true},
      {"$APPDATA", {}, "/d/app/x", false},
      {"$APPDATA/*", {}, "/d/app/x", true},
      {"$APPDATA/*", {}, "/d/app", false},
      {"$APPDATA/*", {}, "/d/app/x/y", false},
      {"$APPDATA/*", {}, "/d/app/.x", false},  // not given: leading dots need a literal dot
      {"$APPDATA/*", true, "/d/app/.x", false},
      {"$APPDATA/*", false, "/d/app/.x", true},
      {"$APPDATA/.*", {}, "/d/app/.x", true},
      {"$HOME/**", false, "/h", true},
      {"$HOME/**", false, "/h/.a/.b/c", true},
      {"$HOME/**", false, "/hx/y", false},
      {"$HOME/**", false, "/other/h/y", false},
      {"$HOME/**", true, "/h/a/b", true},
      {"$HOME/**", true, "/h/.a/b", false},
      {"$HOME/**", true, "/h/a/.b", false},
      {"$HOME/*.txt", {}, "/h/a.txt", true},
      {"$HOME/*.txt", {}, "/h/.a.txt", false},
      {"$HOME/*.txt", {}, "/h/sub/a.txt", false},
      {"$HOME/**/*.txt", {}, "/h/a/b/c.txt", true},
      {"$HOME/**/*.txt", {}, "/h/c.txt", true},
      {"$HOME/**/*.txt", {}, "/h/a/c.wav", false},
      {"**", false, "/any/.where/at/all", true},
      {"**", {}, "/any/.where", false},
      {"/tmp/*", {}, "/tmp/f", true},
      {"$DATA/*", {}, "/odd/[x]/f", true},
      {"$DATA/*", {}, "/odd/x/f", false},
      {"$CONFIG/**", false, "/anything", false},  // an unknown folder matches nothing
      {"$NOPE/**", false, "/anything", false},
  };
  for (const auto& c : cases) {
    nlohmann::json entry = {{"path", c.pattern}};
    if (c.literal_dot) entry["requireLiteralLeadingDot"] = *c.literal_dot;
    // The second list holds the deny entries; left empty, the result comes from the one allow
    // entry alone.
    CallScope scope{{entry}, {}};
    EXPECT_EQ(fs_path_allowed(scope, c.path, v), c.admitted)
        << c.pattern << " " << (c.literal_dot ? (*c.literal_dot ? "dot:true" : "dot:false") : "dot:-")
        << " vs " << c.path;
  }
}

TEST(ShellAclPaths, DenyEntriesWinOverAllowEntries) {
  PathVars v;
  v.home = "/h";
  // The allow entry admits each path, hidden names included, so a refusal of a path under it can
  // come from the deny entry alone.
  CallScope scope{{{{"path", "**"}, {"requireLiteralLeadingDot", false}}},
                  {{{"path", "$HOME/secret/**"}, {"requireLiteralLeadingDot", false}}}};
  EXPECT_FALSE(fs_path_allowed(scope, "/h/secret/key", v));
  // The ** may match nothing, so the entry covers the folder itself and not just what is in it.
  EXPECT_FALSE(fs_path_allowed(scope, "/h/secret", v));
  // Sharing the first letters is not enough; secrets is another component than secret.
  EXPECT_TRUE(fs_path_allowed(scope, "/h/secrets", v));
  EXPECT_FALSE(fs_path_allowed(CallScope{}, "/h/a", v));  // no allow entry: nothing
}

TEST(ShellAclPaths, NormalizeScopePath) {
  // Only a whole component counts as a dot step, so ..x stays a plain name. Steps above the root
  // stop there: /a/b/../../.. drops b, then a, and the last step leaves /.
  const std::pair<const char*, const char*> ok[] = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/./b//c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../etc/passwd", "/etc/passwd"},
      {"//a", "/a"},
      {"/a/.hidden/..x", "/a/.hidden/..x"},
  };
  for (const auto& [in, out] : ok) {
    const auto r = normalize_scope_path(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().short_form();
    EXPECT_EQ(r->native(), out) << in;
  }
  // The last entry gives its length, 4, because a view made from the bare literal would end at the
  // NUL and test just /a. The ~/a entry shows that no home folder is filled in.
  for (std::string_view bad : {std::string_view(""), std::string_view("a/b"), std::string_view("./a"),
                               std::string_view("~/a"), std::string_view("/a\0b", 4)}) {
    EXPECT_FALSE(normalize_scope_path(bad).ok()) << bad;
  }
  EXPECT_EQ(normalize_scope_path("x/y").error().short_form(), "x/y is not an absolute path");
}

TEST(ShellAclUrls, OpenerAdmitsItsFourSchemesOnly) {
  const auto scope = scope_of("main", "plugin:opener|open_url");
  // The scheme is compared without regard to case and as a whole, so HTTPS passes and httpx does
  // not. Nothing is trimmed: a leading space or a trailing newline makes the URL refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/docs?a=1#top", true},
      {"http://example.com", true},
      {"HTTPS://Example.COM/", true},
      {"mailto:someone@example.com?subject=Hi", true},
      {"tel:+15551234567", true},
      {"file:///etc/passwd", false},
      {"file://localhost/home/u/a.txt", false},
      {"nembrosa://open?x=1", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"httpx://example.com/", false},
      {"example.com", false},
      {"", false},
      {" https://example.com", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\n", false},
  };
  for (const auto& [url, admitted] : cases) EXPECT_EQ(url_allowed(scope, url), admitted) << url;
}

TEST(ShellAclUrls, FetchScopeAdmitsAnySchemeHostAndPort) {
  // Both commands need the scope, since each is resolved on its own.
  for (auto cmd : {"plugin:http|fetch", "plugin:http|fetch_send"}) {
    const auto scope = scope_of("main", cmd);
    // A missing port or path must pass as well as a full URL, and so must an IPv6 host in
    // brackets.
    for (auto url : {"http://127.0.0.1:8080/v1/models", "http://127.0.0.1:1/", "http://127.0.0.1/",
                     "http://127.0.0.1:65535", "https://models.example.org/a/b/c.bin?download=1",
                     "http://[::1]:11434/api/tags", "http://localhost:1420"}) {
      EXPECT_TRUE(url_allowed(scope, url)) << cmd << " " << url;
    }
    // The wildcard port still needs a well-formed URL, and the word port is no number.
    EXPECT_FALSE(url_allowed(scope, "http://127.0.0.1:port/")) << cmd;
    EXPECT_FALSE(url_allowed(scope, "not a url")) << cmd;
  }
}

TEST(ShellAclUrls, PatternDialect) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://*.example.com/api/*", "https://a.example.com/api/x", true},
      {"https://*.example.com/api/*", "https://A.EXAMPLE.com/api/x", true},
      {"https://*.example.com/api/*", "https://a.example.com/api/x/y", false},
      {"https://*.example.com/api/**", "https://a.example.com/api/x/y", true},
      {"https://*.example.com/api/*", "https://evil.com/api/x", false},
      {"https://*.example.com/api/*", "https://a.example.com@evil.com/api/x", false},
      {"https://*.example.com/api/*", "http://a.example.com/api/x", false},
      {"http://localhost:1420/**", "http://localhost:1420/x", true},
      {"http://localhost:1420/**", "http://localhost:1421/x", false},
      {"http://localhost:1420/**", "http://localhost/x", false},
      {"mailto:*@example.com", "mailto:a@example.com", true},
      {"mailto:*@example.com", "mailto:a@evil.com", false},
      {"mailto:*", "http://example.com", false},
  };
  for (const auto& [pattern, url, admitted] : cases) {
    CallScope scope{{{{"url", pattern}}}, {}};
    EXPECT_EQ(url_allowed(scope, url), admitted) << pattern << " vs " << url;
  }
  CallScope with_deny{{{{"url", "https://*"}}}, {{{"url", "https://bad.example/**"}}}};
  EXPECT_FALSE(url_allowed(with_deny, "https://bad.example/x"));
  EXPECT_TRUE(url_allowed(with_deny, "https://good.example/x"));
}
