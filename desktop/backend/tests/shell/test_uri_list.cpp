// Dropped text/uri-list data to local paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/uri_list.hpp"

using namespace nembrosa::shell;
using namespace std::string_literals;

namespace {

struct Case {
  const char* name;
  std::string list;
  std::vector<std::string> paths;
  // Counts the entries that gave no path. Comment lines and blank lines are not entries and do not
  // count.
  std::size_t skipped;
};

}  // namespace

TEST(ShellUriList, LocalFilesBecomePathsInOrder) {
  const std::vector<Case> cases = {
      {"escapes decoded, order kept",
       "file:///home/u/My%20Clips\r\nfile:///home/u/caf%C3%A9%20talk.mp3\r\nfile:///tmp/a.wav\r\n",
       {"/home/u/My Clips", "/home/u/café talk.mp3", "/tmp/a.wav"}, 0},
      {"plain LF, no final line end, comment lines", "# from a file manager\nfile:///a.mp3\nfile:///b.mp3",
       {"/a.mp3", "/b.mp3"}, 0},
      {"localhost and this host are local, others are not",
       "file://localhost/x.wav\r\nfile://box7/y.wav\r\nfile://elsewhere/z.wav\r\n", {"/x.wav", "/y.wav"}, 1},
      {"scheme in capitals", "FILE:///up.mp3\r\n", {"/up.mp3"}, 0},
      {"other schemes skipped",
       "https://example.test/a.mp3\r\nsmb://share/b.mp3\r\ntrash:///c.mp3\r\nfile:///d.mp3\r\n", {"/d.mp3"}, 3},
      {"relative and malformed file URIs skipped", "file:a.mp3\r\nfile://\r\nfile:///ok%2\r\n", {}, 3},
      {"an escaped NUL is refused", "file:///a%00b.mp3\r\nfile:///c.mp3\r\n", {"/c.mp3"}, 1},
      {"not UTF-8 skipped", "file:///bad%FF.mp3\r\nfile:///good.mp3\r\n", {"/good.mp3"}, 1},
      {"empty and blank", " \r\n\r\n", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = paths_from_uri_list(c.list, "box7");
    ASSERT_TRUE(out.ok()) << out.error().full_form();
    EXPECT_EQ(out->paths, c.paths);
    EXPECT_EQ(out->skipped, c.skipped);
  }
}

TEST(ShellUriList, LimitsOnCountLengthAndSize) {
  // A path of 4096 bytes passes, one of 4097 does not.
  const std::string at_limit = "/" + std::string(4095, 'a');
  const std::string over = "/" + std::string(4096, 'b');
  auto out = paths_from_uri_list("file://" + at_limit + "\r\nfile://" + over + "\r\n", "");
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->paths.size(), 1u);
  // The leading slash counts: 1 + 4095 bytes are kept, while 1 + 4096 are skipped.
  EXPECT_EQ(out->paths[0].size(), 4096u);
  EXPECT_EQ(out->skipped, 1u);

  // The first 1024 are kept, the rest counted.
  std::string many;
  // Of the 1030 entries f0 to f1023 are kept, and the remaining 6 are counted as skipped.
  for (int i = 0; i < 1030; ++i) many += "file:///f" + std::to_string(i) + ".mp3\r\n";
  out = paths_from_uri_list(many, "");
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->paths.size(), 1024u);
  EXPECT_EQ(out->paths.front(), "/f0.mp3");
  EXPECT_EQ(out->paths.back(), "/f1023.mp3");
  EXPECT_EQ(out->skipped, 6u);

  // Larger than 4 MiB, or with a NUL that would hide the rest: refused whole.
  std::string huge = "file:///x.mp3\r\n";
  // The size is 4194305, one byte over the limit. The filler forms a single comment line after a
  // valid entry, so nothing but the size can cause the refusal.
  huge.resize((4u << 20) + 1, '#');
  EXPECT_FALSE(paths_from_uri_list(huge, "").ok());
  // The `s` suffix keeps the text behind the NUL, where a plain literal would end. Unlike the
  // escaped %00 above, which costs one entry, a raw NUL refuses the whole list.
  EXPECT_FALSE(paths_from_uri_list("file:///a.mp3\0\r\nfile:///b.mp3\r\n"s, "").ok());
}
