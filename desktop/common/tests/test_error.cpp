/*
 * Checks how an error report is built, wrapped in context and printed, and how a failure travels
 * up through NEMBROSA_TRY. The layout tests build a report from a list of messages and compare its
 * text with the location cut off, while a separate test checks the location against __LINE__.
 * Small functions returning Result or Status then show values and errors coming out through nested
 * calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/error.hpp"

using nembrosa::Error;
using nembrosa::Result;
using nembrosa::Status;

namespace {

// A report with the given causes and no location, built the way callers do.
Error chain(std::vector<std::string> messages_inner_first) {
  // The first message becomes the root cause, so the list must not be empty: front() on an empty
  // vector is undefined.
  Error e = Error::without_location(messages_inner_first.front());
  for (std::size_t i = 1; i < messages_inner_first.size(); ++i) {
    e = std::move(e).context(messages_inner_first[i]);
  }
  return e;
}

std::string strip_location(const std::string& full) {
  // The location block comes last in the full form, so cutting at its heading keeps the headline
  // and the causes.
  const auto pos = full.find("\n\nLocation:\n");
  return pos == std::string::npos ? full : full.substr(0, pos);
}

}  // namespace

TEST(ErrorReport, FullFormLayout) {
  struct Case {
    std::vector<std::string> inner_first;
    std::string expected;
  };
  // A single cause is indented without a number. From two on they are numbered from the outermost
  // inwards, and further lines of a message align under its first.
  const std::vector<Case> cases = {
      {{"plain"}, "plain"},
      {{"No such file or directory (os error 2)", "failed to open file at /x"},
       "failed to open file at /x\n\nCaused by:\n    No such file or directory (os error 2)"},
      {{"root", "middle", "top"}, "top\n\nCaused by:\n   0: middle\n   1: root"},
      {{"first line\nsecond line", "top"},
       "top\n\nCaused by:\n    first line\n    second line"},
      {{"root", "line a\nline b", "top"},
       "top\n\nCaused by:\n   0: line a\n      line b\n   1: root"},
  };
  for (const auto& c : cases) {
    // Wrapping moves the location to the wrapper; drop it to compare the layout.
    EXPECT_EQ(strip_location(chain(c.inner_first).full_form()), c.expected);
  }
}

TEST(ErrorReport, IndexColumnIsRightAlignedPastTen) {
  std::vector<std::string> msgs;
  // m11 ends up as the headline, which leaves eleven causes: index 0 is m10 and index 10 is m0.
  for (int i = 0; i < 12; ++i) msgs.push_back("m" + std::to_string(i));
  const std::string full = strip_location(chain(msgs).full_form());
  EXPECT_NE(full.find("\n   0: m10\n"), std::string::npos);
  EXPECT_NE(full.find("\n  10: m0"), std::string::npos);
}

TEST(ErrorReport, LocationIsRepoRelativeAndFollowsTheLastContext) {
  const Error inner("inner");
  // Has to stay directly below the construction, as __LINE__ - 1 names the line above.
  const int inner_line = __LINE__ - 1;
  ASSERT_TRUE(inner.location());
  EXPECT_EQ(inner.location()->file, "desktop/common/tests/test_error.cpp");
  EXPECT_EQ(inner.location()->line, static_cast<std::uint32_t>(inner_line));

  const Error outer = inner.context("outer");
  const int outer_line = __LINE__ - 1;
  EXPECT_EQ(outer.short_form(), "outer");
  EXPECT_EQ(outer.causes(), std::vector<std::string>{"inner"});
  EXPECT_EQ(outer.location()->line, static_cast<std::uint32_t>(outer_line));
  EXPECT_EQ(outer.full_form(),
            fmt::format("outer\n\nCaused by:\n    inner\n\nLocation:\n    "
                        "desktop/common/tests/test_error.cpp:{}:{}",
                        outer_line, outer.location()->column));
  EXPECT_EQ(outer.chain_text(), "outer: inner");
}

TEST(ErrorReport, ConversionsAtThePointMet) {
  const Error os = Error::from_errno(ENOENT);
  EXPECT_EQ(os.short_form(), "No such file or directory (os error 2)");
  EXPECT_TRUE(os.location());

  try {
    const auto j = nlohmann::json::parse("{");
    (void)j;
    FAIL() << "parse should throw";
  } catch (const nlohmann::json::exception& e) {
    const Error j = Error::from_exception(e);
    EXPECT_NE(j.short_form().find("parse error"), std::string::npos);
  }

  try {
    (void)std::filesystem::file_size("/nonexistent/nembrosa-test");
    FAIL() << "file_size should throw";
  } catch (const std::exception& e) {
    const Error f = Error::from_exception(e);
    // The reference is to std::exception, yet the path and the error number are still found in the
    // thrown object.
    EXPECT_EQ(f.short_form(), "/nonexistent/nembrosa-test: No such file or directory (os error 2)");
  }
}

namespace {
Result<int> half(int v) {
  if (v % 2 != 0) return Error(fmt::format("{} is odd", v));
  return v / 2;
}
Result<int> quarter(int v) {
  // Context is added before the error is returned, so only a failure of this first call carries
  // "first half".
  const int h = NEMBROSA_TRY(half(v).context("first half"));
  return NEMBROSA_TRY(half(h));
}
Status check(bool ok) {
  if (!ok) return Error("not ok");
  return {};
}
Status checked_twice(bool ok) {
  NEMBROSA_TRY(check(ok));
  NEMBROSA_TRY(check(ok));
  return {};
}
}  // namespace

TEST(ErrorReport, TryPropagatesAndUnwraps) {
  ASSERT_TRUE(quarter(8).ok());
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, so the second call fails, and its error passes up without context.
  EXPECT_EQ(quarter(6).error().short_form(), "3 is odd");
  EXPECT_EQ(quarter(5).error().chain_text(), "first half: 5 is odd");
  EXPECT_TRUE(checked_twice(true).ok());
  EXPECT_EQ(checked_twice(false).error().short_form(), "not ok");
}
