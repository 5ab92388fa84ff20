// The media-environment step of process start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "shell/media_env.hpp"
#include "../support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace nembrosa::shell;

namespace {

constexpr const char* kExe = "/usr/bin/nembrosa-daverizezi";
constexpr const char* kFolder = "/usr/lib/nembrosa-daverizezi/gstreamer-1.0";

// The returned lookup owns its map, so it can outlive the call. A missing name gives nullopt while
// a name set to "" gives an empty string, which lets the tests tell unset from empty.
nembrosa::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

bool plugin_present(const fs::path&) { return true; }

// Gives nullopt when the variable is not assigned at all, so comparing the result with an expected
// string then fails instead of passing by accident.
std::optional<std::string> value_of(const std::vector<EnvAssignment>& out, std::string_view name) {
  for (const auto& a : out)
    if (a.name == name) return a.value;
  return std::nullopt;
}

}  // namespace

TEST(ShellMediaEnv, PluginFolderFollowsTheExecutable) {
  std::vector<fs::path> asked;
  const auto out = media_environment(kExe, env_of({}), [&](const fs::path& p) {
    asked.push_back(p);
    return true;
  });
  // Stops the test here on a mismatch, because the next line reads asked[0].
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], fs::path(kFolder) / "libgstnembrosaasset.so");
  // Vector equality also fixes the order of the assignments and rules out extra ones.
  const std::vector<EnvAssignment> expected = {{"GST_PLUGIN_PATH", kFolder},
                                               {"WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "asset"}};
  EXPECT_EQ(out, expected);

  // With the executable in /bin the folder above is the root itself, and the result must begin
  // with a single slash.
  const auto at_root = media_environment("/bin/nembrosa-daverizezi", env_of({}), plugin_present);
  EXPECT_EQ(value_of(at_root, "GST_PLUGIN_PATH"), "/lib/nembrosa-daverizezi/gstreamer-1.0");
}

TEST(ShellMediaEnv, NothingChangesWithoutThePluginOrAUsablePath) {
  // The protocols variable is unset here too: still untouched.
  EXPECT_TRUE(media_environment(kExe, env_of({}), [](const fs::path&) { return false; }).empty());
  // None of these has both a file name and a folder above its own folder: "/usr/bin/" ends without
  // a file name, and the bare name has no folder.
  for (auto exe : {"", "/", "/nembrosa-daverizezi", "/usr/bin/", "nembrosa-daverizezi"}) {
    bool asked = false;
    // The check would answer true if it were called, so an empty result can only come from the
    // path being turned down first.
    const auto out = media_environment(exe, env_of({}), [&](const fs::path&) { return asked = true; });
    EXPECT_TRUE(out.empty()) << exe;
    EXPECT_FALSE(asked) << exe;
  }
}

TEST(ShellMediaEnv, PluginPathPutsOurFolderFirst) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, kFolder},
      {"", kFolder},
      {"/opt/gst:/srv/gst", std::string(kFolder) + ":/opt/gst:/srv/gst"},
      // The previous value follows byte for byte, spaces and invalid UTF-8 included.
      {" /x ", std::string(kFolder) + ": /x "},
      {"/bad\xff", std::string(kFolder) + ":/bad\xff"},
  };
  for (const auto& [previous, expected] : cases) {
    std::map<std::string, std::string> vars;
    // The variable enters the map only when the case has a value, which keeps the unset and the
    // empty case apart.
    if (previous) vars["GST_PLUGIN_PATH"] = *previous;
    EXPECT_EQ(value_of(media_environment(kExe, env_of(vars), plugin_present), "GST_PLUGIN_PATH"), expected)
        << previous.value_or("(unset)");
  }
}

TEST(ShellMediaEnv, AllowedProtocolsGainAsset) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "asset"},
      {"", "asset"},
      {"   ", "asset"},
      {"\t\n ", "asset"},
      {" file ", "file,asset"},
      {" file , asset ", "file , asset"},
      {"asset", "asset"},
      {"http,asset ,file", "http,asset ,file"},
      {"file,ASSET", "file,ASSET,asset"},
      {"assets", "assets,asset"},
      {"file,,", "file,,,asset"},
      {"\xC2\xA0" "file\xE3\x80\x80", "file,asset"},  // Unicode white space is trimmed too
      {"file\xff", "asset"},                          // not valid text: as if unset
  };
  // Only the outer white space is trimmed from the kept value, but entries are compared trimmed: "
  // file , asset " becomes "file , asset" and gains nothing. The comparison is exact, so "ASSET"
  // and "assets" don't count as asset.
  for (const auto& [previous, expected] : cases) {
    std::map<std::string, std::string> vars;
    if (previous) vars["WEBKIT_GST_ALLOWED_URI_PROTOCOLS"] = *previous;
    EXPECT_EQ(value_of(media_environment(kExe, env_of(vars), plugin_present), "WEBKIT_GST_ALLOWED_URI_PROTOCOLS"),
              expected)
        << "'" << previous.value_or("(unset)") << "'";
  }
}

TEST(ShellMediaEnv, ApplySetsTheProcessEnvironment) {
  const nembrosa::test::TempDir dir("nembrosa-media");
  const fs::path& root = dir.path();
  const fs::path exe = root / "bin" / "nembrosa-daverizezi";
  const fs::path folder = root / "lib" / "nembrosa-daverizezi" / "gstreamer-1.0";
  fs::create_directories(folder);
  ::unsetenv("GST_PLUGIN_PATH");
  ::setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", " file ", 1);

  // A folder under the plugin's name is not the plugin.
  fs::create_directory(folder / kAssetGstPluginFile);
  apply_media_environment(exe);
  EXPECT_EQ(std::getenv("GST_PLUGIN_PATH"), nullptr);
  // The folder has to go before the link can be made, since create_symlink fails on a name that
  // exists.
  fs::remove(folder / kAssetGstPluginFile);

  // A link to the real file counts: links are followed.
  std::ofstream(root / "real.so") << "x";
  fs::create_symlink(root / "real.so", folder / kAssetGstPluginFile);
  apply_media_environment(exe);
  // Building a std::string from a null pointer is undefined, so the test must stop here if the
  // variable is missing.
  ASSERT_NE(std::getenv("GST_PLUGIN_PATH"), nullptr);
  EXPECT_EQ(std::string(std::getenv("GST_PLUGIN_PATH")), folder.string());
  EXPECT_EQ(std::string(std::getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS")), "file,asset");

  ::unsetenv("GST_PLUGIN_PATH");
  ::unsetenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS");
}
