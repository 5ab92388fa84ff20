#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace nembrosa {
namespace {

TEST(Ascii, LowerFoldsOnlyAToZAndLeavesEveryOtherByte) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"Content-Length", "content-length"},
      {"AZ az @[`{", "az az @[`{"},  // the neighbours of both ranges stay
      {"\xC3\x84RGER", "\xC3\x84rger"},  // "Ä" (UTF-8) is not touched, nor split
      {"\xC4\xB0", "\xC4\xB0"},          // "İ" stays whole: no locale folding
      {"\x80\xFF\xC1Z", "\x80\xFF\xC1z"},  // stray high bytes pass through
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), std::string(c.out)) << c.in;
  }
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('\xC3') == '\xC3');
}

TEST(Ascii, IequalsComparesWithoutCaseOnlyInAscii) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Location", "location", true},
      {"WAYLAND", "wayland", true},
      {"running", "runnin", false},
      {"\xC3\x84", "\xC3\xA4", false},  // "Ä" and "ä" differ outside ASCII
      {"[", "{", false},                // 0x5B and 0x7B are no letters
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace nembrosa
