/*
 * Checks the application's info text against the single values it is built from, then those values
 * against independent sources. The text test takes the values as they are, so a wrong commit hash
 * or AVX2 answer shows up only in the later tests, which ask the build configuration and
 * /proc/cpuinfo.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_info.hpp"

using namespace nembrosa;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The processor flags as the kernel lists them, independent of the compiler's check.
bool cpuinfo_has_avx2() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string l; std::getline(in, l);) {
    // The added space lets the flag match at the end of the line too, and the spaces around the
    // name keep longer flag names from matching.
    if (l.rfind("flags", 0) == 0) return (l + " ").find(" avx2 ") != std::string::npos;
  }
  return false;
}

}  // namespace

TEST(AppInfo, SevenLabelledLines) {
  const std::string text = app_info_text();
  ASSERT_FALSE(text.empty());
  // Needs its own check, since std::getline would swallow a final line feed unnoticed.
  EXPECT_NE(text.back(), '\n');
  const auto lines = split_lines(text);
  const std::vector<std::string> expected = {
      "Commit Hash: " + commit_hash(),
      "Arch: x86_64",
      "Platform: linux",
      "OS: linux",
      "OS Version: " + os_version(),
      "Models: List of models",
      std::string("AVX2: ") + (avx2_supported() ? "true" : "false"),
  };
  EXPECT_EQ(lines, expected);
}

TEST(AppInfo, CommitHashIsTheCheckoutsHead) {
#ifdef NEMBROSA_TEST_GIT_HEAD
  EXPECT_EQ(commit_hash(), NEMBROSA_TEST_GIT_HEAD);
  EXPECT_TRUE(std::regex_match(commit_hash(), std::regex("[0-9a-f]{7,}"))) << commit_hash();
#else
  GTEST_SKIP() << "no git checkout when the build was configured: nothing to compare the commit hash with";
#endif
}

TEST(AppInfo, MachineValues) {
  EXPECT_EQ(avx2_supported(), cpuinfo_has_avx2());
  EXPECT_FALSE(os_version().empty());
  EXPECT_EQ(os_version().find('"'), std::string::npos) << os_version();
}
