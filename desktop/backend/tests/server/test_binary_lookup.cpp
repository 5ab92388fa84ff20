#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/binary_lookup.hpp"
#include "../support/temp_dir.hpp"

using namespace nembrosa;
using namespace nembrosa::server;
using nembrosa::test::TempDir;

namespace {

namespace fs = std::filesystem;

void touch_exe(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(ServerBinaryLookup, FindsTheBinaryInCandidateOrder) {
  TempDir dir;
  const fs::path res = dir.path() / "res", exe = dir.path() / "exe", fixed1 = dir.path() / "fixed1",
                 fixed2 = dir.path() / "fixed2", path1 = dir.path() / "path1", home = dir.path() / "home",
                 over = dir.path() / "over" / "srv";
  for (const auto& d : {res, exe, fixed1, fixed2, path1, home}) fs::create_directories(d);
  auto where_with = [&](std::string path_var) {
    BinaryLocations w;
    w.resource_dir = [res] { return Result<fs::path>(res); };
    w.exe_dir = exe;
    w.fixed_dirs = {fixed1, fixed2};
    w.path_var = std::move(path_var);
    w.home_var = home.string();
    w.override_path = over;
    return w;
  };
  const std::string name(kServerBinaryName);
  // Each step adds the binary to one more place, from the last candidate to the first.
  struct Step {
    fs::path add;
    fs::path found;
  };
  const std::vector<Step> steps = {
      {over, over},
      {home / name, home / name},  // "~" in PATH stands for HOME
      {path1 / name, home / name},  // an earlier PATH folder would win, but "~" comes first here
      {fixed2 / name, fixed2 / name},
      {fixed1 / name, fixed1 / name},
      {exe / name, exe / name},
      {res / name, res / name},
  };
  {
    auto none = find_server_binary(where_with("/nonexistent"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "nembrosa-transcribe-server binary not found");
  }
  for (const auto& s : steps) {
    touch_exe(s.add);
    auto found = find_server_binary(where_with("~:" + path1.string()));
    ASSERT_TRUE(found.ok()) << s.add;
    EXPECT_EQ(*found, s.found) << "after adding " << s.add;
  }
  // A PATH entry must be an executable regular file.
  TempDir dir2;
  const fs::path plain = dir2.path() / name;
  std::ofstream(plain) << "x";
  BinaryLocations w;
  w.resource_dir = [&] { return Result<fs::path>(dir2.path() / "nothing"); };
  w.fixed_dirs = {};
  w.path_var = dir2.path().string();
  EXPECT_FALSE(find_server_binary(w).ok());
  // Without a resource folder the search stops at once.
  w.resource_dir = [] { return Result<fs::path>(Error("no exe")); };
  ::chmod(plain.c_str(), 0755);
  auto r = find_server_binary(w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(), "get resource dir: no exe");
}
