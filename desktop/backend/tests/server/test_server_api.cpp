/*
 * Tests the client side of the transcription API from the bottom up: cutting bytes into lines,
 * parsing a line into an event, turning options into form fields, and then whole requests to a
 * fake server process. A request gives either an EventLines stream, which drain() flattens into
 * strings that are easy to compare, or a TranscribeFailure. The fake is steered by FAKE_
 * environment variables and by a body file it answers with. Those variables are set before the
 * fake is spawned, so that the child starts with them.
 */
#include <sys/wait.h>

#include <cmath>
#include <limits>

#include "../log_capture.hpp"
#include "server_fixture.hpp"

using namespace nembrosa;
using namespace nembrosa::server;
using namespace nembrosa::server::test;

namespace {

// A spawned fake server with its host. p is declared after h and so destroyed first, while the
// host and its folder still exist.
struct RunningFake {
  FakeHost h;
  std::unique_ptr<ServerProcess> p;
  RunningFake() {
    // The gtest ASSERT macros return from the function and cannot be used in a constructor. A
    // failed spawn is recorded here and leaves p null, which is why each test begins with
    // ASSERT_TRUE(f.p).
    auto s = spawn_for(h.host, 5, CpuVariant::Auto);
    if (!s.ok()) {
      ADD_FAILURE() << s.error().full_form();
      return;
    }
    p = std::move(s).value();
  }
};

// Runs a whole body through a LineCutter in one piece. Lines cut before an error are still
// returned, so a case can expect both lines and an error.
std::vector<std::string> cut(std::string_view body, std::size_t limit, std::optional<std::string>* error) {
  LineCutter c(limit);
  std::vector<std::string> lines;
  *error = c.feed(body, lines);
  // finish() hands over a last line that had no line feed. It is skipped after an error, so the
  // first error is the one reported.
  if (!*error) *error = c.finish(lines);
  return lines;
}

// Reads every event: texts of successes, and "ERR:" + message for failures.
std::vector<std::string> drain(EventLines& lines) {
  std::vector<std::string> out;
  // A failed event does not end the loop; only an empty optional from read_server_events does.
  // That lets the tests tell a bad event, after which more follow, from a broken stream.
  while (auto ev = read_server_events(lines)) {
    if (!ev->ok()) {
      out.push_back("ERR:" + ev->error().chain_text());
      continue;
    }
    // The visitor is compiled once for each alternative, and in each copy just the branch for that
    // type remains, so one event adds one string.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ServerEvent::Stage>) out.push_back("stage:" + v.stage);
          if constexpr (std::is_same_v<T, ServerEvent::Progress>) out.push_back("progress:" + std::to_string(v.progress));
          if constexpr (std::is_same_v<T, ServerEvent::Segment>) out.push_back("segment:" + v.text);
          if constexpr (std::is_same_v<T, ServerEvent::Result>) out.push_back("result:" + v.text);
          if constexpr (std::is_same_v<T, ServerEvent::Error>) out.push_back("error:" + v.message);
        },
        (*ev)->value);
  }
  return out;
}

}  // namespace

TEST(EventLines, CuttingRules) {
  struct Case {
    std::string what;
    std::string body;
    std::size_t limit;
    std::vector<std::string> lines;
    std::optional<std::string> error;
  };
  // One carriage return before the line feed is dropped, but it still counts towards the limit:
  // ten 'x' and "\r\n" exceed a limit of 10, while ten 'x' and "\n" do not.
  const std::vector<Case> cases = {
      {"line feeds", "a\nb\n", 100, {"a", "b"}, std::nullopt},
      {"carriage returns", "a\r\nb\r\n", 100, {"a", "b"}, std::nullopt},
      {"only one carriage return goes", "a\r\r\n", 100, {"a\r"}, std::nullopt},
      {"no final line feed", "a\nlast", 100, {"a", "last"}, std::nullopt},
      {"a lone carriage return at the end", "a\n\r", 100, {"a"}, std::nullopt},
      {"empty lines stay lines", "\n\n", 100, {"", ""}, std::nullopt},
      {"at the limit", std::string(10, 'x') + "\n", 10, {std::string(10, 'x')}, std::nullopt},
      {"carriage return counts", std::string(10, 'x') + "\r\n", 10, {}, "line too long: more than 10 bytes"},
      {"over the limit", "ok\n" + std::string(11, 'x'), 10, {"ok"}, "line too long: more than 10 bytes"},
      {"invalid UTF-8", "ok\n\xff\n", 100, {"ok"}, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> error;
    EXPECT_EQ(cut(c.body, c.limit, &error), c.lines) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// 64 * 1024 * 1024 = 67108864 bytes. A line of just that length passes, since the line feed is not
// counted.
TEST(EventLines, TheDefaultLimitIs64MiB) {
  std::string big(kEventLineLimit, 'x');
  std::optional<std::string> error;
  EXPECT_EQ(cut(big + "\n", kEventLineLimit, &error).size(), 1u);
  EXPECT_FALSE(error);
  big.push_back('x');
  // This body has no line feed at all, so the limit must also act on an unfinished line; otherwise
  // a server that never ends its line could fill the memory.
  EXPECT_TRUE(cut(big, kEventLineLimit, &error).empty());
  EXPECT_EQ(error, "line too long: more than 67108864 bytes");
}

TEST(ServerEvents, ParsingRules) {
  struct Case {
    std::string line;
    std::optional<std::string> error_part;  // none: parses
  };
  // Progress must be a whole number that fits 32 signed bits: 42.5 fails, and so does 2147483648,
  // one above the largest value. Members may come in any order, and an event may also be an array
  // whose first element is the type. A repeated known member is an error.
  const std::vector<Case> cases = {
      {R"({"type":"stage","stage":"loading"})", std::nullopt},
      {R"({"stage":"loading","type":"stage"})", std::nullopt},
      {R"({"type":"progress","progress":42})", std::nullopt},
      {R"({"type":"progress","progress":42.5})", "progress"},
      {R"({"type":"progress","progress":2147483648})", "progress"},
      {R"({"type":"segment","start":0,"end":1.5,"text":"hi","speaker":null,"words":null})", std::nullopt},
      {R"({"type":"segment","start":0,"end":1,"text":"hi","words":[[0,0.5,"h"],{"start":0.5,"end":1,"text":"i"}]})", std::nullopt},
      {R"({"type":"segment","start":0,"end":1})", "missing field `text`"},
      {R"({"type":"result","text":"all"})", std::nullopt},
      {R"({"type":"error","message":"bad","code":null})", std::nullopt},
      {R"(["stage","loading"])", std::nullopt},
      {R"(["error",null,"bad"])", std::nullopt},
      {R"({"type":"unknown"})", "unknown variant `unknown`"},
      {R"({"stage":"x"})", "missing field `type`"},
      {R"({"type":"stage","stage":"a","stage":"b"})", "duplicate field `stage`"},
      {" {\"type\":\"result\",\"text\":\"x\"}\t", std::nullopt},
      {R"({"type":"result","text":"x"} extra)", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_server_event(c.line);
    if (!c.error_part) {
      EXPECT_TRUE(r.ok()) << c.line << ": " << r.error().chain_text();
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      // An empty error_part is found in any text, so such a case asks for a failure without fixing
      // its wording.
      EXPECT_NE(r.error().chain_text().find(*c.error_part), std::string::npos) << r.error().chain_text();
    }
  }
}

TEST(ServerEvents, SegmentTimesBecomeCentiseconds) {
  // Halves round away from zero: 0.125 s is 12.5 centiseconds and gives 13, and -0.125 s gives
  // -13. Values beyond the 64-bit range stop at its ends and NaN becomes 0, because casting such a
  // double straight to an integer is undefined.
  const std::vector<std::pair<double, std::int64_t>> times = {
      {0.125, 13}, {-0.125, -13}, {2, 200}, {0.005, 1}, {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()}, {std::nan(""), 0}};
  for (auto [s, cs] : times) EXPECT_EQ(centiseconds(s), cs) << s;
  auto seg = segment_from_server(0.125, 2, "hi", 3, std::vector<ServerWord>{{0.1, 0.2, "h"}});
  EXPECT_EQ(seg, (TranscriptSegment{13, 200, "hi", 3, std::vector<TranscriptWord>{{10, 20, "h"}}}));
  // An empty word list and a missing one both end up as no words, so later code has one case to
  // handle.
  EXPECT_FALSE(segment_from_server(0, 1, "x", std::nullopt, std::vector<ServerWord>{}).words.has_value());
  EXPECT_FALSE(segment_from_server(0, 1, "x", std::nullopt, std::nullopt).words.has_value());
}

TEST(Transcription, FieldsForEachOption) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Builds the options inside the table: set changes a fresh object that already has the path, so
  // each case names just what differs.
  auto with = [](auto set) {
    DaverizeziOptions o;
    o.path = "/a.wav";
    set(o);
    return o;
  };
  struct Case {
    std::string what;
    DaverizeziOptions options;
    Fields fields;
  };
  // The comparison covers order as well as content. "stream" comes first and is sent even when
  // nothing but the path is set.
  const std::vector<Case> cases = {
      {"only a path", with([](auto&) {}), {{"stream", "true"}}},
      {"everything", with([](DaverizeziOptions& o) {
         o.lang = "de";
         o.translate = true;
         o.init_prompt = "names";
         o.n_threads = 4;
         o.max_text_ctx = 64;
         o.best_of = 2;
         o.beam_size = 3;
         o.max_sentence_len = 40;
         // 0.2f is not exactly 0.2; widened to double it would print as 0.200000003. The field
         // must hold the shortest text that stands for the float.
         o.temperature = 0.2f;
         o.word_timestamps = true;
         // This exact spelling is sent as "beam_search". "greedy" and "Beam search" in the cases
         // below send no field.
         o.sampling_strategy = "beam search";
         o.diarize_model = "/d.bin";
         o.stable_timestamps = true;
         o.vad_model = "/v.bin";
         // Has no counterpart in the expected fields: verbose is not sent to the server.
         o.verbose = true;
       }),
       {{"stream", "true"}, {"language", "de"}, {"translate", "true"}, {"prompt", "names"}, {"n_threads", "4"},
        {"max_text_ctx", "64"}, {"best_of", "2"}, {"beam_size", "3"}, {"max_segment_len", "40"},
        {"temperature", "0.2"}, {"word_timestamps", "true"}, {"sampling_strategy", "beam_search"},
        {"diarize_model", "/d.bin"}, {"stable_timestamps", "true"}, {"vad_model", "/v.bin"}}},
      {"zero, negative, empty and false send nothing", with([](DaverizeziOptions& o) {
         // Unset and "nothing useful" are treated alike: an empty language, a false flag, a zero
         // or negative number leave the field out, and the server's own default applies.
         o.lang = "";
         o.translate = false;
         o.n_threads = 0;
         o.beam_size = -1;
         o.temperature = 0;
         o.word_timestamps = false;
         o.sampling_strategy = "greedy";
       }),
       {{"stream", "true"}}},
      {"a NaN temperature and other strategy spellings", with([](DaverizeziOptions& o) {
         o.temperature = std::nanf("");
         o.sampling_strategy = "Beam search";
       }),
       {{"stream", "true"}}},
      {"a whole temperature", with([](DaverizeziOptions& o) { o.temperature = 1.0f; }),
       {{"stream", "true"}, {"temperature", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(transcription_fields(c.options), c.fields) << c.what;
  // Plain decimals without an exponent, even for very small or large values: 1.25e-7f gives
  // "0.000000125".
  const std::vector<std::pair<float, std::string>> floats = {
      {0.5f, "0.5"}, {1.0f, "1"}, {0.2f, "0.2"}, {1e-5f, "0.00001"}, {3e10f, "30000000000"}, {1.25e-7f, "0.000000125"}};
  for (auto [f, text] : floats) EXPECT_EQ(float_text(f), text);
}

TEST(Transcription, TheFakeReceivesTheStreamedFileAndFieldsInOrder) {
  RunningFake f;
  ASSERT_TRUE(f.p);
  const fs::path audio = f.h.dir.path() / "clip one.wav";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the request reads it.
  std::ofstream(audio, std::ios::binary) << std::string(100'000, 'a');
  DaverizeziOptions o;
  o.path = audio.string();
  o.lang = "en";
  o.temperature = 0.5f;
  auto r = server_daverizezi(*f.p->client, f.p->base_url(), o);
  ASSERT_TRUE(std::holds_alternative<EventLines>(r)) << std::get<TranscribeFailure>(r).text();
  auto events = drain(std::get<EventLines>(r));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "stage:received");
  // The fake answers with a result event whose text is itself a JSON list of the form parts it
  // received. The prefix added by drain() has to be cut off before parsing.
  const json parts = json::parse(events[1].substr(std::string("result:").size()));
  // The file part plus three fields: stream, language and temperature.
  ASSERT_EQ(parts.size(), 4u) << parts;
  EXPECT_EQ(parts[0]["name"], "file");
  EXPECT_EQ(parts[0]["filename"], "clip one.wav");
  EXPECT_EQ(parts[0]["content_type"], "application/octet-stream");
  EXPECT_EQ(parts[0]["size"], 100'000);
  EXPECT_EQ(parts[1]["name"], "stream");
  EXPECT_EQ(parts[1]["value"], "true");
  EXPECT_EQ(parts[2]["name"], "language");
  EXPECT_EQ(parts[3]["name"], "temperature");
  EXPECT_EQ(parts[3]["value"], "0.5");
  // The text fields carry no content type; the file part does.
  EXPECT_EQ(parts[3]["content_type"], "");
}

TEST(Transcription, EventBodyThroughHttp) {
  TempDir dir;
  const fs::path body = dir.path() / "events.ndjson";
  ScopedEnv env{{"FAKE_EVENTS_FILE", body.string()}};
  RunningFake f;
  ASSERT_TRUE(f.p);
  const fs::path audio = f.h.dir.path() / "a.wav";
  std::ofstream(audio) << "x";
  // Six lines give four events. The line of spaces and the line of Unicode white space are
  // skipped, the progress of 42.5 becomes an error without ending the stream, and the last line
  // counts although it has no line feed.
  std::ofstream(body, std::ios::binary)
      << "{\"type\":\"stage\",\"stage\":\"decoding\"}\r\n"
         "   \r\n"
         "\xC2\xA0\xE2\x80\xA8\t\n"
         "{\"type\":\"progress\",\"progress\":42.5}\n"
         "{\"type\":\"segment\",\"start\":0,\"end\":1,\"text\":\"hello\"}\n"
         "[\"result\",\"done\"]";
  DaverizeziOptions o;
  o.path = audio.string();
  auto r = server_daverizezi(*f.p->client, f.p->base_url(), o);
  ASSERT_TRUE(std::holds_alternative<EventLines>(r));
  auto events = drain(std::get<EventLines>(r));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "stage:decoding");
  EXPECT_TRUE(events[1].starts_with("ERR:failed to parse server event: ")) << events[1];
  EXPECT_EQ(events[2], "segment:hello");
  EXPECT_EQ(events[3], "result:done");
}

TEST(Transcription, AnUnreadableLineEndsTheStream) {
  TempDir dir;
  const fs::path body = dir.path() / "events.ndjson";
  ScopedEnv env{{"FAKE_EVENTS_FILE", body.string()}};
  RunningFake f;
  ASSERT_TRUE(f.p);
  const fs::path audio = f.h.dir.path() / "a.wav";
  std::ofstream(audio) << "x";
  // The middle line is not valid UTF-8. Unlike a line that merely fails to parse, it ends the
  // stream, so the result "b" after it never arrives.
  std::ofstream(body, std::ios::binary) << "{\"type\":\"result\",\"text\":\"a\"}\n\xff\xfe\n{\"type\":\"result\",\"text\":\"b\"}\n";
  DaverizeziOptions o;
  o.path = audio.string();
  auto r = server_daverizezi(*f.p->client, f.p->base_url(), o);
  ASSERT_TRUE(std::holds_alternative<EventLines>(r));
  EXPECT_EQ(drain(std::get<EventLines>(r)),
            (std::vector<std::string>{"result:a", "ERR:failed to read server event line: stream did not contain valid UTF-8"}));
}

TEST(Transcription, DroppingAStreamAbortsTheTransfer) {
  TempDir dir;
  const fs::path body = dir.path() / "events.ndjson";
  ScopedEnv env{{"FAKE_EVENTS_FILE", body.string()}};
  RunningFake f;
  ASSERT_TRUE(f.p);
  const fs::path audio = f.h.dir.path() / "a.wav";
  std::ofstream(audio) << "x";
  {
    // The block closes the file before the request. 400,000 lines of 33 bytes are about 13 MB, so
    // the transfer is still running when the stream is dropped after one event.
    std::ofstream out(body, std::ios::binary);
    const std::string line = R"({"type":"progress","progress":1})" "\n";
    for (int i = 0; i < 400'000; ++i) out << line;  // far more than the line queue holds
  }
  DaverizeziOptions o;
  o.path = audio.string();
  const auto started = std::chrono::steady_clock::now();
  {
    // r lives in this block, so its destructor, which has to stop the transfer, runs before the
    // time is checked below.
    auto r = server_daverizezi(*f.p->client, f.p->base_url(), o);
    ASSERT_TRUE(std::holds_alternative<EventLines>(r));
    auto& lines = std::get<EventLines>(r);
    ASSERT_TRUE(read_server_events(lines).has_value());
  }
  // Destroying the stream must not wait until the rest of the body has been read. The metadata
  // request that follows shows that the same client and server remain usable.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The server goes on answering.
  auto m = server_model_metadata(*f.p->client, f.p->base_url(), "/m.bin");
  EXPECT_TRUE(m.ok());
}

TEST(Transcription, Failures) {
  TempDir dir;
  const fs::path body = dir.path() / "err.json";
  // The status makes the fake answer each transcription with an error; the body file supplies the
  // text of that answer.
  ScopedEnv env{{"FAKE_EVENTS_FILE", body.string()}, {"FAKE_TRANSCRIBE_STATUS", "500"}};
  RunningFake f;
  ASSERT_TRUE(f.p);
  const fs::path audio = f.h.dir.path() / "a.wav";
  std::ofstream(audio) << "x";
  struct Case {
    std::string what;
    std::string body;
    std::string text;
    bool api;
  };
  // The body counts as an API error when all of it is one JSON object with an error message; a
  // missing code becomes "internal_error". Anything else, even valid JSON followed by more text,
  // is quoted whole as a plain failure.
  const std::vector<Case> cases = {
      {"error without a code", R"({"error":{"message":"no model"}})", "[internal_error] no model", true},
      {"error with a code", R"({"error":{"code":"model_not_loaded","message":"load first"}})",
       "[model_not_loaded] load first", true},
      {"not JSON", "boom", "nembrosa-transcribe-server transcribe failed: boom", false},
      {"empty", "", "nembrosa-transcribe-server transcribe failed: ", false},
      {"JSON then text", R"({"error":{"message":"x"}} more)",
       R"(nembrosa-transcribe-server transcribe failed: {"error":{"message":"x"}} more)", false},
  };
  for (const auto& c : cases) {
    // The running server is kept and the file rewritten for each case. The temporary stream closes
    // at the end of the statement, so the request sees the full new text.
    std::ofstream(body, std::ios::binary | std::ios::trunc) << c.body;
    DaverizeziOptions o;
    o.path = audio.string();
    auto r = server_daverizezi(*f.p->client, f.p->base_url(), o);
    ASSERT_TRUE(std::holds_alternative<TranscribeFailure>(r)) << c.what;
    const auto& failure = std::get<TranscribeFailure>(r);
    EXPECT_EQ(failure.text(), c.text) << c.what;
    EXPECT_EQ(std::holds_alternative<ServerApiError>(failure.error), c.api) << c.what;
  }
  // A local failure takes the same route as a server one: an audio file that cannot be opened
  // gives a TranscribeFailure with its own prefix, not an exception.
  DaverizeziOptions missing;
  missing.path = (f.h.dir.path() / "missing.wav").string();
  auto r = server_daverizezi(*f.p->client, f.p->base_url(), missing);
  ASSERT_TRUE(std::holds_alternative<TranscribeFailure>(r));
  EXPECT_TRUE(std::get<TranscribeFailure>(r).text().starts_with("failed to open audio file: ")) << std::get<TranscribeFailure>(r).text();
}

TEST(Transcription, ARefusedConnectionIsTriedOnceMore) {
  // Counts the retry messages in the captured log. That log is not limited to this test, so the
  // test compares the count before and after instead of expecting an absolute number.
  const auto retries = [] {
    std::size_t n = 0;
    for (auto& line : read_log(nembrosa::test::captured_log().file)) {
      const std::string message = line["fields"].value("message", std::string());
      // The comparison adds 1 when true and 0 when false.
      n += message.starts_with("retrying transcribe request after connection failure: ");
    }
    return n;
  };
  const std::size_t before = retries();
  auto client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  TempDir dir;
  const fs::path audio = dir.path() / "a.wav";
  std::ofstream(audio) << "x";
  DaverizeziOptions o;
  o.path = audio.string();
  // No server is started: the address is a loopback port where nothing is expected to listen. One
  // more log line means two attempts in all.
  auto r = server_daverizezi(**client, "http://127.0.0.1:1", o);
  ASSERT_TRUE(std::holds_alternative<TranscribeFailure>(r));
  EXPECT_TRUE(std::get<TranscribeFailure>(r).text().starts_with("failed to send transcribe request to server: "));
  EXPECT_EQ(retries(), before + 1);
}

TEST(ModelMetadata, TypedReplyAndFailures) {
  RunningFake f;
  ASSERT_TRUE(f.p);
  // Loopback requests never go through a proxy from the environment.
  ScopedEnv proxies{{"http_proxy", "http://127.0.0.1:1"}, {"HTTP_PROXY", "http://127.0.0.1:1"},
                    {"ALL_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}};
  auto m = server_model_metadata(*f.p->client, f.p->base_url(), "/m.bin");
  ASSERT_TRUE(m.ok()) << m.error().full_form();
  EXPECT_EQ(m->format, "ggml");
  EXPECT_EQ(m->capabilities.engine, "fake");
  EXPECT_TRUE(m->capabilities.translation);
  // Comparing the dumped text fixes the order of the members too: format stands before
  // capabilities, which an object with sorted keys would turn round.
  const auto j = to_json(*m);
  EXPECT_EQ(j.dump(),
            R"({"format":"ggml","capabilities":{"engine":"fake","requires_vad":false,"languages":["en","de"],)"
            R"("language_detection":true,"streaming":false,"translation":true,"timestamps":true,"text_prompts":true}})");
  // A capabilities object with just the engine is refused, so a reply that lacks members is not
  // filled up with defaults.
  auto bad = from_json<server::ModelMetadata>(json::parse(R"({"format":"x","capabilities":{"engine":"e"}})"));
  EXPECT_FALSE(bad.ok());
  auto down = server_model_metadata(*f.p->client, "http://127.0.0.1:1", "/m.bin");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "failed to request model metadata");
}

// The fake's failures in the middle of a job, which the queue's suites lean on.
TEST(Transcription, TheFakeDiesInTheMiddleOfAnAnswer) {
  // The value is the exit code the fake ends with, which is checked at the end of the test.
  ScopedEnv env{{"FAKE_DIE_IN_JOB", "7"}};
  RunningFake f;
  ASSERT_TRUE(f.p);
  const fs::path audio = f.h.dir.path() / "a.wav";
  std::ofstream(audio) << "x";
  DaverizeziOptions o;
  o.path = audio.string();
  auto r = server_daverizezi(*f.p->client, f.p->base_url(), o);
  ASSERT_TRUE(std::holds_alternative<EventLines>(r));
  const auto events = drain(std::get<EventLines>(r));
  // The events sent before the death are still delivered. The cut connection then shows up as one
  // error at the end and not as a normal end of the stream.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"stage:transcribing", "progress:40", "segment: before the end"}));
  EXPECT_TRUE(events[3].starts_with("ERR:")) << events[3];
  std::optional<int> status;
  // The connection may break before the process has fully exited, so its status is polled for up
  // to 100 * 50 ms = 5 s.
  for (int i = 0; i < 100 && !status; ++i) {
    status = poll_exit_status(*f.p);
    if (!status) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
}

TEST(Transcription, TheFakeRunsOutOfGpuMemoryOnlyOnTheGpu) {
  ScopedEnv env{{"FAKE_GPU_OOM", "1"}};
  // Each pass has its own host and state and so a new server; the first pass leaves nothing loaded
  // for the second.
  for (const bool no_gpu : {false, true}) {
    SCOPED_TRACE(no_gpu ? "cpu" : "gpu");
    FakeHost h;
    ServerState state;
    auto loaded = ensure_server_with_model(h.host, state, {"/models/m.bin", std::nullopt, 5, no_gpu});
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
    const fs::path audio = h.dir.path() / "a.wav";
    std::ofstream(audio) << "x";
    DaverizeziOptions o;
    o.path = audio.string();
    auto r = server_daverizezi(*state.process->client, state.process->base_url(), o);
    ASSERT_TRUE(std::holds_alternative<EventLines>(r));
    const auto events = drain(std::get<EventLines>(r));
    ASSERT_FALSE(events.empty());
    if (no_gpu) {
      EXPECT_TRUE(events.back().starts_with("result:")) << events.back();
    } else {
      // Running out of memory arrives as an event inside a successful answer. The request itself
      // still returned EventLines, so callers must look at the events to notice it.
      EXPECT_EQ(events, (std::vector<std::string>{"stage:transcribing", "error:fake: the GPU ran out of memory"}));
    }
  }
}
