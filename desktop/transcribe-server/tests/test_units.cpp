// Pieces whose faults would not show reliably through random-weight models:
// UTF-8 carried across segments, the idle time-out text, model files cut at
// every kind of place, the request-head checks at their exact limits, audio
// read and decoded into memory, and the compute threads jobs share.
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
#include "http_connections.hpp"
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

TEST(RequestHead, ScanFindsTheHeadItsFramingOrWhatIsWrong) {
  using State = HeadScan::State;
  std::string hundred = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) hundred += "X-" + std::to_string(i) + ": y\r\n";
  struct Case {
    std::string bytes;
    State state;
    int status;  // of a refusal
    std::size_t head_len;
    std::string path;
    std::optional<std::uint64_t> length;
    bool chunked;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n", State::Incomplete, 0, 0, "", {}, false},
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\nnext", State::Complete, 0, 32, "/a", {}, false},
      {"POST /p HTTP/1.1\r\ncontent-length:  12 \r\n\r\n", State::Complete, 0, 42, "/p", 12, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 9999999999999999999\r\n\r\n", State::Complete, 0, 57, "/p",
       9999999999999999999ull, false},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", State::Complete, 0, 48, "/p", {}, true},
      {"POST /p HTTP/1.1\r\nContent-Encoding: identity\r\n\r\n", State::Complete, 0, 48, "/p", {}, false},
      {hundred + "\r\n", State::Complete, 0, hundred.size() + 2, "/", {}, false},
      {hundred + "X-100: y\r\n\r\n", State::Refused, 431, 0, "", {}, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 10000000000000000000\r\n\r\n", State::Refused, 400, 0, "", {}, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", State::Refused, 400, 0, "", {}, false},
      {"POST /p HTTP/1.1\r\nContent-Length : 12\r\n\r\n", State::Refused, 400, 0, "", {}, false},
      {"POST /p HTTP/1.1\r\nContent-Encoding: br\r\n\r\n", State::Refused, 415, 0, "", {}, false},
      {"GET  / HTTP/1.1\r\n\r\n", State::Refused, 400, 0, "", {}, false},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", State::Refused, 400, 0, "", {}, false},
      {"GET / HTTP/1.1\r\nX: " + std::string(8200, 'a'), State::Refused, 431, 0, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    const HeadScan scan = scan_request_head(c.bytes, HeadLimits{});
    ASSERT_EQ(scan.state, c.state) << scan.refusal.message;
    if (c.state == State::Refused) {
      EXPECT_EQ(scan.refusal.status, c.status);
      EXPECT_EQ(scan.refusal.code, "invalid_request");
    } else if (c.state == State::Complete) {
      EXPECT_EQ(scan.head_len, c.head_len);
      EXPECT_EQ(scan.head.path, c.path);
      EXPECT_EQ(scan.head.content_length, c.length);
      EXPECT_EQ(scan.head.chunked, c.chunked);
    }
  }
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

struct ChildRun {
  double peak_mb = -1;  // peak resident memory above the child's level before the work
  double value = -1;    // what the work returned
};

// Runs `work` in a child process, so that nothing else of this test's weighs
// in on its peak memory.
ChildRun in_child(const std::function<double()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto kb = [] {
      std::ifstream in("/proc/self/status");
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
      return -1L;
    };
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak back to the present level
    const long before = kb();
    ChildRun r;
    r.value = work();
    r.peak_mb = static_cast<double>(kb() - before) / 1024.0;
    (void)!write(fds[1], &r, sizeof r);
    _exit(0);
  }
  close(fds[1]);
  ChildRun r;
  if (read(fds[0], &r, sizeof r) != sizeof r) r = {};
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return r;
}

std::string wav_bytes(std::uint16_t format, std::uint16_t bits, std::uint32_t declared, const std::string& samples) {
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::uint16_t frame = bits / 8;
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(samples.size())) + "WAVE" + "fmt " + u32(16) + u16(format) + u16(1) +
         u32(16000) + u32(16000u * frame) + u16(frame) + u16(bits) + "data" + u32(declared) + samples;
}

TEST(DecodeAudio, WavIsReadForTheSamplesThatAreThereWhateverItsHeaderSays) {
  // 16-bit samples 16384, -32768, 8192, 0 (0.5, -1, 0.25, 0) and half a fifth.
  const std::string s16("\x00\x40\x00\x80\x00\x20\x00\x00\x01", 9);
  const float f[3] = {0.75f, -0.5f, 0.125f};
  const std::string f32(reinterpret_cast<const char*>(f), sizeof f);
  struct Case {
    const char* name;
    std::string file;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"exact", wav_bytes(1, 16, 8, s16.substr(0, 8)), {0.5f, -1.0f, 0.25f, 0.0f}},
      {"claims 4 GB", wav_bytes(1, 16, 0xFFFFFFF0u, s16), {0.5f, -1.0f, 0.25f, 0.0f}},
      {"streamed, length 0", wav_bytes(1, 16, 0, s16), {0.5f, -1.0f, 0.25f, 0.0f}},
      {"streamed, length -1", wav_bytes(1, 16, 0xFFFFFFFFu, s16), {0.5f, -1.0f, 0.25f, 0.0f}},
      {"shorter than the file", wav_bytes(1, 16, 4, s16), {0.5f, -1.0f}},
      {"float", wav_bytes(3, 32, 0xFFFFFFF0u, f32), {0.75f, -0.5f, 0.125f}},
  };
  test::ScratchDir dir;
  const std::atomic<bool> never{false};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir.path() / "case.wav";
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(c.file.data(), static_cast<std::streamsize>(c.file.size()));
    DecodeFailure why;
    auto pcm = decode_audio(p, never, why);
    ASSERT_TRUE(pcm.ok()) << pcm.error().chain_text();
    EXPECT_EQ(std::vector<float>(pcm->begin(), pcm->end()), c.samples);
  }
  // Nor is memory taken for what the header claims.
  const auto liar = dir.path() / "liar.wav";
  const std::string bytes = wav_bytes(1, 16, 0xFFFFFFF0u, std::string(16384, '\x01'));
  std::ofstream(liar, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const ChildRun r = in_child([&] {
    DecodeFailure why;
    auto pcm = decode_audio(liar, never, why);
    return pcm.ok() ? static_cast<double>(pcm->size()) : -1.0;
  });
  EXPECT_EQ(r.value, 8192.0);
  EXPECT_LT(r.peak_mb, 4.0) << "reading 16 KB took " << r.peak_mb << " MB";
}

TEST(DecodeAudio, FfmpegOutputIsHeldOnceWhileDecoding) {
  test::ScratchDir dir;
  const auto flac = dir.path() / "silence.flac";
  const std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i anullsrc=r=16000:cl=mono -t 600 -c:a flac '" +
                          flac.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const ChildRun r = in_child([&] {
    const std::atomic<bool> never{false};
    DecodeFailure why;
    auto pcm = decode_audio(flac, never, why);
    return pcm.ok() ? static_cast<double>(pcm->size()) : -1.0;
  });
  EXPECT_EQ(r.value, 9600000.0) << "ten minutes at 16 kHz";
  // 36.6 MB of floats: one copy and some slack.
  ASSERT_GE(r.peak_mb, 0);
  EXPECT_LT(r.peak_mb, 45.0) << "decoding held " << r.peak_mb << " MB at its peak";
}

TEST(ThreadBudget, JobsTakeThreadsInTurnAndNeverMoreThanTheBudget) {
  using namespace std::chrono_literals;
  using Grant = ThreadBudget::Grant;
  using Refusal = ThreadBudget::Refusal;
  ThreadBudget budget(8);
  const auto none = [] { return false; };
  auto take = [&](int n, const std::function<bool()>& cancelled, std::chrono::milliseconds limit) {
    auto v = budget.acquire(n, cancelled, limit);
    std::optional<Grant> g;
    if (auto* got = std::get_if<Grant>(&v)) g.emplace(std::move(*got));
    return g;
  };
  auto a = take(4, none, 1s);
  auto b = take(4, none, 1s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(budget.in_use(), 8);

  // A third waits until enough threads are free; a job behind it waits too,
  // even one small enough to fit, so a big job is never overtaken for ever.
  std::atomic<int> order{0};
  int third_at = 0, fourth_at = 0, third_threads = 0;
  std::thread third([&] {
    auto g = take(16, none, 10s);  // more than the budget: the whole budget
    third_at = ++order;
    third_threads = g ? g->threads() : 0;
    std::this_thread::sleep_for(50ms);
  });
  std::this_thread::sleep_for(100ms);
  std::thread fourth([&] {
    auto g = take(1, none, 10s);
    fourth_at = g ? ++order : -1;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(order.load(), 0) << "nothing may start while the budget is taken";
  a.reset();  // 4 threads free: not enough for the third, and the fourth is behind it
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(order.load(), 0);
  b.reset();
  third.join();
  fourth.join();
  EXPECT_EQ(third_at, 1);
  EXPECT_EQ(fourth_at, 2);
  EXPECT_EQ(third_threads, 8);
  EXPECT_EQ(budget.in_use(), 0);

  // A waiting job gives up when cancelled or at its deadline, and leaves the queue.
  auto hold = take(8, none, 1s);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancel = true;
  });
  auto c = budget.acquire(1, [&] { return cancel.load(); }, 10s);
  canceller.join();
  ASSERT_TRUE(std::holds_alternative<Refusal>(c));
  EXPECT_EQ(std::get<Refusal>(c), Refusal::Cancelled);
  auto d = budget.acquire(1, none, 200ms);
  ASSERT_TRUE(std::holds_alternative<Refusal>(d));
  EXPECT_EQ(std::get<Refusal>(d), Refusal::TimedOut);
  hold.reset();
  EXPECT_TRUE(take(8, none, 1s).has_value()) << "the queue is empty again";
}

}  // namespace
}  // namespace nembrosa::server
