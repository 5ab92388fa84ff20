// Authorized phone requests over loopback: "capabilities", the transcription
// of a recording against the real server with a generated model and against
// the fake server for its failures, revocation while a request runs, and the
// pieces the transcription is made of.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "../log_capture.hpp"
#include "handoff/control.hpp"
#include "handoff/daverizezi.hpp"
#include "handoff/endpoint.hpp"
#include "handoff_fixture.hpp"
#include "support/peer_run.hpp"
#include "server/server_fixture.hpp"

using namespace nembrosa;
using namespace nembrosa::handoff;
using nembrosa::server::test::FakeHost;
using nembrosa::server::test::ScopedEnv;
using nembrosa::test::HandoffFixture;
using nembrosa::test::PeerRun;
using nembrosa::test::run_peer;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kOrigin = "https://phone.nembrosa.invalid/phone";
// Sent as "deviceToken" when the phone pairs and as "token" in the later requests, so both must be
// the same string for a request to be authorized.
const std::string kDeviceToken = "0123456789abcdef0123456789abcdef";
const std::string kUnknownDevice =
    "Phone access was revoked or pairing is required. Scan a new code in Nembrosa Daverizezi.";

// Polls f about every 10 ms and may call it many times, so f must only observe. The extra call
// after the loop counts a condition that came true during the last sleep.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}


// Collects what the endpoint reports through track_event, which can run on other threads than the
// test. The events are therefore read through named(), which locks and hands back copies that stay
// valid while more are added.
struct Tracked {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::vector<json> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
};

// A running endpoint with one paired phone, the server supervision on the
// fake server (or the real one), and private staging and models folders.
struct Phone {
  // Declared first because the staging and models initializers below read server.dir. Members are
  // destroyed in reverse order, so the folder also outlives the control and the fixture.
  FakeHost server;
  HandoffFixture f;
  std::shared_ptr<Tracked> tracked = std::make_shared<Tracked>();
  // Holds the endpoint once handoff_start has run. args() reads the port and the endpoint id from
  // it.
  std::shared_ptr<HandoffState> slot = std::make_shared<HandoffState>();
  std::shared_ptr<server::ServerState> state = std::make_shared<server::ServerState>();
  fs::path staging = server.dir.path() / "staging";
  fs::path models = server.dir.path() / "models";
  std::optional<HandoffControl> c;

  // Brings the phone to the paired state. The host hooks are filled in before the control is built
  // from f.host, then the endpoint starts and one pairing request registers kDeviceToken. A
  // failure aborts, because gtest's fatal assertions cannot be used in a constructor.
  Phone() {
    fs::create_directories(staging);
    fs::create_directories(models);
    // Copies server.host at the time of the call, so that changes made after construction, as in
    // use_real_server, still reach later requests. It captures this, so a Phone must stay where it
    // was built.
    f.host.server_host = [this] { return server.host; };
    f.host.server_state = state;
    f.host.staging_dir = [dir = staging] { return dir; };
    f.host.models_folder = [dir = models]() -> Result<fs::path> { return dir; };
    // Captures the shared pointer rather than this, so the record lives as long as the hook does.
    // An event without properties is stored with a JSON null.
    f.host.track_event = [t = tracked](std::string_view name, std::optional<json> props) {
      std::lock_guard lock(t->mutex);
      t->events.emplace_back(std::string(name), props.value_or(nullptr));
    };
    c.emplace(HandoffControl{f.host, slot, [](std::string_view, std::optional<json>) {}, kOrigin});
    if (!handoff_start(*c).ok()) std::abort();
    auto status = handoff_status(*c);
    // The pairing code is the last 32 characters of the pairing URL. It is used once here, as the
    // token of the "pair" request.
    const std::string code = status->pairing_url->substr(status->pairing_url->size() - 32);
    auto paired = peer(json{{"token", code}, {"deviceToken", kDeviceToken}, {"op", "pair"}});
    if (paired.lines.size() != 1 || paired.lines[0]["type"] != "paired") std::abort();
  }
  ~Phone() {
    // The order matters: first no new requests, then the running tasks are waited for, and only
    // then is the server stopped, when no task is left that works with its state.
    if (c) handoff_stop(*c);
    f.join_tasks();
    server::stop_server_at_exit(*state);
  }

  // To be called before the first request that needs the server, since the hooks are read when a
  // request runs. The ready timeout is long because a real process has to come up.
  void use_real_server() {
    server.host.find_binary = [] { return Result<fs::path>(fs::path(NEMBROSA_REAL_SERVER)); };
    server.host.ready_timeout = 60s;
    server.host.died_wait = 2s;
  }
  // Stores the model choice as a user's settings would hold it. A file that already exists is left
  // alone, so a generated model put there beforehand is not overwritten by the placeholder text.
  fs::path select_model(const std::string& name = "model.bin") {
    const fs::path model = models / name;
    if (!fs::exists(model)) test::write_file(model, "a model the fake server takes");
    f.store()->set("model.path", model.string());
    f.store()->set("model.noGpu", true);
    return model;
  }

  // Needs a live endpoint, as it reads the port from the slot. The header is wrapped in single
  // quotes, so its values must not contain one. The extra arguments come last, which lets a test
  // give --timeout a second time.
  std::string args(const json& header, const std::string& more = "") const {
    return fmt::format("--address 127.0.0.1:{} --id {} --timeout 30 --header '{}' {}",
                       slot->endpoint->router->endpoint().port(), slot->endpoint->endpoint_id, header.dump(), more);
  }
  PeerRun peer(const json& header, const std::string& more = "") const { return run_peer(args(header, more)); }


  std::vector<std::string> activity_states() const {
    std::vector<std::string> out;
    for (const auto& a : f.events_named("handoff_activity")) out.push_back(a["state"]);
    return out;
  }
  // The directory order is unspecified, so the tests only count the files, remove them, or take
  // the single one there is.
  std::vector<fs::path> staged() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(staging)) out.push_back(e.path());
    return out;
  }
  // The content is one repeated character and no real audio, which suffices for the fake server
  // and for the tests that fail before decoding.
  std::string write_audio(const std::string& name, std::size_t size, char fill = 'a') const {
    const fs::path p = server.dir.path() / name;
    test::write_file(p, std::string(size, fill));
    return p.string();
  }
  // A file of zeros without writing them (sparse where the file system can).
  std::string sized_audio(const std::string& name, std::uintmax_t size) const {
    const fs::path p = server.dir.path() / name;
    test::write_file(p, "");
    fs::resize_file(p, size);
    return p.string();
  }
};

// Reduces a run to one word per line so that the order can be compared at once. A status line also
// carries its phase: type "status" with phase "transcribing" becomes "status:transcribing". A
// missing field shows as "?" instead of throwing.
std::vector<std::string> types(const PeerRun& run) {
  std::vector<std::string> out;
  for (const auto& l : run.lines) {
    std::string t = l.value("type", std::string("?"));
    if (t == "status") t += ":" + l.value("phase", std::string("?"));
    out.push_back(t);
  }
  return out;
}

// Meant for comparing whole lines, so an additional field in the reply fails the test as well.
json error_line(std::string code, std::string message) {
  return json{{"type", "error"}, {"code", std::move(code)}, {"message", std::move(message)}};
}

bool have_real_server() { return fs::exists(NEMBROSA_REAL_SERVER) && fs::exists(NEMBROSA_MODELGEN); }

}  // namespace

// The first request comes from the paired phone with no model selected. The table then shows that
// the token is checked before the op: a bad token gets the same "unauthorized" line whatever it
// asks for.
TEST(HandoffCapabilities, DefaultsWithoutAServerAndTheUnknownAreRefused) {
  test::captured_log();
  Phone p;
  auto run = p.peer(json{{"token", kDeviceToken}, {"op", "capabilities"}});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 1u) << run.out;
  // The whole object is compared, so a new or a missing field is noticed. The limit is 512 * 1024
  // * 1024 = 536870912 bytes.
  EXPECT_EQ(run.lines[0], (json{{"type", "capabilities"},
                                {"modelLoaded", false},
                                {"modelName", nullptr},
                                {"languages", json::array()},
                                {"languageDetection", false},
                                {"translation", false},
                                {"maxAudioBytes", 536870912}}));
  EXPECT_EQ(p.tracked->named("handoff_capabilities"), (std::vector<json>{json{{"model_loaded", false}}}));

  // An unknown token: the long message, nothing else, no usage event.
  struct Case {
    const char* what;
    json header;
    json line;
  } cases[] = {
      {"unknown token", {{"token", "ffffffffffffffffffffffffffffffff"}, {"op", "capabilities"}},
       error_line("unauthorized", kUnknownDevice)},
      {"unknown token, transcription", {{"token", "x"}}, error_line("unauthorized", kUnknownDevice)},
      {"PAIR with an unpaired token", {{"token", "x"}, {"op", "PAIR"}}, error_line("unauthorized", kUnknownDevice)},
      {"PAIR with a paired token", {{"token", kDeviceToken}, {"op", "PAIR"}},
       error_line("invalid_request", "Unknown op 'PAIR'")},
      {"another op", {{"token", kDeviceToken}, {"op", "list"}}, error_line("invalid_request", "Unknown op 'list'")},
  };
  for (const auto& c : cases) {
    auto r = p.peer(c.header);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    ASSERT_EQ(r.lines.size(), 1u) << c.what << ": " << r.out;
    EXPECT_EQ(r.lines[0], c.line) << c.what;
  }
  // Still the single event of the successful request at the top; the refused ones added none.
  EXPECT_EQ(p.tracked->named("handoff_capabilities").size(), 1u);
  EXPECT_TRUE(p.tracked->named("handoff_daverizezi").empty());
  // One "error" activity for each of the five refusals. The successful capabilities request is not
  // shown to the page, or there would be a sixth entry.
  EXPECT_EQ(p.activity_states(), std::vector<std::string>(std::size(cases), "error"));
}

TEST(HandoffCapabilities, TheRunningServerDescribesTheSelectedModel) {
  test::captured_log();
  Phone p;
  const auto model = p.select_model();
  // Loaded before the request so that there is a running server to describe. The path is the one
  // select_model stored.
  ASSERT_TRUE(server::ensure_server_with_model(p.server.host, *p.state, {model.string(), std::nullopt, 5, true}).ok());
  const json header{{"token", kDeviceToken}, {"op", "capabilities"}};
  auto run = p.peer(header);
  ASSERT_EQ(run.lines.size(), 1u) << run.out;
  EXPECT_EQ(run.lines[0]["modelLoaded"], true);
  EXPECT_EQ(run.lines[0]["modelName"], "model.bin");
  EXPECT_EQ(run.lines[0]["languages"], json::array({"en", "de"}));
  EXPECT_EQ(run.lines[0]["languageDetection"], true);
  EXPECT_EQ(run.lines[0]["translation"], true);

  // A deleted file falls back to the defaults, with a warning.
  fs::remove(model);
  // Nothing has stopped the server in between, so "modelLoaded" turning false comes from the file
  // check and not from a server that went away.
  run = p.peer(header);
  ASSERT_EQ(run.lines.size(), 1u) << run.out;
  EXPECT_EQ(run.lines[0]["modelLoaded"], false);
  bool warned = false;
  // Searches the dumped log entry as a whole, so the match does not depend on which field holds
  // the text.
  for (auto& l : test::logged_json()) {
    warned = warned || l.dump().find("handoff capabilities: selected model " + model.string() + " does not exist") !=
                           std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(p.tracked->named("handoff_capabilities"),
            (std::vector<json>{{{"model_loaded", true}}, {{"model_loaded", false}}}));
}

// Runs the whole path from upload to transcript twice, once with a given language and once with
// detection, and compares what the phone receives with what the page is told.
TEST(HandoffDaverizezi, TheRealServerTranscribesAPhoneRecording) {
  if (!have_real_server()) GTEST_SKIP() << "the transcription server or its model generator is not built";
  test::captured_log();
  Phone p;
  p.use_real_server();
  const fs::path model = p.models / "ggml-tiny.bin";
  // The model has to be generated before select_model runs, which would otherwise write its
  // placeholder under this name.
  const std::string gen = std::string(NEMBROSA_MODELGEN) + " whisper " + model.string() + " --seed 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  p.select_model("ggml-tiny.bin");
  // Three seconds of a tone, 16 kHz mono 16-bit WAV.
  std::string wav;
  {
    // 16000 * 3 = 48000 samples of two bytes each give 96000 bytes of data.
    const std::uint32_t rate = 16000, samples = rate * 3, bytes = samples * 2;
    // Writes the lowest byte first, as WAV requires, whatever the byte order of the machine.
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](std::uint16_t v) { wav.push_back(static_cast<char>(v)); wav.push_back(static_cast<char>(v >> 8)); };
    // The RIFF size leaves out its own first 8 bytes, so a 44-byte header counts as 36: 36 + 96000
    // = 96036. The format fields are PCM (1), one channel, the sample rate, 32000 bytes per
    // second, 2 bytes per frame and 16 bits.
    wav += "RIFF"; u32(36 + bytes); wav += "WAVEfmt "; u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2);
    u16(16); wav += "data"; u32(bytes);
    // The sample goes through int16_t first because converting a negative double straight to an
    // unsigned type is undefined.
    for (std::uint32_t i = 0; i < samples; ++i)
      u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000.0 * std::sin(i * 2 * 3.14159265 * 440 / rate))));
  }
  const fs::path audio = p.server.dir.path() / "memo.wav";
  test::write_file(audio, wav);

  for (const bool with_lang : {true, false}) {
    SCOPED_TRACE(with_lang ? "with a language" : "detecting the language");
    // The activity list keeps growing over both passes; this offset lets the second pass look at
    // its own entries only.
    const std::size_t before = p.f.events_named("handoff_activity").size();
    json header{{"token", kDeviceToken}, {"op", "daverizezi"}, {"filename", "Memo.WAV"}};
    if (with_lang) header["lang"] = "en";
    auto run = p.peer(header, "--audio " + audio.string());
    ASSERT_EQ(run.status, 0) << run.err;
    auto t = types(run);
    // Three fixed lines and the final one are the least there can be. It is an ASSERT because the
    // iterators and indexes below rely on that length.
    ASSERT_GE(t.size(), 4u) << run.out;
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 3),
              (std::vector<std::string>{"accepted", "status:loading_model", "status:transcribing"}));
    EXPECT_EQ(t.back(), "done") << run.out;
    std::vector<json> segments;
    // Walks the lines between the fixed start and the last one. Progress and segments may come in
    // any order and number, as the real server decides them.
    for (std::size_t i = 3; i + 1 < t.size(); ++i) {
      EXPECT_TRUE(t[i] == "progress" || t[i] == "segment") << run.out;
      if (t[i] == "segment") segments.push_back(run.lines[i]);
    }
    EXPECT_FALSE(segments.empty()) << run.out;
    EXPECT_NE(std::find(t.begin(), t.end(), "progress"), t.end()) << run.out;
    const json done = run.lines.back();
    const fs::path saved = done["savedPath"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), p.staging);
    // The extension is the lower-case form of the one in "Memo.WAV". The optional number covers
    // two recordings that start within the same second.
    EXPECT_TRUE(std::regex_match(saved.filename().string(),
                                 std::regex(R"(phone-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d(-\d+)?\.wav)")))
        << saved;
    EXPECT_EQ(test::read_file(saved), wav);
    EXPECT_TRUE(done["text"].is_string());
    EXPECT_TRUE(done["processingTimeSec"].is_number_unsigned());

    // The page hears every step, and the last carries the transcript.
    auto activities = p.f.events_named("handoff_activity");
    // Four activities in all for the request: progress and segment lines go to the phone alone,
    // and the page gets the segments together in the last activity.
    ASSERT_EQ(activities.size(), before + 4);
    std::vector<std::string> states;
    for (std::size_t i = before; i < activities.size(); ++i) states.push_back(activities[i]["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"receiving", "loading_model", "transcribing", "done"}));
    json last = activities.back();
    json phone_segments = json::array();
    // The two sides differ in form: the page's segments also carry "words", while the phone's
    // lines carry "type" and write a missing speaker as null. With these removed the rest must be
    // equal.
    for (auto& s : last["segments"]) {
      s.erase("words");
      phone_segments.push_back(s);
    }
    json expected_segments = json::array();
    for (auto s : segments) {
      s.erase("type");
      if (s["speaker"].is_null()) s.erase("speaker");
      expected_segments.push_back(s);
    }
    EXPECT_EQ(phone_segments, expected_segments);
    // The segments are already compared, so the remaining fields can be checked as one object.
    // "language" is expected only if the phone named one; a detected language would fail here.
    last.erase("segments");
    json expected{{"state", "done"},      {"message", nullptr},       {"savedPath", saved.string()},
                  {"name", "Phone recording"}, {"modelPath", model.string()}};
    if (with_lang) expected["language"] = "en";
    EXPECT_EQ(last, expected);
  }
  auto usage = p.tracked->named("handoff_daverizezi");
  ASSERT_EQ(usage.size(), 2u);
  // The upload is 44 + 96000 bytes, far below the first bucket edge. The usage entries are in the
  // order of the loop above: first with a language, then detecting it.
  EXPECT_EQ(usage[0]["success"], true);
  EXPECT_EQ(usage[0]["audio_size_bucket"], "<1MB");
  EXPECT_EQ(usage[0]["auto_detect"], false);
  EXPECT_EQ(usage[1]["auto_detect"], true);
  EXPECT_EQ(usage[0]["model_name"], "ggml-tiny.bin");
  EXPECT_TRUE(usage[0].contains("daverizezi_duration_sec"));
  EXPECT_FALSE(usage[0].contains("error_code"));
  EXPECT_EQ(p.staged().size(), 2u);
}

// The fake server plays the events from a file, which makes the translation from server events to
// phone lines exact. The environment is set before the Phone exists, and being declared earlier it
// is also restored after the Phone is gone.
TEST(HandoffDaverizezi, FakeServerStreamsAndTheLastResultWins) {
  test::captured_log();
  TempDir dir{"handoff-events"};
  const fs::path events = dir.path() / "events.ndjson";
  test::write_file(events,
                   R"({"type":"stage","stage":"transcribing"})" "\n"
                   R"({"type":"progress","progress":150})" "\n"
                   R"({"type":"segment","start":0.004,"end":1.256,"text":" one","speaker":2})" "\n"
                   R"({"type":"result","text":"first"})" "\n"
                   R"({"type":"segment","start":1.5,"end":2,"text":" two"})" "\n"
                   R"({"type":"result","text":"second"})" "\n");
  ScopedEnv env{{"FAKE_EVENTS_FILE", events.string()}};
  Phone p;
  p.select_model();
  // The header has no "op", which means a transcription, and no "filename", which matters for the
  // extension checked below.
  auto run = p.peer(json{{"token", kDeviceToken}, {"translate", true}}, "--audio " + p.write_audio("a.bin", 10));
  // Six events follow the load, but the stage event adds no second "transcribing" line and the
  // result events give no line of their own. A first result does not end the stream: the segment
  // after it is still delivered.
  ASSERT_EQ(types(run), (std::vector<std::string>{"accepted", "status:loading_model", "status:transcribing",
                                                  "progress", "segment", "segment", "done"}))
      << run.out;
  // The percentage is passed on as the server sent it, with no clamping to 100.
  EXPECT_EQ(run.lines[3], (json{{"type", "progress"}, {"progress", 150}}));
  // Seconds become whole hundredths, rounded to the nearest: 0.004 s is 0.4 and gives 0, and 1.256
  // s is 125.6 and gives 126, where cutting off would give 125.
  EXPECT_EQ(run.lines[4], (json{{"type", "segment"}, {"start", 0}, {"stop", 126}, {"text", " one"}, {"speaker", 2}}));
  EXPECT_EQ(run.lines[5], (json{{"type", "segment"}, {"start", 150}, {"stop", 200}, {"text", " two"}, {"speaker", nullptr}}));
  EXPECT_EQ(run.lines[6]["text"], "second");
  // The default extension. The name "a.bin" on the sending side is never part of the request.
  EXPECT_TRUE(run.lines[6]["savedPath"].get<std::string>().ends_with(".m4a"));
  // The request carried only the path and what the phone asked for.
  auto sent = server::test::log_events(p.server.log, "transcribe");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> names;
  for (auto& part : sent[0]["parts"]) names.push_back(part["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"file", "stream", "translate"}));
}

// Drives each failure through a full upload and checks the same things every time: the phone's
// last line, the page's last activity and message, one usage event with the same code, and that
// the recording is still there.
TEST(HandoffDaverizezi, EveryFailureEndsWithItsOneLine) {
  test::captured_log();
  const fs::path events_dir = fs::temp_directory_path() / fmt::format("handoff-events-{}", ::getpid());
  fs::create_directories(events_dir);
  // Writes a script for the fake server and returns its path. All scripts are written while the
  // table is built, before the first case runs, so the names must differ.
  const auto events = [&](const std::string& name, const std::string& text) {
    test::write_file(events_dir / name, text);
    return (events_dir / name).string();
  };
  // Metadata of a model that cannot run without the voice detection file. The models folder of the
  // Phone does not contain it, so the request has to stop with the message below.
  const std::string vad_meta =
      R"({"format":"ggml","capabilities":{"engine":"fake","requires_vad":true,"languages":[],)"
      R"("language_detection":false,"streaming":false,"translation":false,"timestamps":true,"text_prompts":false}})";
  const std::string vad_message =
      "The selected model requires Silero VAD. Select the model again in Nembrosa Daverizezi's model settings to "
      "download it.";
  // The usual lines when the model loads but the job fails. The metadata and VAD cases end this
  // way too, so those problems surface only after "transcribing" has been announced.
  const std::vector<std::string> after_load{"accepted", "status:loading_model", "status:transcribing", "error"};
  // The message is matched as a prefix, since some messages go on with details such as the
  // server's standard error. An empty one, as in the load case, accepts any text.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool model = true;
    std::vector<std::string> lines;
    std::string code;
    std::string message;  // the start of it
    bool file_kept = true;
  };
  const std::vector<Case> cases = {
      {"no model selected", {}, false, {"accepted", "error"}, "no_model",
       "No model is selected in Nembrosa Daverizezi on the desktop"},
      {"a server error code passes through",
       {{"FAKE_EVENTS_FILE", events("oom", R"({"type":"error","code":"gpu_out_of_memory","message":"no memory"})" "\n")}},
       true, after_load, "gpu_out_of_memory", "no memory"},
      {"a refused request passes the server's code through",
       {{"FAKE_EVENTS_FILE", events("refused", R"({"error":{"code":"unsupported_format","message":"cannot decode"}})")},
        {"FAKE_TRANSCRIBE_STATUS", "415"}},
       true, after_load, "unsupported_format", "cannot decode"},
      {"an error without a code",
       {{"FAKE_EVENTS_FILE", events("nocode", R"({"type":"error","message":"it broke"})" "\n")}}, true, after_load,
       "internal_error", "it broke"},
      {"a stream without a result",
       {{"FAKE_EVENTS_FILE", events("short", R"({"type":"progress","progress":5})" "\n")}}, true,
       {"accepted", "status:loading_model", "status:transcribing", "progress", "error"}, "internal_error",
       "nembrosa-transcribe-server transcription stream ended before completion"},
      {"the server dies mid-job", {{"FAKE_DIE_IN_JOB", "3"}}, true,
       {"accepted", "status:loading_model", "status:transcribing", "progress", "segment", "error"}, "internal_error",
       "nembrosa-transcribe-server process died during transcription"},
      {"the model needs the VAD model", {{"FAKE_METADATA", vad_meta}}, true, after_load, "invalid_request",
       vad_message},
      {"the metadata is refused", {{"FAKE_METADATA_REFUSE", "1"}}, true, after_load, "model_metadata_failed",
       "nembrosa-transcribe-server model metadata failed: metadata refused"},
      {"the model does not load", {{"FAKE_LOAD_REFUSE", "1"}}, true,
       {"accepted", "status:loading_model", "error"}, "model_load_failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before any thread of the case starts; the server inherits them.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(
                                              std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
                                                  {name, value}}));
    // A new Phone per case means a new server that sees this case's variables, and empty event
    // lists. It is destroyed before the variables are restored, as it is declared after them.
    Phone p;
    if (c.model) p.select_model();
    auto run = p.peer(json{{"token", kDeviceToken}}, "--audio " + p.write_audio("a.m4a", 1000));
    // The peer exits with 0 even though the request failed: an error line is a complete, orderly
    // answer.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(types(run), c.lines) << run.out;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back()["code"], c.code) << run.out;
    EXPECT_TRUE(run.lines.back()["message"].get<std::string>().starts_with(c.message)) << run.out;
    EXPECT_EQ(p.staged().size(), c.file_kept ? 1u : 0u);
    auto states = p.activity_states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "error");
    EXPECT_EQ(p.f.events_named("handoff_activity").back()["message"], run.lines.back()["message"]);
    auto usage = p.tracked->named("handoff_daverizezi");
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["success"], false);
    EXPECT_EQ(usage[0]["error_code"], c.code);
    EXPECT_EQ(usage[0]["audio_size_bucket"], "<1MB");
    // Compared as std::string because two char pointers would compare addresses, not text.
    if (std::string(c.what) == "the server dies mid-job") {
      // Its standard error is in the message.
      EXPECT_NE(run.lines.back()["message"].get<std::string>().find("fake server dying during a job"),
                std::string::npos)
          << run.out;
    }
  }
  fs::remove_all(events_dir);
}

// No model is ever selected here, so an upload that is received in full ends with "no_model"
// instead of starting a server. The folder is emptied between steps because later checks count its
// files.
TEST(HandoffDaverizezi, ReceivingFailures) {
  test::captured_log();
  Phone p;
  const json header{{"token", kDeviceToken}, {"filename", "talk.Opus"}};

  // Nothing after the header: no file is left, the size is unknown.
  auto run = p.peer(header);
  EXPECT_EQ(types(run), (std::vector<std::string>{"accepted", "error"})) << run.out;
  EXPECT_EQ(run.lines.back(), error_line("invalid_request", "No audio received"));
  EXPECT_TRUE(p.staged().empty());
  EXPECT_EQ(p.tracked->named("handoff_daverizezi").back()["audio_size_bucket"], "unknown");

  // One byte over the limit: the phone is told to stop sending, nothing is kept.
  const auto over = p.sized_audio("over.opus", kMaxAudioBytes + 1);
  run = p.peer(header, "--timeout 120 --audio " + over);
  fs::remove(over);
  EXPECT_EQ(types(run), (std::vector<std::string>{"accepted", "error"})) << run.out;
  EXPECT_EQ(run.lines.back(), error_line("payload_too_large", "Audio exceeds the 512 MiB limit"));
  EXPECT_TRUE(p.staged().empty());
  EXPECT_EQ(p.tracked->named("handoff_daverizezi").back()["audio_size_bucket"], "unknown");

  // Exactly the limit is taken (and then there is no model to go on with).
  const auto at = p.sized_audio("at.opus", kMaxAudioBytes);
  // The limit is inclusive: 536870912 bytes pass and one more was refused above. The longer
  // timeout allows for half a gigabyte over loopback.
  run = p.peer(header, "--timeout 120 --audio " + at);
  fs::remove(at);
  EXPECT_EQ(run.lines.back(), error_line("no_model", "No model is selected in Nembrosa Daverizezi on the desktop"));
  ASSERT_EQ(p.staged().size(), 1u);
  EXPECT_EQ(fs::file_size(p.staged()[0]), kMaxAudioBytes);
  EXPECT_EQ(p.staged()[0].extension(), ".opus");
  EXPECT_EQ(p.tracked->named("handoff_daverizezi").back()["audio_size_bucket"], ">50MB");
  fs::remove(p.staged()[0]);

  // The size buckets' edges.
  for (const auto& [size, bucket] : std::vector<std::pair<std::size_t, std::string>>{
           {1'048'575, "<1MB"}, {1'048'576, "1-10MB"}, {10'485'760, "10-50MB"}, {52'428'800, ">50MB"}}) {
    run = p.peer(header, "--audio " + p.sized_audio("edge", size));
    EXPECT_EQ(p.tracked->named("handoff_daverizezi").back()["audio_size_bucket"], bucket) << size;
    for (const auto& f : p.staged()) fs::remove(f);
  }

  // A phone that goes away mid-upload: the partial file stays.
  const std::size_t seen = p.activity_states().size();
  run = p.peer(header, "--audio " + p.write_audio("cut.opus", 200000) + " --no-fin --close-after-line");
  ASSERT_TRUE(eventually([&] { return p.activity_states().size() == seen + 2; })) << run.err;
  EXPECT_EQ(p.activity_states().back(), "error");
  const auto last = p.f.events_named("handoff_activity").back();
  EXPECT_TRUE(last["message"].get<std::string>().starts_with("failed to read audio: ")) << last;
  EXPECT_EQ(p.staged().size(), 1u);
}

// Cuts off a request that is still receiving, by revoking the phone and by stopping the whole
// endpoint. Both must end it with the same message on the page and no usage event.
TEST(HandoffDaverizezi, RevokingThePhoneEndsItsUpload) {
  test::captured_log();
  for (const bool stop_endpoint : {false, true}) {
    SCOPED_TRACE(stop_endpoint ? "the endpoint stops" : "the phone is revoked");
    Phone p;
    p.select_model();
    std::optional<PeerRun> run;
    // Built here and not in the thread, because args() needs the endpoint that may be stopped
    // later. The upload is left unfinished, so the request stays in the receiving stage until it
    // is cut off.
    const std::string args = p.args(json{{"token", kDeviceToken}}, "--audio " + p.write_audio("a", 5000) + " --no-fin");
    std::thread phone([&] { run = run_peer(args); });
    // The first activity shows that the request got through authorization. Revoking earlier could
    // refuse it at the door and test something else.
    ASSERT_TRUE(eventually([&] { return !p.activity_states().empty(); }));
    // A new pairing code disturbs nothing.
    ASSERT_TRUE(handoff_regenerate_token(*p.c).ok());
    if (stop_endpoint) {
      handoff_stop(*p.c);
    } else {
      ASSERT_TRUE(handoff_revoke_all(*p.c).ok());
    }
    phone.join();
    ASSERT_TRUE(run);
    // Only a revocation promises the phone a last line. When the endpoint stops, its connection
    // may end first, so just the page's side is checked.
    if (!stop_endpoint) {
      EXPECT_EQ(run->lines,
                (std::vector<json>{{{"type", "accepted"}}, error_line("unauthorized", "Phone access was revoked.")}))
          << run->out << run->err;
    }
    EXPECT_EQ(p.activity_states(), (std::vector<std::string>{"receiving", "error"}));
    EXPECT_EQ(p.f.events_named("handoff_activity").back()["message"], "Phone access was revoked.");
    // Waits for the request's task to finish, so that a late usage event or a third activity would
    // be seen by the two checks after it.
    p.f.join_tasks();
    EXPECT_TRUE(p.tracked->named("handoff_daverizezi").empty());
    EXPECT_EQ(p.activity_states().size(), 2u);
  }
}

TEST(HandoffRecording, NamesExtensionsAndTheVoiceModel) {
  TempDir dir{"handoff-names"};
  // Reserving creates the file, which is why the second call with the same stem has to move on to
  // "-1".
  auto first = reserve_phone_recording(dir.path(), "phone-2026-01-02-03-04-05", "m4a");
  auto second = reserve_phone_recording(dir.path(), "phone-2026-01-02-03-04-05", "m4a");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->path.filename(), "phone-2026-01-02-03-04-05.m4a");
  EXPECT_EQ(second->path.filename(), "phone-2026-01-02-03-04-05-1.m4a");
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link of the next name is a taken name, never written through.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "phone-2026-01-02-03-04-05-2.m4a");
  // The link points to nothing, so fs::exists would call the name free. The reservation still
  // skips it, takes "-3", and does not create the link's target.
  auto third = reserve_phone_recording(dir.path(), "phone-2026-01-02-03-04-05", "m4a");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->path.filename(), "phone-2026-01-02-03-04-05-3.m4a");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  // Together with the next two lines this takes "x.m4a" and "x-1.m4a" to "x-999.m4a", a thousand
  // names, after which the search gives up with an error.
  for (int i = 4; i <= 999; ++i) test::write_file(dir.path() / fmt::format("x-{}.m4a", i), "");
  test::write_file(dir.path() / "x.m4a", "");
  for (int i = 1; i <= 3; ++i) test::write_file(dir.path() / fmt::format("x-{}.m4a", i), "");
  auto full = reserve_phone_recording(dir.path(), "x", "m4a");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "could not reserve a free phone recording filename in " + dir.path().string());
  // A missing folder is reported at once for the first name, with the system's error, rather than
  // as a lack of free names.
  auto missing = reserve_phone_recording(dir.path() / "gone", "x", "m4a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to reserve " + (dir.path() / "gone" / "x.m4a").string() + ": No such file or directory (os error 2)");

  // The extension is what follows the last dot of the last path component, in lower case. It is
  // kept if it has at most 8 characters: "abcdefgh" stays, the nine of "abcdefghi" do not. Empty
  // ones and those with other characters, like "mp4?x=1", fall back to "m4a".
  const std::pair<std::optional<std::string>, std::string> extensions[] = {
      {"Memo.M4A", "m4a"}, {"talk.Opus", "opus"},   {"voice", "m4a"},          {".m4a", "m4a"},
      {"clip.mp4?x=1", "m4a"}, {"a.abcdefghi", "m4a"}, {"a.abcdefgh", "abcdefgh"}, {std::nullopt, "m4a"},
      {"dir.wav/voice", "m4a"}, {"..", "m4a"},       {"x.", "m4a"},            {"a/b.c.OGG", "ogg"},
  };
  for (const auto& [name, ext] : extensions) EXPECT_EQ(recording_extension(name), ext) << name.value_or("none");

  // Plain file names are reported as they are. A space, a length of 65 or an empty name, as for
  // "/", turns into "custom".
  EXPECT_EQ(stats_model_name("/m/base-model.bin"), "base-model.bin");
  EXPECT_EQ(stats_model_name("/m/my model.bin"), "custom");
  EXPECT_EQ(stats_model_name("/m/" + std::string(65, 'a')), "custom");
  EXPECT_EQ(stats_model_name("/"), "custom");

  const auto vad = dir.path() / "ggml-silero-v6.2.0.bin";
  // A model that needs no voice detection gets no path and no error, although the file is missing.
  EXPECT_EQ(std::get<std::optional<std::string>>(resolve_vad_model(false, dir.path())), std::nullopt);
  const HandoffError vad_missing{"invalid_request",
                                 "The selected model requires Silero VAD. Select the model again in Nembrosa "
                                 "Daverizezi's model settings to download it."};
  EXPECT_EQ(std::get<HandoffError>(resolve_vad_model(true, dir.path())), vad_missing);
  // An empty file counts as missing; a single byte is enough to be accepted, so only the size is
  // looked at and not the content.
  test::write_file(vad, "");
  EXPECT_EQ(std::get<HandoffError>(resolve_vad_model(true, dir.path())), vad_missing);
  test::write_file(vad, "v");
  EXPECT_EQ(std::get<std::optional<std::string>>(resolve_vad_model(true, dir.path())), vad.string());
}

// Works on the settings store alone, without an endpoint. A missing, blank or non-string path
// means that no model is selected, while a bad value in another field only falls back to that
// field's default.
TEST(HandoffRecording, ModelSettingsAndTheirFallbacks) {
  HandoffFixture f;
  EXPECT_FALSE(read_handoff_model_settings(f.host));
  f.store()->set("model.path", "   ");
  EXPECT_FALSE(read_handoff_model_settings(f.host));
  f.store()->set("model.path", 3);
  EXPECT_FALSE(read_handoff_model_settings(f.host));
  f.store()->set("model.path", "  /m/a.bin \n");
  auto s = read_handoff_model_settings(f.host);
  ASSERT_TRUE(s);
  // The surrounding spaces and the newline are trimmed from the path.
  EXPECT_EQ(s->model_file, "/m/a.bin");
  EXPECT_EQ(s->gpu_device, std::nullopt);
  EXPECT_FALSE(s->no_gpu);
  EXPECT_EQ(s->unload_timeout_minutes, 5u);
  // A fraction, a negative number, a string and null are each ignored in favour of the default of
  // 5 minutes. The string "10" is not converted.
  for (const json& bad : {json(2.5), json(-1), json("10"), json(nullptr)}) {
    f.store()->set("model.unloadTimeoutMinutes", bad);
    EXPECT_EQ(read_handoff_model_settings(f.host)->unload_timeout_minutes, 5u) << bad;
  }
  f.store()->set("model.unloadTimeoutMinutes", 12);
  // Strings that look like the right value are treated as if unset: the device stays empty and the
  // GPU stays in use.
  f.store()->set("model.gpuDevice", "1");
  f.store()->set("model.noGpu", "true");
  s = read_handoff_model_settings(f.host);
  EXPECT_EQ(s->unload_timeout_minutes, 12u);
  EXPECT_EQ(s->gpu_device, std::nullopt);
  EXPECT_FALSE(s->no_gpu);
  f.store()->set("model.gpuDevice", 4294967297LL);  // low 32 bits: 1
  f.store()->set("model.noGpu", true);
  s = read_handoff_model_settings(f.host);
  EXPECT_EQ(s->gpu_device, 1);
  EXPECT_TRUE(s->no_gpu);
  // Only read: nothing was saved.
  EXPECT_FALSE(fs::exists(f.config_file()));
}
