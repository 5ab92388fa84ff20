#include <gtest/gtest.h>

#include "app/launch_mode.hpp"

using namespace nembrosa;

TEST(LaunchModeDecision, Table) {
  struct Case {
    std::vector<std::string> args;
    LaunchMode mode;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {{}, LaunchMode::Window, false},
      {{"--hidden"}, LaunchMode::Window, true},
      {{"--hidden", "--hidden"}, LaunchMode::Window, false},
      {{"nembrosa://open?x=1"}, LaunchMode::Window, false},
      {{"  NEMBROSA:open"}, LaunchMode::Window, false},
      {{"--hidden", "nembrosa://x"}, LaunchMode::Window, false},
      {{"--HIDDEN"}, LaunchMode::CommandLine, false},
      {{"--hidden", "devices"}, LaunchMode::CommandLine, false},
      {{"devices", "--hidden"}, LaunchMode::CommandLine, false},
      {{"/home/u/talk.mp3"}, LaunchMode::CommandLine, false},
      {{"nembrosa"}, LaunchMode::CommandLine, false},
      {{""}, LaunchMode::CommandLine, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(decide_launch_mode(c.args), c.mode) << shown;
    EXPECT_EQ(starts_hidden(c.args), c.hidden) << shown;
  }
}
