// The server's contract as the desktop program and the interface rely on it,
// checked over HTTP against the real executable with generated models. The
// models have random weights: these tests check shapes and sequences, never words.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "harness.hpp"

namespace nembrosa::test {
namespace {

using namespace std::chrono_literals;

// At 16000 samples of 2 bytes each, one second takes 32000 bytes, so a file of 64044 bytes gives
// 2.0. The file must hold at least the 44 header bytes, because the subtraction is unsigned and
// would wrap below that.
double wav_seconds(const std::filesystem::path& p) {
  // 16-bit mono 16 kHz with a 44-byte header, as make_test_data.sh writes it.
  return static_cast<double>(std::filesystem::file_size(p) - 44) / 32000.0;
}

// The NDJSON rules every successful stream follows.
void expect_successful_stream(const std::vector<json>& ev, double duration) {
  // A fatal ASSERT here returns from this helper alone, and the calling test goes on with the same
  // events.
  ASSERT_FALSE(ev.empty());
  std::vector<std::string> stages;
  // The -1 lies below the allowed range, so the first progress event is held to 0..100 alone and
  // later ones also to their predecessor.
  int last_progress = -1, results = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    const auto& e = ev[i];
    const std::string type = e.at("type");
    if (type == "stage") {
      stages.push_back(e.at("stage"));
    } else if (type == "progress") {
      // The type is checked before the conversion because nlohmann::json would turn 12.5 into 12
      // without an error.
      ASSERT_TRUE(e.at("progress").is_number_integer()) << e;
      const int p = e.at("progress");
      EXPECT_GE(p, 0);
      EXPECT_LE(p, 100);
      // Equal values may repeat: 10, 10, 40 passes, while 10, 40, 39 fails.
      EXPECT_GE(p, last_progress) << "progress fell back";
      last_progress = p;
    } else if (type == "segment") {
      const double start = e.at("start"), end = e.at("end");
      EXPECT_GE(start, 0.0) << e;
      EXPECT_LE(start, end) << e;
      // The small term absorbs floating-point rounding. Callers that need real slack add it to the
      // duration they pass in. A segment of zero length is accepted.
      EXPECT_LE(end, duration + 1e-6) << "segment past the end of the audio: " << e;
      EXPECT_TRUE(e.at("text").is_string());
    } else if (type == "result") {
      ++results;
      // Together with the count after the loop this means one result line with nothing behind it.
      // A second result would fail both checks.
      EXPECT_EQ(i, ev.size() - 1) << "the result line must be the last";
      EXPECT_TRUE(e.at("text").is_string());
    } else {
      // An error event ends up here too, so a stream that reports an error cannot pass as
      // successful.
      ADD_FAILURE() << "unexpected event in a successful stream: " << e;
    }
  }
  EXPECT_EQ(results, 1);
  // The whole list is compared, so a repeated, missing or swapped stage fails. Other events may
  // come between the two stages.
  EXPECT_EQ(stages, (std::vector<std::string>{"preparing", "transcribing"}));
}

// Stage, progress and segment events may precede the failure, but there must be one error event,
// it must be the last line, and it must carry the expected code and a message that is not empty.
void expect_failed_stream(const std::vector<json>& ev, const std::string& code) {
  ASSERT_FALSE(ev.empty());
  int errors = 0;
  for (const auto& e : ev) {
    EXPECT_NE(e.at("type"), "result") << "a failed stream has no result";
    if (e.at("type") == "error") ++errors;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(ev.back().at("type"), "error");
  EXPECT_EQ(ev.back().at("code"), code) << ev.back();
  EXPECT_FALSE(ev.back().at("message").get<std::string>().empty());
}

// Checks an error answered with an HTTP status and a JSON body, as opposed to one reported inside
// a stream. The code must match exactly, the needle may stand anywhere in the message, and an
// empty needle skips the message check.
void expect_error_body(const HttpReply& r, int status, const std::string& code, const std::string& needle = "") {
  EXPECT_EQ(r.status, status) << r.body;
  json body;
  // Parsing inside the macro turns a body that is not JSON into a failure that prints the body,
  // and stops before the lookups below.
  ASSERT_NO_THROW(body = json::parse(r.body)) << r.body;
  EXPECT_EQ(body.at("error").at("code"), code) << r.body;
  const std::string message = body.at("error").at("message");
  if (!needle.empty()) {
    EXPECT_NE(message.find(needle), std::string::npos) << message;
  }
}

// ---- command line ----

TEST(CommandLine, ReadinessIsTheFirstStdoutLineAndNamesTheBoundPort) {
  Server s;
  const json ready = json::parse(s.ready_line());
  EXPECT_EQ(ready.at("status"), "ready");
  // The size is part of the contract: a further field in the readiness line would fail here.
  EXPECT_EQ(ready.size(), 2u);
  EXPECT_GT(s.port(), 0);
  EXPECT_EQ(get(s, "/health").status, 200);
  EXPECT_NE(s.stderr_text().find("CPU build: "), std::string::npos) << "the chosen CPU build is logged";
}

TEST(CommandLine, DevicesIsAnEmptyJsonArrayWithoutGpu) {
  const auto r = run_cli({"devices"});
  // WEXITSTATUS has a meaning only for a process that exited by itself, so a run ended by a signal
  // must stop the test first.
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(json::parse(r.out), json::array());
}

// The expected build comes from build_for_requested_variant(), so the test compares the server's
// choice with the harness's answer and not with the requested name itself.
TEST(CommandLine, CpuVariantPicksTheMatchingBuild) {
  for (const std::string variant : {"avx2", "baseline", "sse"}) {
    const std::string build = build_for_requested_variant(variant);
    const auto r = run_cli({"devices"}, {{"SERVER_CPU_VARIANT", variant}});
    // The blank after the name closes the match. Without it an expected "avx" would also be found
    // in a logged "avx2".
    EXPECT_NE(r.err.find("CPU build: " + build + " "), std::string::npos) << variant << ": " << r.err;
    EXPECT_EQ(r.err.find("sapphirerapids"), std::string::npos);
  }
}

TEST(CommandLine, UsageAndArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The exit codes tell the failures apart: 0 for help, 2 for arguments that are missing, unknown
  // or out of range, 3 for a model file that is cut short, 4 for audio that cannot be decoded, and
  // 1 for a download that fails.
  const Case cases[] = {
      {{"--help"}, 0},
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"serve", "--port", "70000"}, 2},
      {{"daverizezi", data("speech.wav").string()}, 2},
      {{"daverizezi", "--model", data("multi.bin").string(), "--output-format", "doc", data("speech.wav").string()}, 2},
      {{"daverizezi", "--model", data("truncated.bin").string(), data("speech.wav").string()}, 3},
      {{"daverizezi", "--model", data("multi.bin").string(), "--threads", "2", "--no-fallback", data("garbage.mp3").string()}, 4},
      {{"pull", "http://127.0.0.1:1/x.bin", "/tmp/never.bin"}, 1},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(c.args);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    // The empty argument list is one of the cases, so the message must not read args[0] without
    // asking first.
    EXPECT_EQ(WEXITSTATUS(r.status), c.code) << (c.args.empty() ? "" : c.args[0]) << ": " << r.err;
    if (c.code == 0) {
      // The help text goes to standard output and has to name each of the four subcommands.
      for (const char* sub : {"serve", "daverizezi", "pull", "devices"}) EXPECT_NE(r.out.find(sub), std::string::npos);
    } else {
      EXPECT_TRUE(r.out.empty()) << "failures print nothing on standard output: " << r.out;
    }
  }
}

TEST(CommandLine, DaverizeziPrintsATimestampedTranscriptInEachFormat) {
  const std::string model = data("multi.bin").string(), audio = data("speech.wav").string();
  // The shapes pin the time format and the start of the output, not the words. SRT times have a
  // comma before the milliseconds, as in 00:00:01,500, while txt and vtt have a full stop. In the
  // json shape "." does not match a line break, so the file name and the start of the first
  // segment must share a line.
  const std::pair<std::string, std::regex> formats[] = {
      {"txt", std::regex(R"(^\[\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\] )")},
      {"srt", std::regex(R"(^1\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\n)")},
      {"vtt", std::regex(R"(^WEBVTT\n\n\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\n)")},
      {"json", std::regex(R"(^\{"file":.*"segments":\[\{"start":)")},
  };
  for (const auto& [name, shape] : formats) {
    const auto r = run_cli({"daverizezi", "--model", model, "--threads", "2", "--no-fallback", "--output-format", name, audio});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, shape)) << name << ":\n" << r.out;
    // The words are random, so the encoding is all that can be checked about the text itself.
    EXPECT_TRUE(valid_utf8(r.out));
  }
}

// ---- models ----

TEST(Models, MetadataComesFromTheHeader) {
  Server s;
  struct Case {
    std::string file;
    std::string format;
    bool multilingual;
  };
  // The multilingual flag is the expected value for language detection and for translation, and it
  // also selects which language list is checked below.
  for (const Case& c : {Case{"en.bin", "ggml", false}, Case{"multi.bin", "ggml", true}}) {
    const auto r = post_json(s, "/v1/models/metadata", json{{"path", data(c.file).string()}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json m = json::parse(r.body);
    EXPECT_EQ(m.at("format"), c.format);
    const json& caps = m.at("capabilities");
    EXPECT_EQ(caps.at("engine"), "whisper.cpp");
    // These keys must exist and be booleans; at() throws on a missing one, which GoogleTest
    // reports as a failure. The values of two of them are compared below.
    for (const char* key : {"requires_vad", "language_detection", "streaming", "translation", "timestamps", "text_prompts"})
      EXPECT_TRUE(caps.at(key).is_boolean()) << key;
    EXPECT_EQ(caps.at("language_detection"), c.multilingual) << c.file;
    EXPECT_EQ(caps.at("translation"), c.multilingual) << c.file;
    const auto langs = caps.at("languages").get<std::vector<std::string>>();
    if (c.multilingual) {
      // The full list has 99 entries with English first. An English-only model lists "en" and
      // nothing else.
      EXPECT_EQ(langs.size(), 99u);
      EXPECT_EQ(langs.front(), "en");
      EXPECT_NE(std::find(langs.begin(), langs.end(), "de"), langs.end());
    } else {
      EXPECT_EQ(langs, std::vector<std::string>{"en"});
    }
  }
  // Metadata is given for this architecture although a load of the same file is refused in the
  // next test, so a client can learn what a file is without being able to run it.
  const auto g = post_json(s, "/v1/models/metadata", json{{"path", data("other.gguf").string()}}.dump());
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(json::parse(g.body).at("format"), "gguf");
  EXPECT_EQ(json::parse(g.body).at("architecture"), "parakeet");
  // Metadata never loads the model.
  EXPECT_FALSE(json::parse(get(s, "/health").body).at("model_loaded").get<bool>());
}

// Each body is refused with status 400 and a message that names its own cause. One server takes
// them all in turn, so a refused load that damaged its state would show up in the later cases or
// in the final load.
TEST(Models, BadLoadsAreClearErrorsAndTheServerLivesOn) {
  Server s;
  struct Case {
    std::string body;
    std::string needle;
  };
  // The cut-off body is 9 bytes long, counting the blank at its end, so "at byte 9 of 9" means
  // that the input ran out. The duplicate field needs a check of its own, since nlohmann::json by
  // default keeps the last of two equal keys without complaint.
  const Case cases[] = {
      {json{{"path", data("truncated.bin").string()}}.dump(), "truncated"},
      {json{{"path", data("other.gguf").string()}}.dump(), "'parakeet' architecture"},
      {json{{"path", data("speech.wav").string()}}.dump(), "GGML or GGUF magic"},
      {json{{"path", (data_dir() / "missing.bin").string()}}.dump(), "cannot be read"},
      {R"({"path": "a", "path": "b"})", "duplicate field"},
      {R"({"no_gpu": true})", "missing field `path`"},
      {R"({"path": )", "the request body is not valid JSON (at byte 9 of 9)"},
      {"", "the request body is empty"},
  };
  for (const auto& c : cases) {
    const auto r = post_json(s, "/v1/models/load", c.body);
    expect_error_body(r, 400, "invalid_request", c.needle);
    // Exception texts of nlohmann::json begin with "[json.exception.", so this finds one that was
    // passed on unchanged.
    EXPECT_EQ(r.body.find("json.exception"), std::string::npos) << "the JSON library's own text: " << r.body;
  }
  // The added "x" makes a path that is expected not to exist. The metadata route must refuse it
  // with the same status and code as the load route.
  expect_error_body(post_json(s, "/v1/models/metadata", json{{"path", data("truncated.bin").string() + "x"}}.dump()), 400,
                    "invalid_request");
  EXPECT_EQ(get(s, "/health").status, 200);
  // After all the refusals the same process must still be able to load a good model.
  load_model(s, data("multi.bin"));
}

// ---- transcription ----

TEST(Transcription, StreamFollowsTheNdjsonRules) {
  Server s;
  load_model(s, data("multi.bin"));
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> extra;
  };
  const Case cases[] = {
      {"speech.wav", {}},                                // direct WAV path
      {"speech22k.wav", {{"word_timestamps", "true"}}},  // through ffmpeg
      {"speech.ogg", {{"language", "auto"}, {"stable_timestamps", "true"}}},
      {"speech.wav", {{"max_segment_len", "8"}, {"sampling_strategy", "beam_search"}, {"beam_size", "2"}}},
      {"speech.wav", {{"vad_model", data("vad.bin").string()}}},
  };
  // The length of speech.wav is the limit for all cases, so the 22 kHz and Ogg files must not run
  // longer than it by more than the 0.05 seconds added below.
  const double duration = wav_seconds(data("speech.wav"));
  for (const auto& c : cases) {
    // The trace names the file and the first extra field, which tells apart the three cases that
    // use speech.wav.
    SCOPED_TRACE(c.file + (c.extra.empty() ? "" : " " + c.extra[0].first));
    const auto r = transcribe(s, data(c.file), pinned(c.extra));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
    const auto ev = events_of(r.body);
    expect_successful_stream(ev, duration + 0.05);
    // Looks at the first extra field alone. A new case has to list word_timestamps first, or its
    // words go unchecked.
    const bool words = !c.extra.empty() && c.extra[0].first == "word_timestamps";
    if (words)
      for (const auto& e : ev)
        if (e.at("type") == "segment") {
          // at() throws if a segment has no "words", so with this option each segment must carry
          // the list, though it may be empty.
          for (const auto& w : e.at("words")) {
            EXPECT_LE(w.at("start").get<double>(), w.at("end").get<double>());
            EXPECT_LE(w.at("end").get<double>(), duration + 0.05);
          }
        }
  }
  // The empty path is tested first because is_empty() throws for a path that does not exist.
  EXPECT_TRUE(s.tmpdir().empty() || std::filesystem::is_empty(s.tmpdir())) << "uploads are removed after the job";
}

TEST(Transcription, VoiceActivityModelDecidesWhatIsTranscribed) {
  Server s;
  load_model(s, data("multi.bin"));
  // Returns the number of segments after checking the stream. That check asks for no minimum, so a
  // run without speech must still show both stages and one result line.
  auto segments = [&](const std::string& vad) {
    const auto ev = events_of(transcribe(s, data("speech.wav"), pinned({{"vad_model", data(vad).string()}})).body);
    expect_successful_stream(ev, wav_seconds(data("speech.wav")) + 0.05);
    return std::count_if(ev.begin(), ev.end(), [](const json& e) { return e.at("type") == "segment"; });
  };
  EXPECT_GT(segments("vad.bin"), 0) << "all speech: the audio is transcribed";
  // Both calls send the same audio to the same loaded model, so the difference in the count comes
  // from the voice-activity model.
  EXPECT_EQ(segments("vad-silence.bin"), 0) << "no speech: nothing is transcribed";
}

TEST(Transcription, RequestErrorsAreErrorBodies) {
  Server s;
  // Has to run before load_model() below, as it depends on the server being without a model.
  expect_error_body(transcribe(s, data("speech.wav"), pinned()), 400, "no_model", "no model loaded");
  // The English-only model is needed here: the "translate" and "de" cases are refused because of
  // it, not because of their form.
  load_model(s, data("en.bin"));
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string needle;
  };
  // Each needle ties the refusal to its cause. The status and code are the same for all of them,
  // so without the needle one mistake could hide behind another.
  const Case cases[] = {
      {{{"diarize_model", "/models/pyannote.onnx"}}, "diarize_model"},
      {{{"translate", "true"}}, "cannot translate"},
      {{{"language", "de"}}, "English-only"},
      {{{"n_threads", "two"}}, "n_threads"},
      {{{"response_format", "json"}}, "unknown field"},
      {{{"vad_model", data("multi.bin").string()}}, "voice-activity model"},
  };
  for (const auto& c : cases) expect_error_body(transcribe(s, data("speech.wav"), pinned(c.fields)), 400, "invalid_request", c.needle);
  expect_error_body(transcribe(s, data("speech.wav"), {{"stream", "false"}}), 400, "invalid_request", "stream=true");
  // These are the values just outside the allowed range, one below 1 and one above 256.
  for (const char* threads : {"0", "257"})
    expect_error_body(transcribe(s, data("speech.wav"), {{"stream", "true"}, {"n_threads", threads}}), 400,
                      "invalid_request", "n_threads must be between 1 and 256");
  // A file under the wrong name is an unknown field, not a text field that is too long.
  std::ifstream in(data("speech.wav"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as the declaration
  // of a function.
  const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  httplib::Client form_client("127.0.0.1", s.port());
  const auto wrong_name = form_client.Post(
      "/v1/audio/transcriptions", httplib::MultipartFormDataItems{{"audio", audio, "speech.wav", "audio/wav"}, {"stream", "true", "", ""}});
  // An httplib result is false when no response came at all, and reading through it would then be
  // invalid.
  ASSERT_TRUE(wrong_name);
  expect_error_body(HttpReply{wrong_name->status, wrong_name->body, {}}, 400, "invalid_request",
                    "unknown field \"audio\"; the media file goes in the \"file\" part");
  httplib::Client client("127.0.0.1", s.port());
  // The path is right but the body is JSON, so the refusal has to come from the content type and
  // must mention multipart.
  const auto not_form = client.Post("/v1/audio/transcriptions", "{}", "application/json");
  ASSERT_TRUE(not_form);
  expect_error_body(HttpReply{not_form->status, not_form->body, {}}, 400, "invalid_request", "multipart");
  // An unknown path also gets the JSON error body, with status 404 but the same code as a bad
  // request.
  expect_error_body(get(s, "/v1/nothing"), 404, "invalid_request");
}

TEST(Transcription, UndecodableMediaEndsTheStreamWithInvalidAudio) {
  Server s;
  load_model(s, data("multi.bin"));
  const std::pair<std::string, std::string> cases[] = {
      {"garbage.mp3", "\"garbage.mp3\": The media file could not be decoded: Invalid data found when processing input"},
      {"empty.wav", "\"empty.wav\": The media file could not be decoded: no 'data' tag found; Invalid data found"},
  };
  for (const auto& [file, message] : cases) {
    const auto r = transcribe(s, data(file), pinned());
    // The failure is told in the stream's last event and not by the status, so a client that looks
    // at the status alone would take this for a success.
    ASSERT_EQ(r.status, 200) << file;
    const auto ev = events_of(r.body);
    expect_failed_stream(ev, "invalid_audio");
    // The client's own file name, not the upload's temporary path or ffmpeg's addresses.
    const std::string got = ev.back().at("message");
    // rfind() with position 0 matches at the start only, so the message must begin with this text
    // and may go on after it.
    EXPECT_EQ(got.rfind(message, 0), 0u) << got;
    for (const std::string& inner : {std::string("nembrosa-upload"), std::string("file:"), std::string(" @ 0x"), s.tmpdir().string()})
      EXPECT_EQ(got.find(inner), std::string::npos) << got;
  }
  // A job that fails has to remove its upload just as a finished one does.
  EXPECT_TRUE(std::filesystem::is_empty(s.tmpdir()));
}

TEST(Transcription, FfmpegComesFromTheEnvironmentAndPlainWavNeedsNone) {
  // The path names a file that is not there. The server must still start and load a model, and the
  // fault may appear only when a job needs the decoder.
  Server s(std::map<std::string, std::string>{{"ZELK_SERVER_FFMPEG_PATH", (data_dir() / "no-such-ffmpeg").string()}});
  load_model(s, data("multi.bin"));
  // 16 kHz mono WAV is read directly.
  expect_successful_stream(events_of(transcribe(s, data("speech.wav"), pinned()).body), wav_seconds(data("speech.wav")) + 0.05);
  // Anything else needs the configured ffmpeg; a missing one is our fault, not the media's.
  const auto ev = events_of(transcribe(s, data("speech22k.wav"), pinned()).body);
  expect_failed_stream(ev, "internal_error");
  // The message has to name the configured path, so that the user can see which setting to
  // correct.
  EXPECT_NE(ev.back().at("message").get<std::string>().find("no-such-ffmpeg"), std::string::npos) << ev.back();
}

TEST(Transcription, ConcurrentJobsAllFinish) {
  Server s;
  load_model(s, data("multi.bin"));
  std::vector<std::thread> jobs;
  // Sized before the threads start, so each thread writes to its own element and the vector is not
  // reallocated. No lock is needed, because the elements are read after all the joins.
  std::vector<HttpReply> replies(4);
  for (size_t i = 0; i < replies.size(); ++i)
    jobs.emplace_back([&, i] { replies[i] = transcribe(s, data("speech.wav"), pinned()); });
  for (auto& t : jobs) t.join();
  std::set<std::string> results;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200);
    const auto ev = events_of(r.body);
    expect_successful_stream(ev, wav_seconds(data("speech.wav")) + 0.05);
    // The set keeps distinct result lines, so four equal answers leave one entry. A size of 2 or
    // more means that jobs running side by side changed each other's output.
    results.insert(ev.back().dump());
  }
  EXPECT_EQ(results.size(), 1u) << "same input, same threads: the same transcript";
}

TEST(Transcription, DisconnectCancelsTheJobAndRemovesTheUpload) {
  Server s;
  load_model(s, data("multi.bin"));
  // Set from the client thread's receiver and read here after the join. If it stays false the
  // client did not hang up mid-stream, and the checks below would prove nothing.
  std::atomic<bool> saw_transcribing{false};
  std::thread client([&] {
    std::ifstream in(data("long.wav"), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    httplib::Client c("127.0.0.1", s.port());
    httplib::MultipartFormDataItems items = {{"file", content, "long.wav", "application/octet-stream"},
                                             {"stream", "true", "", ""}, {"n_threads", "2", "", ""},
                                             {"temperature_inc", "0", "", ""}};
    httplib::Headers headers;
    const std::string boundary = "nembrosa-test-boundary";
    std::string body;
    // The form is written out by hand so that the request can carry a content receiver, which sees
    // the response while it is still arriving. Each part opens with "--" and the boundary, and the
    // last line closes with a further "--".
    for (const auto& it : items) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + it.name + "\"";
      if (!it.filename.empty()) body += "; filename=\"" + it.filename + "\"";
      body += "\r\n\r\n" + it.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/audio/transcriptions";
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    req.body = body;
    std::string received;
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
      received.append(data, len);
      // The search covers all that has arrived so far, because the word may be split between two
      // chunks.
      if (received.find("\"transcribing\"") != std::string::npos) {
        saw_transcribing = true;
        return false;  // hang up mid-stream
      }
      return true;
    };
    httplib::Response res;
    httplib::Error err;
    // The return value is ignored: the receiver stops the transfer, so the call is expected to
    // fail.
    c.send(req, res, err);
  });
  client.join();
  ASSERT_TRUE(saw_transcribing.load());
  // The upload goes, and the CPU work stops (a finished job would have used
  // seconds of CPU time on this much audio).
  bool gone = false;
  // Waits up to 100 times 50 ms, about 5 seconds, and leaves as soon as the directory is empty.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = std::filesystem::is_empty(s.tmpdir());
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "upload still present after the client left";
  const long before = s.cpu_ticks();
  std::this_thread::sleep_for(1s);
  // The limit is a quarter of a second of CPU time within one second. With the usual 100 ticks per
  // second that is fewer than 25 ticks, while two busy threads would use about 200.
  EXPECT_LT(s.cpu_ticks() - before, sysconf(_SC_CLK_TCK) / 4) << "the server kept working after the disconnect";
  EXPECT_NE(s.stderr_text().find("cancelled"), std::string::npos);
}

TEST(Transcription, DisconnectWhileNothingIsWrittenStopsTheDecoder) {
  // An ffmpeg that takes its time: the job sits in "preparing" and writes
  // nothing, so only watching the connection shows that the client left.
  ScratchDir tools;
  const auto slow = tools.path() / "ffmpeg";
  // The temporary stream is closed at the end of the statement, so the script is complete before
  // the server can run it. With exec the sleep takes the place of the shell, so ending that one
  // process leaves no child behind.
  std::ofstream(slow) << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  Server s(std::map<std::string, std::string>{{"ZELK_SERVER_FFMPEG_PATH", slow.string()}});
  load_model(s, data("multi.bin"));
  std::ifstream in(data("speech22k.wav"), std::ios::binary);
  const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The boundary is the single letter b, so "--b" opens a part and "--b--" ends the form. The
  // Content-Length sent below is taken from this finished string.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech22k.wav\"\r\n\r\n" +
                           audio + "\r\n--b\r\nContent-Disposition: form-data; name=\"stream\"\r\n\r\ntrue\r\n--b--\r\n";
  {
    // The inner block sets the moment of the hang-up: the connection ends with c at the closing
    // brace, before the wait begins.
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                       "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::string head = c.read_response(5s);
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    // Read what came ("preparing"), so the hang-up is a plain close, not a reset.
    EXPECT_FALSE(c.read_until_closed(300ms).has_value());
  }
  bool gone = false;
  // Waits at most 40 times 50 ms, about 2 seconds. The decoder script would sleep for 30, so an
  // empty directory in this time means that the job was stopped and did not simply end.
  for (int i = 0; i < 40 && !gone; ++i) {
    std::this_thread::sleep_for(50ms);
    gone = std::filesystem::is_empty(s.tmpdir());
  }
  EXPECT_TRUE(gone) << "the job went on decoding for a client that left";
}

// ---- safety ----

TEST(Safety, HostAndOriginAreChecked) {
  Server s;
  const std::string port = std::to_string(s.port());
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{}, 200},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Origin", "http://localhost:" + port}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port + ".evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    const auto r = get(s, "/health", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers.begin()->second);
    // Holds for the accepted origins as well as for the refused ones.
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
  }
  // A refused origin never reaches the handler: the model is not loaded.
  httplib::Client c("127.0.0.1", s.port());
  // The body is a load request that would be accepted from another origin, so the refusal can come
  // from the header alone.
  auto r = c.Post("/v1/models/load", {{"Origin", "http://evil.example"}}, json{{"path", data("multi.bin").string()}}.dump(),
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(json::parse(get(s, "/health").body).at("model_loaded").get<bool>());
}

TEST(Safety, UploadsArePrivateWhileTheJobRuns) {
  Server s;
  load_model(s, data("multi.bin"));
  // The job is cut short by the kill below; its outcome does not matter here.
  std::thread job([&] {
    httplib::Client c("127.0.0.1", s.port());
    httplib::MultipartFormDataItems items = {{"file", std::string(4000000, '\0'), "silence.raw", ""},
                                             {"stream", "true", "", ""}};
    c.Post("/v1/audio/transcriptions", items);
  });
  std::optional<std::filesystem::path> seen;
  // Polls every 5 ms for up to 400 rounds, about 2 seconds, because the file exists only while the
  // upload or its job is in progress.
  for (int i = 0; i < 400 && !seen; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(s.tmpdir())) seen = e.path();
    if (!seen) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(seen.has_value());
  struct stat st {};
  // lstat() does not follow a symbolic link, so the checks below apply to the entry itself and not
  // to a target.
  ASSERT_EQ(lstat(seen->c_str(), &st), 0);
  // The mask leaves the permission bits: 0600 lets the owner read and write, and gives the group
  // and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Must come before the join. The kill breaks the connection, so the client's call returns
  // without waiting for the job to finish.
  kill(s.pid(), SIGKILL);
  job.join();
}

TEST(Safety, CrashLeavesAMarkerAndKeepsTheSignal) {
  for (int sig : {SIGILL, SIGSEGV}) {
    // Each signal needs a fresh server, because the process ends with it.
    Server s(std::map<std::string, std::string>{{"SERVER_CPU_VARIANT", "avx2"}});
    load_model(s, data("multi.bin"));
    ASSERT_EQ(kill(s.pid(), sig), 0);
    const auto status = s.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    // A handler that ended the process with an exit code would fail here, and the parent could no
    // longer tell which signal was the cause.
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), sig) << "the handler re-raises the same signal";
    const auto marker = s.tmpdir() / "crash.txt";
    // If the marker is missing, the stream yields an empty text and the searches below fail.
    std::ifstream in(marker);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The " (" after the number closes it. On Linux SIGILL is 4, so the marker must contain
    // "signal: 4 (", which "signal: 41 (" would not match.
    EXPECT_NE(text.find("signal: " + std::to_string(sig) + " ("), std::string::npos) << text;
    EXPECT_NE(text.find("model: " + data("multi.bin").string()), std::string::npos) << text;
    EXPECT_NE(text.find("cpu build: " + build_for_requested_variant("avx2")), std::string::npos) << text;
    EXPECT_NE(text.find("version: "), std::string::npos) << text;
    EXPECT_NE(text.find("time: "), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(Safety, AllocationFailureIsNamedBeforeTheServerEnds) {
  Server s;
  // Once a request has been answered the worker threads exist.
  ASSERT_EQ(get(s, "/health").status, 200);
  // Cap the address space just above what the idle server has mapped, so the
  // model's weights (tens of megabytes in one piece) cannot be allocated.
  std::ifstream status("/proc/" + std::to_string(s.pid()) + "/status");
  std::string line;
  long vm_kb = 0;
  // The line looks like "VmSize:   200000 kB". The text after the first 7 characters goes to
  // stol(), which skips the blanks and stops before the unit.
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
  ASSERT_GT(vm_kb, 0);
  // Allows 24 MiB more than is mapped now. With 200000 kB that makes (200000 + 24576) * 1024 =
  // 229965824 bytes. The soft and hard limits are equal, so the process cannot raise its soft
  // limit again.
  const rlimit lim{static_cast<rlim_t>(vm_kb + 24 * 1024) * 1024, static_cast<rlim_t>(vm_kb + 24 * 1024) * 1024};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &lim, nullptr), 0);
  httplib::Client c("127.0.0.1", s.port());
  // The result is not looked at, because the server is expected to end before it can answer.
  c.Post("/v1/models/load", json{{"path", data("wide.bin").string()}}.dump(), "application/json");
  const auto st = s.wait_exit(20s);
  ASSERT_TRUE(st.has_value()) << "the server should end when memory runs out";
  // The number of bytes is left open, as it depends on the model file and on which allocation
  // fails first.
  EXPECT_TRUE(std::regex_search(s.stderr_text(), std::regex("memory allocation of [0-9]+ bytes failed")))
      << s.stderr_text();
}

// ---- connection and model lifetime ----

TEST(Lifetime, KeepAliveOutlastsFifteenSeconds) {
  Server s;
  // A plain socket makes sure that both requests use one connection. A client library might
  // reconnect without notice and hide that the server had closed it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n";
  // One whole response (head and Content-Length body), however the server's
  // writes were split.
  auto roundtrip = [&] {
    // An empty string stands for a failed write and does not start with the expected status line,
    // so the checks below fail on it.
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return std::string();
    std::string got;
    char buf[4096];
    while (true) {
      const size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // Kept in a named variable because the match results point into this string and are read
        // on the following line.
        const std::string head = got.substr(0, head_end);
        std::smatch m;
        std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)", std::regex::icase));
        // The 4 is the length of the blank line that ends the head. With the head ending at 100
        // and a Content-Length of 50, the response is complete at 154 bytes.
        const size_t want = head_end + 4 + (m.empty() ? 0 : std::stoul(m[1].str()));
        if (got.size() >= want) return got;
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      // On a closed connection or a read error the part received so far is returned.
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  EXPECT_EQ(roundtrip().rfind("HTTP/1.1 200", 0), 0u);
  std::this_thread::sleep_for(16s);
  EXPECT_EQ(roundtrip().rfind("HTTP/1.1 200", 0), 0u) << "the idle connection was closed";
  close(fd);
}

TEST(Lifetime, IdleModelIsUnloadedAndReloadedOnDemand) {
  // The short time-out lets the test watch the unloading. The first health check must come within
  // that second, while the model is still loaded.
  Server s(std::map<std::string, std::string>{{"ZELK_SERVER_UNLOAD_TIMEOUT", "1s"}});
  load_model(s, data("multi.bin"));
  EXPECT_TRUE(json::parse(get(s, "/health").body).at("model_loaded").get<bool>());
  bool unloaded = false;
  // Polls for about 6 seconds at intervals far below the time-out. Health requests must therefore
  // not count as use of the model, or the polling itself would keep it loaded.
  for (int i = 0; i < 60 && !unloaded; ++i) {
    std::this_thread::sleep_for(100ms);
    unloaded = !json::parse(get(s, "/health").body).at("model_loaded").get<bool>();
  }
  ASSERT_TRUE(unloaded) << "the model stayed after the idle time-out";
  // No load request is sent again: the transcription has to bring back the model that was
  // unloaded, and the path reported afterwards shows that it is the same one.
  const auto r = transcribe(s, data("speech.wav"), pinned());
  ASSERT_EQ(r.status, 200) << r.body;
  expect_successful_stream(events_of(r.body), wav_seconds(data("speech.wav")) + 0.05);
  const json health = json::parse(get(s, "/health").body);
  EXPECT_EQ(health.at("model"), data("multi.bin").string());
}

TEST(Lifetime, BadUnloadTimeoutIsRefusedBeforeReadiness) {
  // The value "5 minutes" must be refused, while the test above relies on "1s" being accepted.
  const auto r = run_cli({"serve", "--port", "0"}, {{"ZELK_SERVER_UNLOAD_TIMEOUT", "5 minutes"}});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 2);
  // With nothing on standard output, a parent that waits for the readiness line cannot take this
  // start for a success.
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("ZELK_SERVER_UNLOAD_TIMEOUT"), std::string::npos);
}

// ---- documentation ----

TEST(Docs, OpenApiDocsAndSkillDescribeTheApi) {
  Server s;
  const auto api = json::parse(get(s, "/openapi.json").body);
  for (const char* path : {"/health", "/v1/models/load", "/v1/models/metadata", "/v1/audio/transcriptions", "/skill", "/docs"})
    EXPECT_TRUE(api.at("paths").contains(path)) << path;
  // The properties of the upload form are used three times below: for the required names, for the
  // descriptions, and as the list of fields to try out.
  const auto props = api["paths"]["/v1/audio/transcriptions"]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"]["properties"];
  for (const char* field : {"file", "stream", "language", "translate", "prompt", "n_threads", "max_text_ctx", "best_of",
                            "beam_size", "max_segment_len", "temperature", "word_timestamps", "sampling_strategy",
                            "diarize_model", "stable_timestamps", "vad_model"})
    EXPECT_TRUE(props.contains(field)) << field;
  // The page's field tables show each field's description.
  const json bodies[] = {props, api["components"]["schemas"]["LoadRequest"]["properties"],
                         api["components"]["schemas"]["MetadataRequest"]["properties"]};
  for (const auto& fields : bodies)
    for (const auto& [name, field] : fields.items())
      EXPECT_FALSE(field.value("description", "").empty()) << name << " has no description";
  // Every documented form field is one the server takes. With no model
  // loaded a request that passes the form check ends at "no_model".
  for (const auto& [name, field] : props.items()) {
    // The request already carries a file part.
    if (name == "file") continue;
    // The value must suit the field's type: the first listed choice for an enum, an empty text for
    // other strings, and "1" for the rest.
    const std::string value = field.contains("enum") ? field["enum"][0].get<std::string>()
                              : field["type"] == "string" ? "" : "1";
    const auto r = transcribe(s, data("speech.wav"), {{name, value}});
    // Other errors are expected and accepted, such as the missing model. What must not happen is
    // that a documented name is refused as unknown.
    EXPECT_EQ(r.body.find("unknown field"), std::string::npos) << name << ": " << r.body;
  }
  // Not const, because operator[] on the headers below may insert an entry.
  auto docs = get(s, "/docs");
  ASSERT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body.find("http://"), std::string::npos) << "the page loads nothing from outside";
  EXPECT_EQ(docs.body.find("https://"), std::string::npos);
  EXPECT_NE(docs.body.find("/openapi.json"), std::string::npos);
  EXPECT_NE(docs.headers["Content-Security-Policy"].find("default-src 'none'"), std::string::npos);
  const auto skill = get(s, "/skill");
  ASSERT_EQ(skill.status, 200);
  EXPECT_NE(skill.body.find("curl"), std::string::npos);
  // The text must contain this server's own address, so it cannot be a fixed text with a port
  // written into it.
  EXPECT_NE(skill.body.find(s.base() + "/v1/audio/transcriptions"), std::string::npos);
}

}  // namespace
}  // namespace nembrosa::test
