/*
 * Checks how a progress value turns into a taskbar state and how a launcher update is laid out as
 * a GVariant, by calling both conversions directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop_integration/progress.hpp"
#include "shell/desktop.hpp"

namespace nembrosa {
namespace {

TEST(Progress, TaskbarStateForEachValue) {
  struct Case {
    std::optional<double> value;
    std::optional<TaskbarProgress> expected;  // none: the taskbar is left alone
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Up to 1.0, and for NaN, no state is returned. Above that the fraction is cut off (42.9 gives
  // 42) and the result is capped at 100, infinity included; a missing value hides the bar.
  const Case cases[] = {
      {0.5, std::nullopt},
      {1.0, std::nullopt},
      {nan, std::nullopt},
      {1.5, TaskbarProgress{true, 1}},
      {42.9, TaskbarProgress{true, 42}},
      {100.0, TaskbarProgress{true, 100}},
      {1e30, TaskbarProgress{true, 100}},
      {std::numeric_limits<double>::infinity(), TaskbarProgress{true, 100}},
      {std::nullopt, TaskbarProgress{false, 0}},
  };
  for (const auto& c : cases) {
    const auto got = taskbar_for(c.value);
    const std::string label = c.value ? std::to_string(*c.value) : "none";
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << label;
    if (got) {
      EXPECT_EQ(got->visible, c.expected->visible) << label;
      EXPECT_EQ(got->progress, c.expected->progress) << label;
    }
  }
}

TEST(Progress, LauncherEntryCarriesFractionAndVisibility) {
  // Turns a floating reference into one this test owns, which the unref below gives back.
  GVariant* v = g_variant_ref_sink(shell::launcher_entry_parameters("application://x.desktop", true, 50));
  gchar* text = g_variant_print(v, FALSE);
  EXPECT_STREQ(text, "('application://x.desktop', {'progress': <0.5>, 'progress-visible': <true>})");
  g_free(text);
  g_variant_unref(v);
}

}  // namespace
}  // namespace nembrosa
