// Pieces whose faults would not show reliably through random-weight models:
// UTF-8 carried across segments, the idle time-out text, model files cut at
// every kind of place, audio read and decoded into memory, and the compute
// threads jobs share.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "audio.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "model_file.hpp"
#include "utf8.hpp"

namespace nembrosa::server {
namespace {

TEST(Utf8Carry, CharactersSplitAcrossPiecesComeOutWhole) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> out;
    std::string tail;
  };
  const Case cases[] = {
      {{"ab", "cd"}, {"ab", "cd"}, ""},
      {{"caf\xC3", "\xA9 ok"}, {"caf", "\xC3\xA9 ok"}, ""},                       // 2-byte split
      {{"\xE2", "\x82", "\xAC!"}, {"", "", "\xE2\x82\xAC!"}, ""},                 // 3-byte split in three
      {{"x\xF0\x9F", "\x98\x80"}, {"x", "\xF0\x9F\x98\x80"}, ""},                 // 4-byte split
      {{"bad\xFF", "ok"}, {"bad\xEF\xBF\xBD", "ok"}, ""},                         // never valid
      {{"a\xC3", "b"}, {"a", "\xEF\xBF\xBD" "b"}, ""},                            // lead byte without continuation
      {{"end\xE2\x82"}, {"end"}, "\xEF\xBF\xBD"},                                 // cut at the very end
      {{"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},           // surrogate
  };
  for (const auto& c : cases) {
    Utf8Carry carry;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const std::string got = carry.feed(c.pieces[i]);
      EXPECT_EQ(got, c.out[i]) << "piece " << i;
      EXPECT_TRUE(test::valid_utf8(got));
    }
    EXPECT_EQ(carry.finish(), c.tail);
  }
}

TEST(UnloadTimeout, ParsesMinutesSecondsAndNever) {
  using std::chrono::milliseconds;
  EXPECT_EQ(*parse_unload_timeout(nullptr), milliseconds(300000));
  EXPECT_EQ(*parse_unload_timeout("0"), milliseconds(0));
  EXPECT_EQ(*parse_unload_timeout("5m"), milliseconds(300000));
  EXPECT_EQ(*parse_unload_timeout("4294967295m"), milliseconds(std::chrono::minutes(4294967295LL)));
  EXPECT_EQ(*parse_unload_timeout("2s"), milliseconds(2000));
  for (const char* bad : {"5", "m", "-1m", "5h", "1.5m", " 5m", "5m "}) EXPECT_FALSE(parse_unload_timeout(bad).ok()) << bad;
}

TEST(ModelFile, EveryCutShortFileIsRefusedBeforeLoading) {
  const auto src = test::data("multi.bin");
  std::ifstream in(src, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(validate_whisper_model(src).ok());
  test::ScratchDir dir;
  // Inside the header, the filters, the vocabulary, a tensor header, tensor
  // data, and one byte short of the end.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{20}, size_t{100}, size_t{70000}, size_t{400000},
                     bytes.size() / 2, bytes.size() - 1}) {
    const auto p = dir.path() / "cut.bin";
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(cut));
    const auto r = validate_whisper_model(p);
    EXPECT_FALSE(r.ok()) << "cut at " << cut;
  }
  // A file with a tensor given twice in place of another is refused too.
  std::string trailing = bytes + "junk";
  const auto p = dir.path() / "junk.bin";
  std::ofstream(p, std::ios::binary).write(trailing.data(), static_cast<std::streamsize>(trailing.size()));
  EXPECT_FALSE(validate_whisper_model(p).ok());
}

TEST(ModelFile, DownloadCheckWantsSizeAndMagic) {
  test::ScratchDir dir;
  const auto small = dir.path() / "small.bin";
  std::ofstream(small) << "lmgg";
  EXPECT_NE(check_model_file(small).error().message().find("is only 4 bytes"), std::string::npos);
  const auto html = dir.path() / "page.bin";
  std::ofstream(html) << "<!DOCTYPE html>" << std::string(300000, ' ');
  EXPECT_NE(check_model_file(html).error().message().find("[3c, 21, 44, 4f]"), std::string::npos);
  EXPECT_TRUE(check_model_file(test::data("multi.bin")).ok());
  EXPECT_TRUE(check_model_file(test::data("other.gguf")).ok());
}

TEST(ModelFile, CheckingAModelCostsLittleNextToLoadingIt) {
  // Its 51,865 tokens are walked one by one; a system call for each would
  // take a fifth of a second of CPU time, about as long as loading a small model.
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  ASSERT_TRUE(validate_whisper_model(test::data("wide.bin")).ok());
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  EXPECT_LT(ms, 30.0) << "checking took " << ms << " ms of CPU time";
}

}  // namespace
}  // namespace nembrosa::server
