// The scheme handler of the deep-link plugin: the desktop entry it writes, and
// its registration through GIO in a temporary data and configuration folder.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>

#include "shell/plugins/deep_link.hpp"
#include "../support/temp_dir.hpp"

using nembrosa::test::TempDir;

namespace nembrosa::shell {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSchemes = {"nembrosa"};

void make_program(const fs::path& program) {
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a desktop reads back: the name, the scheme type, and a command line of
// the program followed by the link as its single argument.
TEST(SchemeHandlerEntry, DesktopReadsBackTheProgramAndTheLinkArgument) {
  TempDir dir;
  for (const std::string name : {"plain/nembrosa-daverizezi", "odd dir/with\\back\"quote$`/nembrosa app"}) {
    const fs::path program = dir.path() / name;
    make_program(program);
    const fs::path file = dir.path() / "entry.desktop";
    std::ofstream(file) << scheme_handler_entry_text("Nembrosa Daverizezi", program, kSchemes);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr) << name;
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Nembrosa Daverizezi");
    const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info));
    ASSERT_NE(types, nullptr);
    EXPECT_STREQ(types[0], "x-scheme-handler/nembrosa");
    EXPECT_EQ(types[1], nullptr);
    EXPECT_TRUE(g_app_info_supports_uris(G_APP_INFO(info)));
    gchar* exec = g_desktop_app_info_get_string(info, "Exec");
    // The field code stands alone at the end.
    const std::string line = exec;
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(line.substr(line.size() - 3), " %u") << line;
    std::string unescaped;
    for (std::size_t i = 0; i + 3 < line.size(); ++i) {
      unescaped += line[i];
      if (line[i] == '%' && line[i + 1] == '%') ++i;
    }
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(unescaped.c_str(), &argc, &argv, nullptr)) << line;
    ASSERT_EQ(argc, 1) << line;
    EXPECT_EQ(std::string(argv[0]), program.string());
    g_strfreev(argv);
    g_free(exec);
    g_object_unref(info);
  }
}

TEST(SchemeHandlerEntry, PathFollowsXdgDataHomeThenHome) {
  auto env_of = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(*scheme_handler_entry_path("com.x.y", env_of({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})),
            "/d/applications/com.x.y.desktop");
  EXPECT_EQ(*scheme_handler_entry_path("com.x.y", env_of({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.local/share/applications/com.x.y.desktop");
  EXPECT_FALSE(scheme_handler_entry_path("com.x.y", env_of({})).ok());
}

TEST(SchemeLinks, OnlyArgumentsOfTheSchemeAreLinks) {
  const std::vector<std::string> args = {"--hidden", "  NEMBROSA://download?url=x", "nembrosa:", "nembrosa-x:y",
                                         "/tmp/nembrosa:talk.wav", "nembrosa:open", "https://x"};
  EXPECT_EQ(scheme_links(args, kSchemes),
            (std::vector<std::string>{"  NEMBROSA://download?url=x", "nembrosa:open"}));
  EXPECT_TRUE(scheme_links(args, {}).empty());
}

// Run by the test below in a fresh process, since GLib reads the XDG folders
// once per process: registers NEMBROSA_TEST_REGISTER_PROGRAM and checks that
// GIO now opens the scheme with it.
TEST(SchemeHandlerRegistrationStep, RegistersTheProgramGiven) {
  const char* program = std::getenv("NEMBROSA_TEST_REGISTER_PROGRAM");
  if (program == nullptr) GTEST_SKIP() << "a step of SchemeHandlerRegistration, run by it";
  const auto done = register_scheme_handler("com.x.test", "Nembrosa Daverizezi", program, kSchemes);
  ASSERT_TRUE(done.ok()) << done.error().chain_text();
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme("nembrosa");
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "com.x.test.desktop");
  EXPECT_STREQ(g_app_info_get_executable(handler), program);
  g_object_unref(handler);
}

TEST(SchemeHandlerRegistration, MakesTheEntryTheDefaultAndLeavesItAloneWhenInPlace) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path config = dir.path() / "config";
  const fs::path program = dir.path() / "bin" / "nembrosa-daverizezi";
  make_program(program);
  fs::create_directories(dir.path() / "system");
  const fs::path entry = data / "applications" / "com.x.test.desktop";
  const fs::path list_file = config / "mimeapps.list";

  auto step = [&](const fs::path& registered) {
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=SchemeHandlerRegistrationStep.*";
    std::vector<std::string> env = {
        "XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + config.string(),
        "XDG_DATA_DIRS=" + (dir.path() / "system").string(), "XDG_CONFIG_DIRS=" + (dir.path() / "system").string(),
        "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "NEMBROSA_TEST_REGISTER_PROGRAM=" + registered.string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const bool ran = g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                                  nullptr, &status, &error);
    const std::string output = out != nullptr ? out : "";
    g_free(out);
    if (!ran) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
  };

  step(program);
  ASSERT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(read_file(entry), scheme_handler_entry_text("Nembrosa Daverizezi", program, kSchemes));
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string list = read_file(list_file);
  EXPECT_NE(list.find("[Default Applications]\nx-scheme-handler/nembrosa=com.x.test.desktop"), std::string::npos)
      << list;

  // A second start finds everything in place and writes nothing.
  const auto earlier = fs::last_write_time(entry) - std::chrono::hours(1);
  fs::last_write_time(entry, earlier);
  fs::last_write_time(list_file, earlier);
  step(program);
  EXPECT_EQ(fs::last_write_time(entry), earlier);
  EXPECT_EQ(fs::last_write_time(list_file), earlier);

  // A moved program gets its entry rewritten, and stays the handler.
  const fs::path moved = dir.path() / "elsewhere" / "nembrosa-daverizezi";
  make_program(moved);
  step(moved);
  EXPECT_EQ(read_file(entry), scheme_handler_entry_text("Nembrosa Daverizezi", moved, kSchemes));
}

}  // namespace
}  // namespace nembrosa::shell
