/*
 * Checks audio capture from its small parts up to a live stream: sample peaks, level timing,
 * hand-over between threads, WAV output and finally recording from a PulseAudio server. The meter
 * tests pass in their own time points, so they never wait, while the live test measures against
 * the real clock and needs the pulseaudio program. WAV files are read back through libsndfile or
 * as raw bytes, so the result does not rest on the writer's own account.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>

#include "core/staging.hpp"
#include "media/capture.hpp"
#include "media/pulse_fixture.hpp"

namespace nembrosa::media {
namespace {

namespace fs = std::filesystem;
using Clock = LevelMeter::Clock;
using std::chrono::milliseconds;

TEST(BufferPeak, PerSampleFormat) {
  const std::int8_t i8[] = {3, -128, 5};
  const std::int16_t i16[] = {100, -32768};
  const std::int16_t i16_half[] = {16384, -100};
  const std::int32_t i32[] = {1 << 30, -5};
  const float f32[] = {0.25f, 1.5f};
  // The NaN comes first, where a careless running maximum would pick it up and keep it.
  const float with_nan[] = {std::numeric_limits<float>::quiet_NaN(), -0.5f};
  EXPECT_FLOAT_EQ(buffer_peak(std::span<const std::int8_t>(i8)), 1.0f);
  EXPECT_FLOAT_EQ(buffer_peak(std::span<const std::int16_t>(i16)), 1.0f);
  EXPECT_FLOAT_EQ(buffer_peak(std::span<const std::int16_t>(i16_half)), 0.5f);
  EXPECT_FLOAT_EQ(buffer_peak(std::span<const std::int32_t>(i32)), 0.5f);
  EXPECT_FLOAT_EQ(buffer_peak(std::span<const float>(f32)), 1.0f);
  EXPECT_FLOAT_EQ(buffer_peak(std::span<const float>(with_nan)), 0.5f);
  EXPECT_FLOAT_EQ(buffer_peak(std::span<const float>()), 0.0f);
}

// publish() gives a level once 100 ms have passed since the last one, and the peak then starts
// afresh: 0.9 from 50 ms comes out at 100 and no longer shows at 200, where 0.4 does. The call at
// 350 ms is only 50 ms after the last level and yields nothing.
TEST(LevelMeter, OneLevelPerHundredMillisecondsWithThePeriodsPeak) {
  const auto start = Clock::now();
  LevelMeter meter(start);
  std::vector<std::pair<int, float>> emitted;
  // A buffer every 10 ms for 350 ms; the peak of each 100 ms period lies inside it.
  for (int ms = 0; ms <= 350; ms += 10) {
    const float peak = ms == 50 ? 0.9f : ms == 130 ? 0.4f : ms == 290 ? 2.0f : 0.1f;
    if (auto level = meter.publish(peak, start + milliseconds(ms))) emitted.emplace_back(ms, *level);
  }
  const std::vector<std::pair<int, float>> want = {{100, 0.9f}, {200, 0.4f}, {300, 1.0f}};
  EXPECT_EQ(emitted, want);
  // The emitted level was capped to 1.0, but the overall peak keeps the raw 2.0, so clipping
  // remains visible.
  EXPECT_FLOAT_EQ(meter.overall_peak(), 2.0f);
  // A clock reading before the last emit is no time at all.
  EXPECT_EQ(meter.publish(0.3f, start + milliseconds(250)), std::nullopt);
}

// Four threads run through the same made-up 0 to 999 ms at their own speed. Each win needs 100 ms
// since the previous one, so at most nine fit, however the threads interleave. The overall peak
// must be the loudest thread's 0.01 * 4, whichever threads won.
TEST(LevelMeter, ConcurrentPublishersWinEachSlotOnce) {
  const auto start = Clock::now();
  LevelMeter meter(start);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int ms = 0; ms < 1000; ++ms) {
        if (meter.publish(0.01f * static_cast<float>(t + 1), start + milliseconds(ms))) ++wins;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Slots at 100, 200, ... 900 ms, but a slow thread can only ever win later ones.
  EXPECT_GE(wins.load(), 1);
  EXPECT_LE(wins.load(), 9);
  EXPECT_FLOAT_EQ(meter.overall_peak(), 0.04f);
}

TEST(CaptureMailbox, DeliversTheLatestLevelAndErrorsOffTheCaptureThread) {
  // The mutex and both vectors are declared outside the inner scope so that they outlive the
  // mailbox whose callbacks use them. They are read without the lock below, once the mailbox is
  // gone.
  std::mutex m;
  std::vector<float> levels;
  std::vector<int> errors;
  {
    CaptureMailbox box([&](float l) { std::lock_guard lock(m); levels.push_back(l); },
                       [&](int e) { std::lock_guard lock(m); errors.push_back(e); });
    box.post_level(0.5f);
    box.post_error(-32);
    // Nothing waits between posting and stopping, so both values must have been delivered by the
    // time the scope ends.
    box.stop();
  }
  ASSERT_FALSE(levels.empty());
  EXPECT_FLOAT_EQ(levels.back(), 0.5f);
  EXPECT_EQ(errors, std::vector<int>{-32});
}

TEST(SampleRing, KeepsOrderAcrossTheWrapAndDropsWhatDoesNotFit) {
  SampleRing ring(10);
  const char a[] = "abcdef", b[] = "ghij", c[] = "klm";
  char out[16] = {};
  EXPECT_TRUE(ring.push(a, 6));
  EXPECT_EQ(ring.pop(out, 4), 4u);  // "abcd"
  EXPECT_TRUE(ring.push(b, 4));
  EXPECT_TRUE(ring.push(c, 3));   // wraps: 2 + 4 + 3 = 9 of 10
  EXPECT_FALSE(ring.push(a, 2));  // one byte free: the whole buffer is dropped
  // Counts refused pushes, not bytes: two bytes were turned away, and the count is 1.
  EXPECT_EQ(ring.dropped(), 1u);
  EXPECT_EQ(ring.pop(out, sizeof out), 9u);
  EXPECT_EQ(std::string(out, 9), "efghijklm");
  EXPECT_EQ(ring.pop(out, sizeof out), 0u);
}

TEST(SampleRing, OneProducerOneConsumer) {
  SampleRing ring(64);
  constexpr std::uint32_t kCount = 200000;
  std::thread producer([&] {
    // The loop header has no increment: a full ring refuses the value, and the same number is
    // offered again until it fits.
    for (std::uint32_t i = 0; i < kCount;) {
      if (ring.push(&i, sizeof i)) ++i;
    }
  });
  std::uint32_t want = 0;
  bool in_order = true;
  while (want < kCount) {
    std::uint32_t got[8];
    // Pushes are all or nothing at four bytes each, so what is popped should be whole numbers, at
    // most eight at a time.
    const std::size_t n = ring.pop(got, sizeof got) / sizeof(std::uint32_t);
    for (std::size_t k = 0; k < n; ++k) in_order = in_order && got[k] == want++;
  }
  producer.join();
  EXPECT_TRUE(in_order);
}

struct WavInfo {
  // Zeroed because sf_open, when reading, expects the format field to be 0 for files that carry a
  // header.
  SF_INFO info{};
  std::string head;  // the first four bytes
};
// A file that libsndfile cannot open is not reported here; the caller's checks on channels, rate
// and frames catch it.
WavInfo read_wav(const fs::path& p) {
  WavInfo w;
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  w.head.assign(magic, 4);
  SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &w.info);
  if (sf != nullptr) sf_close(sf);
  return w;
}

TEST(WavWriter, EachFormatIsAPlainWavWithItsEncoding) {
  test::TempDir dir;
  struct Case {
    SampleFormat format;
    int subtype;
  };
  for (auto [format, subtype] : {Case{SampleFormat::I8, SF_FORMAT_PCM_U8}, Case{SampleFormat::I16, SF_FORMAT_PCM_16},
                                 Case{SampleFormat::I32, SF_FORMAT_PCM_32}, Case{SampleFormat::F32, SF_FORMAT_FLOAT}}) {
    // The format's name becomes the file name; the byte check after the loop relies on the 8-bit
    // one being "i8.wav".
    const auto path = dir.path() / (std::string(sample_format_name(format)) + ".wav");
    auto writer = WavWriter::create(*create_private_file(path), StreamConfig{2, 44100, format}, 16);
    ASSERT_TRUE(writer.ok()) << writer.error().full_form();
    const std::int8_t i8[] = {-128, 127, 0, 1};
    const std::int16_t i16[] = {1, 2, 3, 4};
    const std::int32_t i32[] = {1, 2, 3, 4};
    const float f32[] = {0.1f, 0.2f, 0.3f, 0.4f};
    switch (format) {
      case SampleFormat::I8: (*writer)->write(std::span<const std::int8_t>(i8)); break;
      case SampleFormat::I16: (*writer)->write(std::span<const std::int16_t>(i16)); break;
      case SampleFormat::I32: (*writer)->write(std::span<const std::int32_t>(i32)); break;
      default: (*writer)->write(std::span<const float>(f32)); break;
    }
    // Counts single samples across channels: 4 here, which libsndfile reports below as 2 stereo
    // frames.
    EXPECT_EQ((*writer)->samples_written(), 4u);
    ASSERT_TRUE((*writer)->finalize().ok());
    const auto w = read_wav(path);
    EXPECT_EQ(w.head, "RIFF") << path;
    // The mask strips the container type and leaves the sample encoding.
    EXPECT_EQ(w.info.format & SF_FORMAT_SUBMASK, subtype) << path;
    EXPECT_EQ(w.info.channels, 2);
    EXPECT_EQ(w.info.samplerate, 44100);
    EXPECT_EQ(w.info.frames, 2);
  }
  // 8-bit WAV samples are unsigned: -128 is stored as 0, 127 as 255.
  std::ifstream in(dir.path() / "i8.wav", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The samples are the file's last four bytes, each raised by 128: -128, 127, 0, 1 become 0, 255,
  // 128, 129. The explicit length is needed because the literal begins with a zero byte, which
  // would otherwise end the string at once.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\x00\xff\x80\x81", 4));
}

// Three hours of 48 kHz stereo float is 4.1 GB: past what a RIFF header can count.
TEST(WavWriter, PastFourGibibytesTheFileIsRf64AndKeepsEverySample) {
  test::TempDir dir;
  const auto path = dir.path() / "long.wav";
  auto writer = WavWriter::create(*create_private_file(path), StreamConfig{2, 48000, SampleFormat::F32}, 16);
  ASSERT_TRUE(writer.ok());
  std::vector<float> chunk(1 << 20, 0.0f);
  // 1024 chunks would make exactly 2^32 bytes, already one more than a 32-bit size field can hold;
  // the last one goes clearly past it.
  const std::uint64_t chunks = 1025;  // 1025 * 4 MiB > 4 GiB of data
  for (std::uint64_t i = 0; i < chunks; ++i) (*writer)->write(std::span<const float>(chunk));
  EXPECT_EQ((*writer)->samples_written(), chunks * chunk.size());
  ASSERT_TRUE((*writer)->finalize().ok());
  const auto w = read_wav(path);
  EXPECT_EQ(w.head, "RF64");
  EXPECT_EQ(static_cast<std::uint64_t>(w.info.frames), chunks * chunk.size() / 2);
  // Gives back more than 4 GiB of temporary space as soon as the checks are done.
  fs::remove(path);
}

class PulseCapture : public ::testing::Test {
 protected:
  // Runs before the suite's first test, so the server is up and HOME points at its .asoundrc
  // before this suite opens a PCM.
  static void SetUpTestSuite() { pulse_ = &test::pulse_server(); }
  static test::PulseServer* pulse_;
};
test::PulseServer* PulseCapture::pulse_ = nullptr;

// Records the sine through the "pulse" plugin and checks three things: the format offered, that
// audio arrives at the speed of real time, and that nothing more arrives once pause() has
// returned.
TEST_F(PulseCapture, DefaultConfigAndPacedDelivery) {
  ASSERT_TRUE(pulse_->running());
  auto config = default_stream_config(test::PulseServer::kMic, true);
  ASSERT_TRUE(config.ok()) << config.error().full_form();
  EXPECT_EQ(*config, (StreamConfig{2, 48000, SampleFormat::I16}));
  EXPECT_FALSE(default_stream_config("no_such_pcm_here", true).ok());

  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::int32_t> loudest{0};
  CaptureStream::Callbacks cb;
  // n counts frames, so a stereo buffer holds n * 2 samples. The counters are atomic because the
  // test reads them while the stream runs. std::abs works on the sample widened to int, so -32768
  // is no problem.
  cb.data = [&](const void* d, std::size_t n) {
    const auto* s = static_cast<const std::int16_t*>(d);
    for (std::size_t i = 0; i < n * 2; ++i) loudest = std::max<std::int32_t>(loudest, std::abs(s[i]));
    frames += n;
  };
  auto stream = CaptureStream::open(test::PulseServer::kMic, *config, cb);
  ASSERT_TRUE(stream.ok()) << stream.error().full_form();
  ASSERT_TRUE((*stream)->start().ok());
  // The sound server takes a moment to begin; the pace is measured after that.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (frames.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_GT(frames.load(), 0u) << "no audio from the sound server in 5 s";
  const auto started = Clock::now();
  const auto at_start = frames.load();
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE((*stream)->pause().ok());
  // Taken after pause() returns, so the time that pausing takes is part of the measured span.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto at_pause = frames.load();
  EXPECT_TRUE((*stream)->pause().ok());  // again: no complaint
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(frames.load(), at_pause);  // nothing after the pause
  // Wall-clock pace: a second of audio in a second, never more (an ALSA file
  // would give ten in a moment).
  const double audio = static_cast<double>(at_pause - at_start) / 48000.0;
  // For a span of 1.5 s this accepts 1.1 to 1.75 s of audio: some slack for buffered data, but far
  // too little for a source that runs ahead of the clock.
  EXPECT_LE(audio, seconds + 0.25);
  EXPECT_GE(audio, seconds - 0.4);
  // Shows that the sine was recorded and not silence, which would also arrive at the right pace.
  EXPECT_GT(loudest.load(), 1000);
}

}  // namespace
}  // namespace nembrosa::media
