// The error-text sanitizer on the texts users' errors really carry.
#include <gtest/gtest.h>

#include <map>

#include "analytics/sanitize.hpp"

namespace nembrosa::analytics {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const EnvLookup kAlex = env_of({{"HOME", "/home/alex"}, {"USER", "alex"}});

TEST(Sanitize, WorkedExamples) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"failed to open /home/alex/Music/Demo Track.mp3: No such file or directory",
       "failed to open <path>: No such file or directory"},
      {"could not decode 'C:\\Users\\Alex\\Desktop\\take 2.wav' (invalid data)", "could not decode '<path>' (invalid data)"},
      {"error reading the file My Interview Notes.m4a.", "error reading the file <path>."},
      {"cannot read /var/data because disk full", "cannot read <path>"},
      {"Alex: model ggml-small.bin not found in ~/models", "<path>: model <path> not found in <path>"},
      {"copy a\\b failed, see notes/today and x/y/z.txt", "copy <path> failed, see notes/today and <path>"},
      {"alexander met alex", "alexander met <path>"},
      {"ALEX and alex9", "<path> and alex9"},
      {"<path> <path>", "<path> <path>"},
      {"<path><path><path>", "<path>"},
      {"", ""},
      {"no paths here, just words.", "no paths here, just words."},
      // A lone slash or a path without letters or digits stays.
      {"ratio 1 / 2 and (/) here", "ratio 1 / 2 and (/) here"},
      {"see /tmp/x.log, then retry", "see <path>, then retry"},
      {"open \"/srv/media/a b.flac\" failed", "open \"<path>\" failed"},
      {"failed to load Report.PDF", "failed to load <path>"},
      // Words before a file name go with it until a cue word.
      {"unsupported format Report.PDF", "<path>"},
      {"read at/or beyond", "read at/or beyond"},
      // Every media extension, partial downloads too.
      {"failed to open Bob_Smith_divorce_hearing.mpg", "failed to open <path>"},
      {"Carol-salary-review.aif: invalid data", "<path>: invalid data"},
      {"could not decode Jane-Doe-HIV-results.mpeg", "could not decode <path>"},
      {"could not decode Jane-Doe-HIV-results.m4v", "could not decode <path>"},
      {"could not decode Jane-Doe-HIV-results.mka", "could not decode <path>"},
      {"could not decode Jane-Doe-HIV-results.ts", "could not decode <path>"},
      {"could not decode Jane-Doe-HIV-results.caf", "could not decode <path>"},
      {"could not decode Jane-Doe-HIV-results.wave", "could not decode <path>"},
      {"could not decode Jane-Doe-HIV-results.MXF", "could not decode <path>"},
      {"could not open Jane-Doe-HIV-results.wav.part", "could not open <path>"},
      // A name with spaces goes back to the quote, colon or start that opens it.
      {"Notes from the Jane Doe custody hearing.wav", "<path>"},
      {"  Notes from the Jane Doe custody hearing.wav", "  <path>"},
      {"could not open \"Notes from the Jane Doe custody hearing.wav\" (invalid data)",
       "could not open \"<path>\" (invalid data)"},
      {"cannot read 'notes with the lawyer about the house.flac'", "cannot read '<path>'"},
      {"decode error: Notes from the Jane Doe custody hearing.wav", "decode error: <path>"},
      // A parenthesis opens none: the words stop at a cue word as before.
      {"skipped (see the notes for Jane.ogg)", "skipped (see the notes for <path>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_error_message(c.in, kAlex), c.out);
  }
}

TEST(Sanitize, HomesAndNamesFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Too short a home is neither replaced nor a source of a name.
      {{{"HOME", "/"}}, "file at / for bob", "file at / for bob"},
      {{{"HOME", "/ab/"}}, "x=/ab/c, ab", "x=<path>, ab"},
      {{{"HOME", "/home/bob//"}}, "in /home/bob/x: bob", "in <path>: <path>"},
      // A Windows home in either slash form; the name comes from its last part.
      {{{"USERPROFILE", "C:\\Users\\Sam"}}, "log C:/Users/Sam/x; Sam", "log <path>; <path>"},
      // A two-letter name is never replaced.
      {{{"USER", "al"}, {"LOGNAME", "carol"}}, "al said carol", "al said <path>"},
      // Names that lowercasing would lengthen are matched as they are.
      {{{"USERNAME", "\xC8\xBA" "nna"}}, "\xC8\xBA" "nna and \xE2\xB1\xA5" "nna", "<path> and \xE2\xB1\xA5" "nna"},
      {{}, "ünïcödé — ok", "ünïcödé — ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_error_message(c.in, env_of(c.env)), c.out);
  }
}

TEST(Sanitize, LongTextsKeepTheirEnd) {
  const std::string exactly(180, 'a');
  EXPECT_EQ(sanitize_error_message(exactly, kAlex), exactly);
  const std::string longer = "b" + std::string(179, 'a') + "z";
  EXPECT_EQ(sanitize_error_message(longer, kAlex), "..." + std::string(177, 'a') + "z");
  // Characters, not bytes: 181 two-byte letters.
  std::string accents;
  for (int i = 0; i < 181; ++i) accents += "\xC3\xA9";
  std::string tail = "...";
  for (int i = 0; i < 178; ++i) tail += "\xC3\xA9";
  EXPECT_EQ(sanitize_error_message(accents, kAlex), tail);
}

TEST(Sanitize, BoundariesAndFileNames) {
  const std::u32string s = U"a: b:c:";
  EXPECT_TRUE(is_path_boundary(s, 1));
  EXPECT_FALSE(is_path_boundary(s, 4));
  EXPECT_TRUE(is_path_boundary(s, 6));
  EXPECT_FALSE(is_path_boundary(U" ", 0));
  struct Case {
    std::u32string_view word;
    bool loose;
    bool strict;
  };
  const Case cases[] = {
      {U"clip.MP3,", true, true}, {U"notes.abc", true, false}, {U".bashrc", false, false},
      {U"x.abcdefghijkl", false, false}, {U"x.abcdefghijk", true, false}, {U"a.b-c", false, false},
      {U"plain", false, false},   {U"end.", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_file_name(c.word, false), c.loose) << encode_utf8(c.word);
    EXPECT_EQ(looks_like_file_name(c.word, true), c.strict) << encode_utf8(c.word);
  }
}

}  // namespace
}  // namespace nembrosa::analytics
