/*
 * Runs recording from start to finished file: names are sanitised and claimed, sound is captured
 * from a test PulseServer through ALSA, and ffmpeg turns the captures into one WAV. The Recording
 * fixture ties this together with a staging folder, a host and an Events object. start_recording
 * puts captures in the folder and reports levels through the hooks of Events, then
 * finish_recording leaves the named file there and announces it. Hooks can run on other threads,
 * so Events has a mutex; tests read the finished list without it once the finish has returned or
 * its threads are joined. Small shell scripts stand in for ffmpeg where its arguments, failures or
 * overlap matter.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "desktop_integration/last_dictation.hpp"
#include "log_capture.hpp"
#include "media/pulse_fixture.hpp"
#include "media/recording.hpp"

namespace nembrosa::media {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Sorted because directory_iterator promises no order, so a test can compare the whole folder with
// an exact list. The order is bytewise: "Meeting (1).wav" comes before "Meeting.wav", since a
// space sorts before a dot.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An environment in which PATH is the only variable, so nothing set on the machine can lead the
// search elsewhere. The lambda holds its own copy of the string and may outlive the argument.
EnvLookup path_only(const std::string& path) {
  return [path](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return path;
    return std::nullopt;
  };
}

TEST(RecordingName, Sanitized) {
  // Replacement works by character, not by byte: tab, DEL and the two-byte U+0085 each become one
  // underscore, giving "tab_here__end". Outer spaces and dots are then gone, and a name with
  // nothing left is nullopt rather than an empty string. The literal before "end" is split because
  // the hex escape would otherwise swallow the "e".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" Team: Q3/Q4 review?. ", "Team_ Q3_Q4 review_"},
      {"a\"b*c<d>e\\f|g", "a_b_c_d_e_f_g"},
      {"tab\there\x7f\xc2\x85" "end", "tab_here__end"},
      {"\xe2\x80\x83 caf\xc3\xa9 \xe2\x80\x83", "caf\xc3\xa9"},  // Unicode white space trimmed, letters kept
      {" . . ", std::nullopt},
      {"..name..", "name"},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_recording_name(in), out) << in;
  // Cut to 200 bytes on a character boundary: 150 two-byte letters keep 100.
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "\xc3\xa9";
  // The leading x puts each letter at an odd offset, so a cut at byte 200 would split the
  // hundredth one. What stays is x and 99 letters: 1 + 99 * 2 = 199 bytes.
  auto cut = sanitize_recording_name("x" + long_name);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 199u);
  EXPECT_TRUE(is_valid_utf8(*cut));
}

TEST(RecordingName, NumberedWhenTaken) {
  test::TempDir dir;
  EXPECT_EQ(unique_output_path(dir.path(), "Meeting"), dir.path() / "Meeting.wav");
  std::ofstream(dir.path() / "Meeting.wav") << "x";
  EXPECT_EQ(unique_output_path(dir.path(), "Meeting"), dir.path() / "Meeting (1).wav");
  // A folder occupies a name just as a file does, so the number moves on to 2.
  fs::create_directory(dir.path() / "Meeting (1).wav");
  EXPECT_EQ(unique_output_path(dir.path(), "Meeting"), dir.path() / "Meeting (2).wav");

  // Claiming takes the name: the next claim gets the next number, and claims
  // made at the same moment never share one.
  auto first = claim_output_path(dir.path(), "Meeting");
  ASSERT_TRUE(first.ok()) << first.error().full_form();
  EXPECT_EQ(*first, dir.path() / "Meeting (2).wav");
  // The claim is an empty file on disk, which is what makes the name count as taken for later
  // calls.
  EXPECT_EQ(fs::file_size(*first), 0u);
  std::mutex m;
  std::vector<std::string> claimed;
  std::vector<std::thread> threads;
  // Numbers up to 2 are taken by now, so eight claims must yield exactly 3 to 10, with no gap and
  // no repeat, whichever thread comes first.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto p = claim_output_path(dir.path(), "Meeting");
      std::lock_guard lock(m);
      // A failed claim adds its error text to the list, so the comparison below shows the reason
      // instead of just a missing name.
      claimed.push_back(p.ok() ? p->filename().string() : p.error().short_form());
    });
  }
  for (auto& t : threads) t.join();
  std::sort(claimed.begin(), claimed.end());
  // Sorted as text, which puts "(10)" ahead of "(3)".
  EXPECT_EQ(claimed, (std::vector<std::string>{"Meeting (10).wav", "Meeting (3).wav", "Meeting (4).wav",
                                               "Meeting (5).wav", "Meeting (6).wav", "Meeting (7).wav",
                                               "Meeting (8).wav", "Meeting (9).wav"}));
}

// The host of the pulse tests, plus a device that only offers u8.
class TestHost : public AudioHost {
 public:
  // Does the real work. Calls are passed on to it except for the changed direction and the extra
  // device.
  std::unique_ptr<AudioHost> alsa = alsa_host();
  std::string_view name() const override { return "alsa"; }
  Result<std::vector<DeviceInfo>> devices() const override {
    auto list = NEMBROSA_TRY(alsa->devices());
    // ALSA lists a plugin PCM for both directions; this one stands for a sound output.
    for (auto& d : list)
      if (d.pcm_name == test::PulseServer::kOutput) d.direction = Direction::Output;
    // Listed so that a recording can ask for it by id; its format is answered in default_config,
    // without a real card behind it.
    list.push_back(DeviceInfo{"u8only", "Old card", Direction::Input, "u8only"});
    return list;
  }
  std::optional<DeviceInfo> default_input() const override { return alsa->default_input(); }
  std::optional<DeviceInfo> default_output() const override { return alsa->default_output(); }
  Result<StreamConfig> default_config(const DeviceInfo& d, bool input) const override {
    // Answered before ALSA is asked, as ALSA's host did not list this device. The U8 format is
    // what StartFailures expects to be refused.
    if (d.pcm_name == "u8only") return StreamConfig{1, 8000, SampleFormat::U8};
    return alsa->default_config(d, input);
  }
  Result<std::unique_ptr<CaptureStream>> open_capture(const DeviceInfo& d, const StreamConfig& c,
                                                      CaptureStream::Callbacks cb) const override {
    return alsa->open_capture(d, c, std::move(cb));
  }
};

// Collects what the recordings report. Several recordings may share one object, in which case
// their levels and results are mixed in order of arrival.
struct Events {
  std::mutex m;
  // Each level is kept with its time of arrival, from which record() finds the start of sound and
  // the first test works out the rate.
  std::vector<std::pair<std::chrono::steady_clock::time_point, float>> levels;
  std::vector<nlohmann::ordered_json> finished, failed;
  int stopped = 0;
  // The lambdas hold a pointer to this object, so it must stay in place and outlive each recording
  // started with them.
  RecordingEvents hooks() {
    RecordingEvents e;
    e.level = [this](float l) {
      std::lock_guard lock(m);
      levels.emplace_back(std::chrono::steady_clock::now(), l);
    };
    e.finished = [this](const nlohmann::ordered_json& p) { std::lock_guard lock(m); finished.push_back(p); };
    e.failed = [this](const nlohmann::ordered_json& p) { std::lock_guard lock(m); failed.push_back(p); };
    e.stopped = [this] { std::lock_guard lock(m); ++stopped; };
    return e;
  }
};

SF_INFO wav_info(const fs::path& p) {
  // libsndfile wants the format field to be zero when a file is opened for reading, hence the
  // braces. The header is all that is needed, so the handle is closed at once.
  SF_INFO info{};
  if (SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &info)) sf_close(sf);
  return info;
}

// soxi's own reading of the file: rate, channels, bits and length in seconds.
std::string soxi(const char* flag, const fs::path& p) {
  // The quotes let names with spaces through, such as "Team_ Q3_Q4 review_.wav"; the path itself
  // must not contain a single quote. Error output is folded in, so a failure of soxi shows up in
  // the text a test compares.
  const std::string cmd = std::string("soxi ") + flag + " '" + p.string() + "' 2>&1";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  // An empty answer makes the std::stod calls on a length throw, which fails the test.
  if (f == nullptr) return "";
  char buf[256] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// googletest builds a new fixture for each test, so the folder, host and events start empty. Only
// the sound server is shared.
class Recording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = &test::pulse_server(); }
  // A fatal failure in SetUp skips the test body, so no test runs without the sound server.
  void SetUp() override { ASSERT_TRUE(pulse_->running()); }

  // The id is the host's name, a colon and the PCM name; "alsa" matches what TestHost::name
  // returns.
  static AudioDevice mic() { return {false, true, std::string("alsa:") + test::PulseServer::kMic, "Mic"}; }
  static AudioDevice output() { return {false, false, std::string("alsa:") + test::PulseServer::kOutput, "Out"}; }

  // A folder given here becomes the whole PATH. An empty one therefore hides ffmpeg, and one
  // holding a script named ffmpeg puts that script in its place.
  FinishOptions options(std::optional<fs::path> ffmpeg_dir = std::nullopt) const {
    FinishOptions o;
    o.staging = staging.path();
    // The machine's ffmpeg, or none at all.
    o.ffmpeg = FfmpegSearch{path_only(ffmpeg_dir ? ffmpeg_dir->string() : "/usr/bin:/bin"), std::nullopt};
    return o;
  }

  // Records for `ms` and returns the seconds between the start's return and the stop.
  double record(std::vector<AudioDevice> devices, std::optional<std::string> name, int ms, const FinishOptions& o) {
    auto state = start_recording(host, devices, std::move(name), staging.path(), events.hooks());
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().full_form());
    // ASSERT macros return without a value and cannot be used in a function that returns a double,
    // so the failed start is handled by hand before the state is dereferenced.
    if (!state.ok()) return 0;
    // The sound server takes a moment to begin: the measured time starts at its first level.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // With the microphone among the devices, its sound is waited for.
    const bool sound = std::any_of(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.id == mic().id; });
    // With the microphone, only a level above 1e-3 counts, so silence delivered before its tone
    // does not stretch the measured time. The output device on its own stays silent, so there any
    // level marks the start.
    auto first_level = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
      std::lock_guard lock(events.m);
      for (const auto& [at, level] : events.levels)
        if (!sound || level > 1e-3f) return at;
      return std::nullopt;
    };
    while (!first_level() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(first_level()) << "no audio from the sound server in 5 s";
    // After a timeout the failure is already recorded; the current time merely lets the rest run
    // through without dereferencing an empty optional.
    const auto started = first_level().value_or(std::chrono::steady_clock::now());
    std::this_thread::sleep_for(milliseconds(ms));
    PendingRecording pending(std::move(*state));
    auto taken = pending.take();
    // Taken right after the stop and before the finish, so the time ffmpeg needs is not counted as
    // recording time.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_FALSE(pending.take().has_value());  // a second stop finds nothing
    // Runs on this thread, so the caller may look at the finished list and the folder as soon as
    // record() returns.
    finish_recording(std::move(*taken), o);
    return seconds;
  }

  // Waits until the sound server has delivered `count` levels with sound.
  void wait_for_sound(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto heard = [&] {
      std::lock_guard lock(events.m);
      // Counts over all recordings that share the events: six levels from two recordings need not
      // be three from each.
      return static_cast<std::size_t>(std::count_if(events.levels.begin(), events.levels.end(),
                                                    [](const auto& l) { return l.second > 1e-3f; })) >= count;
    };
    while (!heard() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(heard()) << "no audio from the sound server in 5 s";
  }

  // Waits until `count` recordings have announced their file.
  void wait_for_finished(std::size_t count) {
    // The limit is generous because several recordings may each have to go through ffmpeg, one
    // after the other.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto done = [&] {
      std::lock_guard lock(events.m);
      return events.finished.size() >= count;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    // A fatal failure leaves only this helper; the calling test goes on and reports its own
    // mismatches too.
    ASSERT_TRUE(done());
  }

  // Set once for the suite and not owned here; the server belongs to test::pulse_server().
  static test::PulseServer* pulse_;
  test::TempDir staging{"nembrosa-staging"};
  TestHost host;
  Events events;
};
test::PulseServer* Recording::pulse_ = nullptr;

TEST_F(Recording, OneDeviceForAMeasuredTime) {
  (void)LastDictationFinished::instance().take();
  const double seconds = record({mic()}, std::string(" Team: Q3/Q4 review?. "), 1500, options());
  ASSERT_EQ(events.finished.size(), 1u);
  const auto& done = events.finished[0];
  const fs::path final_path = staging.path() / "Team_ Q3_Q4 review_.wav";
  // Comparing the dumped text of ordered JSON checks the order of the keys as well as their
  // values.
  EXPECT_EQ(done.dump(), nlohmann::ordered_json({{"path", final_path.string()},
                                                 {"name", "Team_ Q3_Q4 review_.wav"},
                                                 {"warning", nullptr}})
                             .dump());
  // Only the final file is left: the capture was removed.
  EXPECT_EQ(names_in(staging.path()), std::vector<std::string>{"Team_ Q3_Q4 review_.wav"});
  EXPECT_EQ(soxi("-r", final_path), "16000");
  EXPECT_EQ(soxi("-c", final_path), "1");
  EXPECT_EQ(soxi("-b", final_path), "16");
  // As long as the recording ran: its first 100 ms come before the first level,
  // and a busy machine delivers the sound server's blocks a little late.
  const double length = std::stod(soxi("-D", final_path));
  // Both bounds are relative to the measured time: if 1.5 s were measured, a length from 1.0 to
  // 2.1 s would pass.
  EXPECT_LE(length, seconds + 0.6);
  EXPECT_GE(length, seconds - 0.5);
  EXPECT_EQ(events.stopped, 1);
  // The slot was emptied at the start of the test, so a value found now comes from this recording
  // and not from an earlier test.
  EXPECT_TRUE(LastDictationFinished::instance().take().has_value());

  // About every 100 ms while sound arrives: a late block may bunch two levels,
  // so the rate is judged over the whole recording, not per gap.
  ASSERT_GE(events.levels.size(), 2u);
  const double span = std::chrono::duration<double>(events.levels.back().first - events.levels.front().first).count();
  // A number of levels encloses one gap fewer: 15 levels spread over 1.4 s make 14 / 1.4 = 10 per
  // second. At least two levels are required above, or there would be no span to divide by.
  const double per_second = static_cast<double>(events.levels.size() - 1) / span;
  EXPECT_GE(per_second, 5.0);
  EXPECT_LE(per_second, 12.0);
  // Begins with the second level, because the first may still come from before the sound.
  for (std::size_t i = 1; i < events.levels.size(); ++i) {
    EXPECT_GT(events.levels[i].second, 0.0f) << i;
    EXPECT_LE(events.levels[i].second, 1.0f) << i;
  }
}

// A writer held up for a second (a busy disk) loses nothing: capture goes on into the ring.
TEST_F(Recording, AStalledWriterLosesNoAudio) {
  auto state = start_recording(host, {mic()}, std::string("Stall"), staging.path(), events.hooks());
  ASSERT_TRUE(state.ok()) << state.error().full_form();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto sounding = [&] {
    std::lock_guard lock(events.m);
    return std::any_of(events.levels.begin(), events.levels.end(), [](const auto& l) { return l.second > 1e-3f; });
  };
  while (!sounding() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(sounding());
  const auto started = std::chrono::steady_clock::now();
  {
    // Holding the writer's mutex from the test thread keeps that writer from working for the whole
    // second, while the device goes on delivering.
    std::lock_guard stall(state->writers[0]->mutex);
    std::this_thread::sleep_for(milliseconds(1000));
  }
  // Gives the writer time to catch up on the backlog while the recording still runs.
  std::this_thread::sleep_for(milliseconds(500));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  finish_recording(std::move(*state), options());
  ASSERT_EQ(events.finished.size(), 1u);
  const double length = std::stod(soxi("-D", staging.path() / "Stall.wav"));
  // About 1.5 s are measured, so at least 1.2 s must be in the file. Had the stalled second been
  // lost, only about 0.5 s would be there.
  EXPECT_GE(length, seconds - 0.3);
  EXPECT_LE(length, seconds + 0.5);
}

TEST_F(Recording, TwoDevicesAreMergedAndNamesAreNumbered) {
  // A file that is no recording holds the plain name. The listing below shows that it is still
  // there and that the result took the next number.
  std::ofstream(staging.path() / "Meeting.wav") << "taken";
  record({mic(), output()}, std::string("Meeting"), 1000, options());
  ASSERT_EQ(events.finished.size(), 1u);
  const fs::path final_path = staging.path() / "Meeting (1).wav";
  EXPECT_EQ(events.finished[0]["path"], final_path.string());
  EXPECT_EQ(events.finished[0]["warning"], nullptr);  // one device with sound is enough
  EXPECT_EQ(names_in(staging.path()), (std::vector<std::string>{"Meeting (1).wav", "Meeting.wav"}));
  const auto info = wav_info(final_path);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
}

TEST_F(Recording, SilenceIsAWarning) {
  record({output()}, std::nullopt, 600, options());
  ASSERT_EQ(events.finished.size(), 1u);
  // The text says "Test output" although output() passes "Out", so the name in the warning is not
  // the one given with the request.
  EXPECT_EQ(events.finished[0]["warning"],
            "The recording is silent: no sound was captured from Test output. Check that the right device is selected "
            "and not muted.");
  // No name: the local time names it.
  const std::string name = events.finished[0]["name"];
  // The time itself cannot be known here, so only the length of its pattern is checked: 19
  // characters and ".wav", 23 in all.
  EXPECT_EQ(name.size(), std::string("2025-03-09 14-05-07.wav").size()) << name;
}

TEST_F(Recording, WithoutFfmpegTheRawCaptureStaysUnderTheName) {
  test::TempDir empty;
  record({mic(), output()}, std::string("Raw"), 800, options(empty.path()));
  ASSERT_EQ(events.finished.size(), 1u);
  // Merging and normalising each fail on their own, in that order, and their messages are joined
  // into one warning. The recording still counts as finished, not failed.
  EXPECT_EQ(events.finished[0]["warning"],
            "Audio merge failed; preserving the best raw capture: ffmpeg not found; Audio normalization failed; "
            "preserving the unnormalized capture: ffmpeg not found");
  const fs::path final_path = staging.path() / "Raw.wav";
  EXPECT_EQ(events.finished[0]["path"], final_path.string());
  EXPECT_EQ(names_in(staging.path()), std::vector<std::string>{"Raw.wav"});
  const auto info = wav_info(final_path);  // the device's own format
  // Had ffmpeg run, the file would have 16000 Hz and one channel, as in the merge test; these
  // values show the untouched capture.
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.channels, 2);
  struct stat st {};
  ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Recording, FfmpegGetsExactlyItsArgumentLists) {
  test::TempDir bin;
  const fs::path log = bin.path() / "args.log";
  // The script writes each argument followed by a bar, ends the line, and then becomes the real
  // ffmpeg. Each run thus leaves one line in the log and the recording still succeeds.
  std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" << log.string()
                                       << "'; done\necho >> '" << log.string() << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
  // A file made by ofstream is not executable, and the script has to be in order to run as ffmpeg.
  fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
  record({mic(), output()}, std::string("Args"), 500, options(bin.path()));
  ASSERT_EQ(events.finished.size(), 1u);
  EXPECT_EQ(events.finished[0]["warning"], nullptr);
  std::ifstream in(log);
  std::string merge, normalize;
  // Two captures are merged first and the result is normalised after, so the first line of the log
  // is the merge.
  std::getline(in, merge);
  std::getline(in, normalize);
  // Temporary names are random, so they are matched by shape: ten letters or digits. regex_match
  // must cover the whole line, so an extra, missing or reordered argument fails the test.
  const std::regex merge_re(
      "-i\\|" + staging.path().string() + "/[A-Za-z0-9]{10}\\.wav\\|-i\\|" + staging.path().string() +
      "/[A-Za-z0-9]{10}\\.wav\\|-filter_complex\\|amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,"
      "alimiter=limit=0\\.97\\|" +
      staging.path().string() + "/[A-Za-z0-9]{10}\\.wav\\|-hide_banner\\|-y\\|-loglevel\\|error\\|");
  EXPECT_TRUE(std::regex_match(merge, merge_re)) << merge;
  const std::regex normalize_re("-i\\|" + staging.path().string() +
                                "/[A-Za-z0-9]{10}\\.wav\\|-ar\\|16000\\|-ac\\|1\\|-c:a\\|pcm_s16le\\|" +
                                staging.path().string() + "/Args\\.wav\\|-hide_banner\\|-y\\|-loglevel\\|error\\|");
  EXPECT_TRUE(std::regex_match(normalize, normalize_re)) << normalize;
}

TEST_F(Recording, FailedConversionKeepsTheCaptureAndSaysWhy) {
  test::TempDir bin;
  std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\necho 'Invalid data found' >&2\nexit 1\n";
  fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
  record({mic()}, std::string("Broken"), 400, options(bin.path()));
  ASSERT_EQ(events.finished.size(), 1u);
  const std::string warning = events.finished[0]["warning"];
  // Only the start is compared, since the arguments that follow contain random temporary names.
  // The script's error output appears quoted, with its line end escaped.
  EXPECT_TRUE(warning.starts_with("Audio normalization failed; preserving the unnormalized capture: unable to convert "
                                  "file: \"Invalid data found\\n\" args: [\"-i\", "))
      << warning;
  EXPECT_EQ(names_in(staging.path()), std::vector<std::string>{"Broken.wav"});
}

// Two recordings under one name finished at the same moment: each keeps its own file.
TEST_F(Recording, FinishesAtTheSameTimeNeverShareAFile) {
  auto a = start_recording(host, {mic()}, std::string("Same"), staging.path(), events.hooks());
  auto b = start_recording(host, {mic()}, std::string("Same"), staging.path(), events.hooks());
  ASSERT_TRUE(a.ok() && b.ok());
  wait_for_sound(6);
  // One set of options is read by both threads; the join below comes before it goes out of scope.
  const auto o = options();
  std::thread other([&] { finish_recording(std::move(*b), o); });
  finish_recording(std::move(*a), o);
  other.join();
  ASSERT_EQ(events.finished.size(), 2u);
  std::vector<std::string> paths = {events.finished[0]["path"], events.finished[1]["path"]};
  // Which recording gets the plain name depends on which thread is quicker, so the test only
  // requires that both names occur.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(staging.path() / "Same (1).wav").string(),
                                             (staging.path() / "Same.wav").string()}));
  EXPECT_EQ(names_in(staging.path()), (std::vector<std::string>{"Same (1).wav", "Same.wav"}));
  for (const auto& p : paths) {
    EXPECT_EQ(wav_info(p).samplerate, 16000) << p;
    EXPECT_GT(std::stod(soxi("-D", p)), 0.0) << p;
  }
}

// One stop for several recordings: they finish one after the other, in turn.
TEST_F(Recording, TheFinishQueueFinishesInTurn) {
  test::TempDir bin;
  // An ffmpeg that fails when another one is still running.
  const fs::path busy = bin.path() / "busy";
  // With set -C the shell refuses to redirect onto an existing file, so creating "busy" works as a
  // lock. A second ffmpeg running meanwhile exits with 3, which would turn up as a warning in the
  // results.
  std::ofstream(bin.path() / "ffmpeg") << "#!/bin/sh\nset -C\n: > '" << busy.string()
                                       << "' || exit 3\n/usr/bin/ffmpeg \"$@\"\nrc=$?\nrm -f '" << busy.string()
                                       << "'\nexit $rc\n";
  fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
  std::vector<RecordingState> states;
  // Two recordings share a name, so the number added to the second also shows who was finished
  // first.
  for (const char* name : {"Standup", "Standup", "Other"}) {
    auto s = start_recording(host, {mic(), output()}, std::string(name), staging.path(), events.hooks());
    ASSERT_TRUE(s.ok()) << s.error().full_form();
    states.push_back(std::move(*s));
  }
  wait_for_sound(9);
  std::mutex m;
  std::vector<std::thread> tasks;
  {
    // The queue hands its work to this function, which runs each task on a thread of its own and
    // keeps the thread for joining. The mutex guards the list of threads.
    FinishQueue queue([&](std::function<void()> task) {
      std::lock_guard lock(m);
      tasks.emplace_back(std::move(task));
    });
    const auto o = std::make_shared<const FinishOptions>(options(bin.path()));
    for (auto& s : states) queue.finish(std::move(s), o);
    // Waits inside the block, so the queue is not destroyed before the three results are
    // announced.
    wait_for_finished(3);
  }
  {
    std::lock_guard lock(m);
    // Destroying a std::thread that is still joinable ends the program. After the joins, the
    // events can also be read without their mutex.
    for (auto& t : tasks) t.join();
  }
  std::vector<std::string> order;
  for (const auto& f : events.finished) {
    EXPECT_EQ(f["warning"], nullptr) << f.dump();
    order.push_back(f["name"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Standup.wav", "Standup (1).wav", "Other.wav"}));
  EXPECT_EQ(names_in(staging.path()), (std::vector<std::string>{"Other.wav", "Standup (1).wav", "Standup.wav"}));
}

// A temporary file that cannot be removed is reported with the file system's own text.
TEST_F(Recording, ATemporaryThatCannotBeRemovedIsLogged) {
  test::captured_log();
  auto state = start_recording(host, {mic(), output()}, std::string("Kept"), staging.path(), events.hooks());
  ASSERT_TRUE(state.ok()) << state.error().full_form();
  // Folders where the captures were: unlink refuses a folder, even to root.
  for (const auto& c : state->captures) {
    // On a POSIX system a rename leaves open handles valid, so a writer can go on with the moved
    // file while its old path now names a folder.
    fs::rename(c.path, c.path.string() + ".moved");
    fs::create_directory(c.path);
  }
  test::TempDir empty;
  // The log also holds entries from earlier tests, so only those added after this count are looked
  // at.
  const auto before = test::logged_json().size();
  finish_recording(std::move(*state), options(empty.path()));
  ASSERT_EQ(events.finished.size(), 1u);
  std::vector<std::string> errors;
  const auto logged = test::logged_json();
  for (std::size_t i = before; i < logged.size(); ++i) {
    const auto& l = logged[i];
    const std::string message = l["fields"].value("message", "");
    // Messages about the merge and normalisation, which fail here for want of ffmpeg, contain
    // "Audio " and are left out. Of the others only the first line is kept.
    if (l["level"] == "ERROR" && message.starts_with("Error: ") && message.find("Audio ") == std::string::npos)
      errors.push_back(message.substr(0, message.find('\n')));
  }
  // Exactly one entry is expected, although two paths were replaced. Linux answers an unlink of a
  // folder with EISDIR, and the text is built with strerror to match the C library in use.
  EXPECT_EQ(errors, std::vector<std::string>{fmt::format("Error: {} (os error {})", std::strerror(EISDIR), EISDIR)});
}

TEST_F(Recording, StartFailures) {
  EXPECT_EQ(start_recording(host, {}, std::nullopt, staging.path(), {}).error().message(),
            "At least one audio device is required");
  // The empty device list is refused before a file is created.
  EXPECT_TRUE(names_in(staging.path()).empty());
  // The order matters: the microphone comes first and has its capture file by the time the second
  // device is refused for its format.
  auto u8 = start_recording(host, {mic(), AudioDevice{false, true, "alsa:u8only", "Old"}}, std::nullopt,
                            staging.path(), {});
  ASSERT_FALSE(u8.ok());
  EXPECT_EQ(u8.error().message(), "Unsupported sample format 'u8'");
  // The first device's capture stays behind for the start-up cleanup.
  EXPECT_EQ(names_in(staging.path()).size(), 1u);
}

}  // namespace
}  // namespace nembrosa::media
