// The pure halves of the desktop plugins: autostart entries, window-state
// files, locale names, os-release parsing, bus names and the opener's scope.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "shell/acl.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/credentials.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/os.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/window_state.hpp"
#include "../support/temp_dir.hpp"

using nembrosa::test::TempDir;

namespace nembrosa::shell {
namespace {

namespace fs = std::filesystem;


TEST(AutostartEntry, ExecArgumentsAreQuotedOnlyWhenNeeded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--hidden", "--hidden"},
      {"/usr/bin/nembrosa-daverizezi", "/usr/bin/nembrosa-daverizezi"},
      {"/opt/My App/bin/prog", "\"/opt/My App/bin/prog\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME", "\"\\$HOME\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tick`s", "\"tick\\`s\""},
      {"semi;colon", "\"semi;colon\""},
      {"it's", "\"it's\""},
      // A lone "%" would be read as a field code.
      {"100%", "100%%"},
      {"%u", "%%u"},
      {"50% off", "\"50%% off\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(desktop_exec_quote(arg), quoted) << arg;
  EXPECT_EQ(desktop_exec_line("/opt/100% sure/prog", {"--hidden"}), "\"/opt/100%% sure/prog\" --hidden");
}

// What a desktop reads back from the entry (key-file unescaping, then the
// Exec rules as GLib applies them) is exactly the program and "--hidden".
TEST(AutostartEntry, DesktopReadsBackTheSameCommandLine) {
  TempDir dir;
  // The desktop only takes entries whose program exists (its check does not
  // undo "%%", which the Exec-line test covers).
  for (const std::string name : {"plain/nembrosa-daverizezi", "odd dir/with\\back\"quote$`/nembrosa app"}) {
    const std::string program = (dir.path() / name).string();
    fs::create_directories(fs::path(program).parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    const fs::path file = dir.path() / "entry.desktop";
    std::ofstream(file) << autostart_entry_text("Nembrosa Daverizezi", program, kAutostartArgs);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr) << program;
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Nembrosa Daverizezi");
    gchar* exec = g_desktop_app_info_get_string(info, "Exec");
    std::string unescaped_percent;
    for (const char* p = exec; *p; ++p) {
      unescaped_percent += *p;
      if (p[0] == '%' && p[1] == '%') ++p;
    }
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(unescaped_percent.c_str(), &argc, &argv, nullptr)) << exec;
    ASSERT_EQ(argc, 2) << exec;
    EXPECT_EQ(std::string(argv[0]), program);
    EXPECT_EQ(std::string(argv[1]), "--hidden");
    g_strfreev(argv);
    g_free(exec);
    g_object_unref(info);
  }
}

TEST(AutostartEntry, PathFollowsXdgConfigHomeThenHome) {
  auto env_of = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(*autostart_entry_path("com.x.y", env_of({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})),
            "/c/autostart/com.x.y.desktop");
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  EXPECT_EQ(*autostart_entry_path("com.x.y", env_of({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.config/autostart/com.x.y.desktop");
  EXPECT_FALSE(autostart_entry_path("com.x.y", env_of({})).ok());
}

TEST(WindowStateFile, RoundTripsAndKeepsTheFileWholeAndPrivate) {
  TempDir dir;
  const fs::path file = dir.path() / "config" / std::string(kWindowStateFile);
  EXPECT_TRUE(load_window_states(file)->empty()) << "a missing file is no state";
  WindowStates states = {{"main", {1000, 700, 40, 30, false, false, true}},
                         {"dictation-indicator", {200, 60, -5, 900, true, true, false}}};
  ASSERT_TRUE(store_window_states(file, states).ok());
  EXPECT_EQ(*load_window_states(file), states);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
}

TEST(WindowStateFile, MalformedFilesAreErrorsNotEmptyState) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "syntax"},
      {"[]", "a map of window labels"},
      {R"({"main": {"width": 1}})", "missing field"},
      {R"({"main": {"width": "wide", "height": 1, "x": 0, "y": 0, "maximized": false,
           "fullscreen": false, "decorated": true}})", "main"},
      {R"({"main": {}, "main": {}})", "duplicate"},
  };
  for (const auto& [text, needle] : cases) {
    auto parsed = parse_window_states(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error().chain_text().find(needle), std::string::npos)
        << text << " -> " << parsed.error().chain_text();
  }
}

TEST(WindowStateFile, MergeTakesOnlyTheFlaggedAttributes) {
  const SavedWindowState old{800, 600, 10, 20, false, false, true};
  const SavedWindowState now{1200, 900, 300, 400, true, true, false};
  struct Case {
    std::uint32_t flags;
    SavedWindowState want;
  };
  const std::vector<Case> cases = {
      {kStateSize, {1200, 900, 10, 20, false, false, true}},
      {kStatePosition, {800, 600, 300, 400, false, false, true}},
      {kStateMaximized | kStateFullscreen, {800, 600, 10, 20, true, true, true}},
      {kStateDecorations, {800, 600, 10, 20, false, false, false}},
      {kStateVisible, old},
      {kPersistedState, now},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_window_state(old, now, c.flags), c.want) << c.flags;
  EXPECT_EQ(kPersistedState & kStateVisible, 0u) << "visibility is never persisted";
  const WindowStateSettings defaults;
  EXPECT_TRUE(defaults.excluded.contains("meeting-prompt"));
  EXPECT_FALSE(defaults.excluded.contains("main"));
  EXPECT_FALSE(defaults.excluded.contains("dictation-indicator"));
}

TEST(OsInfo, PosixLocalesBecomeBcp47Tags) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"en_US.UTF-8", "en-US"},
      {"de_DE", "de-DE"},
      {"sr_RS@latin", "sr-RS"},
      {"fr", "fr"},
      {"pt_BR.utf8@euro", "pt-BR"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"en_US/../x", std::nullopt},
  };
  for (const auto& [posix, tag] : cases) EXPECT_EQ(bcp47_from_posix_locale(posix), tag) << posix;
}

TEST(OsInfo, LocaleVariablesInPrecedenceOrder) {
  using Vars = std::map<std::string, std::string>;
  const std::vector<std::pair<Vars, std::optional<std::string>>> cases = {
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, "de-DE"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "en_US"}}, "fr-FR"},
      {{{"LANG", "en_GB.UTF-8"}}, "en-GB"},
      {{{"LC_ALL", "C"}, {"LANG", "en_US"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [vars, want] : cases) {
    EnvLookup env = [&vars](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(std::string(n));
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(locale_from_env(env), want);
  }
}

TEST(OsInfo, VersionIdFromOsRelease) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"ID=ubuntu\nVERSION_ID='24.04'\n", "24.04"},
      {"VERSION_ID=39\n", "39"},
      {"ID=arch\nBUILD_ID=rolling\n", std::nullopt},
      {"VERSION_ID=\"\"\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(os_release_version_id(text), want) << text;
  EXPECT_EQ(os_type(), "linux");
  EXPECT_FALSE(os_version().empty());
}

TEST(SingleInstance, BusNamesFromIdentifiers) {
  EXPECT_EQ(single_instance_bus_name("com.nembrosa.daverizezi"), "com.nembrosa.daverizezi.SingleInstance");
  EXPECT_EQ(single_instance_object_path("com.nembrosa.daverizezi"), "/com/nembrosa/daverizezi/SingleInstance");
  // Elements that begin with a digit or hold other characters are made valid.
  for (const char* id : {"com.example.9lives", "org.my-app.tool", "net.a b.c"}) {
    EXPECT_TRUE(g_dbus_is_name(single_instance_bus_name(id).c_str())) << id;
    EXPECT_TRUE(g_variant_is_object_path(single_instance_object_path(id).c_str())) << id;
  }
}

TEST(Opener, OnlyMailTelAndWebAddressesOpen) {
  auto scope = resolve_plugin_access("main", "main", OriginKind::Local, "plugin:opener|open_url");
  ASSERT_TRUE(scope.ok());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/page?q=1", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"nembrosa://open", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
  };
  for (const auto& [url, opens] : cases) {
    const auto refusal = open_url_refusal(*scope, url);
    EXPECT_EQ(!refusal.has_value(), opens) << url;
    if (refusal) {
      EXPECT_NE(refusal->find(url), std::string::npos) << *refusal;
    }
  }
}

}  // namespace
}  // namespace nembrosa::shell

namespace nembrosa::shell {
namespace {

TEST(Credentials, OnlyTheKnownEntriesExist) {
  EXPECT_TRUE(credential_entry_known("ai.claudeApiKey"));
  EXPECT_TRUE(credential_entry_known("ai.openaiApiKey"));
  for (auto name : {"", "ai", "ai.claudeApiKey ", "AI.claudeApiKey", "login", "ai.*"})
    EXPECT_FALSE(credential_entry_known(name)) << name;
}

// Each way the keyring can fail reads as what the user has to do about it.
TEST(Credentials, KeyringFailuresSayWhatIsWrong) {
  struct Case {
    GQuark domain;
    int code;
    const char* message;
    bool timed_out;
    std::string_view expected;
  };
  const Case cases[] = {
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "Cannot create an item in a locked collection", false, "the system keyring is locked"},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "The name org.freedesktop.secrets was not provided", false, "no system keyring (Secret Service) runs"},
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, "no owner", false, "no system keyring (Secret Service) runs"},
      {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED, "exited with status 1", false, "no system keyring (Secret Service) runs"},
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "no reply", false, "the system keyring did not answer"},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled", true, "did not answer within 120 seconds"},
      {G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot autolaunch D-Bus without X11 $DISPLAY", false, "there is no session bus"},
      {G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "odd", false, "the system keyring failed: odd"},
  };
  for (const auto& c : cases) {
    GError* e = g_error_new_literal(c.domain, c.code, c.message);
    const std::string text = keyring_failure_text(e, c.timed_out);
    g_error_free(e);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
  EXPECT_NE(keyring_failure_text(nullptr, false).find("without saying why"), std::string::npos);
}

}  // namespace
}  // namespace nembrosa::shell
