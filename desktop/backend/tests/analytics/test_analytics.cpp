// The analytics pipeline: the interface's allowlist, the opt-out rules, the
// installation id, the event records, and uploads to a loopback HTTPS ingest
// server whose certificate comes from the tests' own authority.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "analytics/allowlist.hpp"
#include "analytics/client.hpp"
#include "downloads/https_server.hpp"
#include "log_capture.hpp"

namespace nembrosa::analytics {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInstallId = "11111111-2222-4333-8444-555555555555";

// The lambda owns the map. A name that is missing gives nullopt while a name set to "" gives an
// empty string, a difference the opt-out cases depend on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// 2026-12-19 06:40:01.123 UTC.
Clock::time_point at_19th() {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 19} + 6h + 40min + 1s + 123ms;
}

// Checks the 36-character form with dashes at 8, 13, 18 and 23, the version digit 4 at index 14
// and a variant digit of 8, 9, a or b at index 19. Uppercase digits fail. The length is tested
// first, so the indexing after it stays in range.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' || s[14] != '4') return false;
  if (std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return true;
}

std::vector<std::string> logged_messages() {
  std::vector<std::string> out;
  // A log line without a message field counts as an empty string, so the result keeps one entry
  // per line.
  for (const auto& l : test::logged_json()) out.push_back(l["fields"].value("message", ""));
  return out;
}
// Counts lines whose whole message is equal, so a message with a variable tail needs a starts_with
// search over logged_messages() instead.
std::size_t count_logged(const std::string& message) {
  const auto all = logged_messages();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

// A settings store of its own and a client wired to it.
struct Rig {
  // Declared first and so destroyed last, after the store and options members.
  test::TempDir dir{"nembrosa-analytics"};
  std::shared_ptr<ConfigStore> store;
  ClientOptions options;

  explicit Rig(std::string endpoint = "https://127.0.0.1:9/ingest") {
    test::captured_log();
    store = *ConfigStore::open(dir.path() / "app_config.json", ConfigStoreOptions{std::nullopt});
    options.endpoint = std::move(endpoint);
    options.app_key = "test-key";
    options.app_commit = "abc1234";
    options.system = {"1.2.1", "linux", "12", "en-US", "2.50.6"};
    options.trust.extra_authority = test::cert("ca.pem");
    // Hands out the same store the test holds, so a setting changed through s.store after the
    // client is made still reaches that client.
    options.open_store = [s = store]() -> Result<std::shared_ptr<ConfigStore>> { return s; };
    options.env = env_of({});
    // A fixed clock makes timestamps and session ids reproducible; a test that needs time to move
    // replaces it.
    options.now = at_19th;
  }
  // Tests adjust options before calling this, since the client is created from them here.
  std::unique_ptr<AnalyticsClient> client() { return std::move(*AnalyticsClient::create(options)); }
};

TEST(Allowlist, PassesOnlyListedPropertiesOfTheirKind) {
  const std::string text16k(16'384, 'x');
  struct Case {
    const char* what;
    const char* name;
    json props;
    // Two kinds of refusal are told apart: nullopt means the event name itself is not accepted,
    // while an empty object means the event passes with none of its properties left.
    std::optional<json> out;
  };
  // The limits are tested from both sides. A token of 40 bytes passes and one of 41 is dropped, a
  // text of 16,384 bytes passes and one more byte drops it, and the number 9999999.9 passes while
  // 10000000 does not. A property that fails is left out on its own, and the valid ones beside it
  // stay.
  const Case cases[] = {
      {"all three pass", "daverizezi_started",
       {{"source", "home"}, {"file_ext", "mp3"}, {"audio_duration_seconds", 12.5}},
       json{{"source", "home"}, {"file_ext", "mp3"}, {"audio_duration_seconds", 12.5}}},
      {"enum is case-sensitive", "daverizezi_started", {{"source", "Home"}, {"file_ext", "wav"}},
       json{{"file_ext", "wav"}}},
      {"token of 40 bytes", "daverizezi_cancelled", {{"file_ext", std::string(40, 'a')}},
       json{{"file_ext", std::string(40, 'a')}}},
      {"token of 41 bytes, empty, with a dot", "daverizezi_cancelled",
       {{"file_ext", std::string(41, 'a')}, {"source", "batch"}}, json{{"source", "batch"}}},
      {"empty token", "daverizezi_cancelled", {{"file_ext", ""}}, json::object()},
      {"token with a dot", "daverizezi_failed", {{"file_ext", "tar.gz"}, {"error_code", "no_model"}},
       json{{"error_code", "no_model"}}},
      {"number just below the limit", "daverizezi_succeeded", {{"duration_seconds", 9999999.9}, {"segments_count", 0}},
       json{{"duration_seconds", 9999999.9}, {"segments_count", 0}}},
      {"number at the limit, negative, a string", "daverizezi_succeeded",
       {{"duration_seconds", 10000000}, {"segments_count", -1}}, json::object()},
      {"number as a string", "daverizezi_started", {{"audio_duration_seconds", "12"}}, json::object()},
      {"text of 16,384 bytes", "daverizezi_failed", {{"error_message", text16k}}, json{{"error_message", text16k}}},
      {"text of 16,385 bytes", "daverizezi_failed", {{"error_message", text16k + "x"}, {"error_kind", "user"}},
       json{{"error_kind", "user"}}},
      {"unknown property", "gpu_out_of_memory", {{"signal", "process_death"}, {"user", "alex"}},
       json{{"signal", "process_death"}}},
      {"props as an array", "gpu_out_of_memory", json::array({1, 2}), json::object()},
      {"props null", "daverizezi_started", nullptr, json::object()},
      {"a backend event from the page", "app_started", json::object(), std::nullopt},
      {"names are exact", "Daverizezi_started", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(filter_interface_event(c.name, c.props), c.out);
  }
}

TEST(OptOut, EnvironmentFirstThenTheStoredSetting) {
  // One store serves the whole table, so each case has to set or clear the stored value itself.
  Rig s;
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    // nullopt means the key is absent, which counts as enabled when the store opens. A present
    // value enables only as the JSON boolean true; the string "true" and the number 1 both
    // disable.
    std::optional<json> stored;
    bool store_opens;
    bool enabled;
  };
  // The two variables treat an empty value differently: NEMBROSA_NO_ANALYTICS opts out just by
  // being present, even against a stored true, while an empty DO_NOT_TRACK decides nothing. The
  // values 0, off and false, in any of the letter cases and with the spaces shown, also leave the
  // decision to the store.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt, true, true},
      {"NEMBROSA_NO_ANALYTICS empty", {{"NEMBROSA_NO_ANALYTICS", ""}}, true, true, false},
      {"DO_NOT_TRACK ' FALSE '", {{"DO_NOT_TRACK", " FALSE "}}, std::nullopt, true, true},
      {"DO_NOT_TRACK 0", {{"DO_NOT_TRACK", "0"}}, std::nullopt, true, true},
      {"DO_NOT_TRACK empty", {{"DO_NOT_TRACK", ""}}, std::nullopt, true, true},
      {"DO_NOT_TRACK Off", {{"DO_NOT_TRACK", "Off"}}, std::nullopt, true, true},
      {"DO_NOT_TRACK 1", {{"DO_NOT_TRACK", "1"}}, std::nullopt, true, false},
      {"DO_NOT_TRACK yes", {{"DO_NOT_TRACK", "yes"}}, std::nullopt, true, false},
      {"DO_NOT_TRACK true beats the store", {{"DO_NOT_TRACK", "true"}}, true, true, false},
      {"DO_NOT_TRACK 0 leaves it to the store", {{"DO_NOT_TRACK", "0"}}, false, true, false},
      {"stored false", {}, false, true, false},
      {"stored true", {}, true, true, true},
      {"stored as the string true", {}, "true", true, false},
      {"stored as 1", {}, 1, true, false},
      {"store cannot be opened", {}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored) {
      s.store->set("analytics_enabled", *c.stored);
    } else {
      // Clears what an earlier case stored; otherwise "nothing set" style cases would depend on
      // the table's order.
      s.store->remove("analytics_enabled");
    }
    // A null store stands for one that could not be opened, and analytics are then off.
    EXPECT_EQ(analytics_enabled(env_of(c.env), c.store_opens ? s.store.get() : nullptr), c.enabled);
  }
}

TEST(TrackEvent, PropertiesCommitAndInstallId) {
  Rig s;
  s.store->set("analytics_install_id", kInstallId);
  s.options.env = env_of({{"HOME", "/home/alex"}, {"USER", "alex"}});
  auto client = s.client();
  // The path inside error_message is replaced by <path>, and the text on both sides of it,
  // including the colon that follows, is kept.
  client->track("cli_spawn_failed", json{{"subcommand", "devices"},
                                         {"error_message", "failed to spawn server: /home/alex/bin/x: denied"}});
  // Properties that are not an object, here an array and a string, are treated like none at all:
  // the event is still queued, with only the commit and install id added.
  client->track("a", json::array({1}));
  client->track("b", json("text"));
  client->track("c", std::nullopt);
  // Values given by the caller win over the added install_id and app_commit, and an error_message
  // that is not a string passes through unchanged.
  client->track("d", json{{"install_id", "mine"}, {"app_commit", "0000000"}, {"error_message", 42}});
  const auto q = client->queued();
  // Asserted before the indexing below, which would otherwise run past the end of a shorter queue.
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0]["props"], (json{{"subcommand", "devices"},
                                 {"error_message", "failed to spawn server: <path>: denied"},
                                 {"app_commit", "abc1234"},
                                 {"install_id", kInstallId}}));
  for (int i : {1, 2, 3}) EXPECT_EQ(q[i]["props"], (json{{"app_commit", "abc1234"}, {"install_id", kInstallId}}));
  EXPECT_EQ(q[4]["props"], (json{{"install_id", "mine"}, {"app_commit", "0000000"}, {"error_message", 42}}));

  // Opted out: dropped before anything is queued.
  s.store->set("analytics_enabled", false);
  client->track("e", std::nullopt);
  // The setting is read again on each track, so the count stays at 5 although the client was
  // created while analytics were on.
  EXPECT_EQ(client->queued().size(), 5u);
}

TEST(TrackEvent, SessionIdFollowsTheUtcDay) {
  Rig s;
  s.store->set("analytics_install_id", kInstallId);
  // Fixes the id for a known install id, key and day; the first two events below must produce the
  // same value.
  EXPECT_EQ(session_id(kInstallId, "test-key", at_19th()), "e40a0e37c426853efbdc50ad530e9cdde21d");
  EXPECT_EQ(event_timestamp(at_19th()), "2026-12-19T06:40:01.123Z");
  // 123 ms plus 1 ms minus 123 ms leaves 1 ms, which must be padded to three digits as .001.
  EXPECT_EQ(event_timestamp(at_19th() + 1ms - 123ms), "2026-12-19T06:40:01.001Z");
  Clock::time_point now = at_19th() + 17h;  // 23:40 on the 19th
  // Captured by reference, so each addition to now below moves the client's clock.
  s.options.now = [&now] { return now; };
  auto client = s.client();
  client->track("a", std::nullopt);
  now += 19min;  // 23:59
  client->track("b", std::nullopt);
  now += 2min;  // 00:01 on the 20th
  client->track("c", std::nullopt);
  const auto q = client->queued();
  EXPECT_EQ(q[0]["sessionId"], "e40a0e37c426853efbdc50ad530e9cdde21d");
  EXPECT_EQ(q[1]["sessionId"], "e40a0e37c426853efbdc50ad530e9cdde21d");
  // Only the day has changed since the second event, two minutes earlier, and that alone gives a
  // new id.
  EXPECT_EQ(q[2]["sessionId"], "860147603902f92ce07db9d1340bb029b8b1");
  EXPECT_EQ(q[2]["timestamp"], "2026-12-20T00:01:01.123Z");
}

TEST(TrackEvent, TheQueueKeepsTheNewest1000) {
  Rig s;
  s.store->set("analytics_install_id", kInstallId);
  auto client = s.client();
  // One event more than the queue holds: n runs from 0 to 1000, so n = 0 is pushed out and 1 to
  // 1000 remain.
  for (int i = 0; i < 1001; ++i) client->track("e", json{{"n", i}});
  const auto q = client->queued();
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q.front()["props"]["n"], 1);
  EXPECT_EQ(q.back()["props"]["n"], 1000);
}

TEST(InstallId, MadeOnceSavedAndReused) {
  struct Case {
    const char* what;
    std::optional<json> stored;
  };
  // All three states count as having no id, so each must lead to a freshly made one.
  for (const Case& c : {Case{"absent", std::nullopt}, Case{"empty", json("")}, Case{"not a string", json(7)}}) {
    SCOPED_TRACE(c.what);
    // A new Rig per case keeps the id saved by one case from being found by the next.
    Rig s;
    if (c.stored) s.store->set("analytics_install_id", *c.stored);
    auto client = s.client();
    client->track("a", std::nullopt);
    const std::string id = client->queued()[0]["props"]["install_id"];
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    // Saved at once, and the same for the rest of the process.
    EXPECT_EQ(json::parse(test::read_file(s.store->path()))["analytics_install_id"], id);
    client->track("b", std::nullopt);
    EXPECT_EQ(client->queued()[1]["props"]["install_id"], id);
    // A new process of the same installation reads it.
    Rig again;
    // The second Rig has its own folder, so the id is copied over to play the part of the saved
    // file.
    again.store->set("analytics_install_id", id);
    EXPECT_EQ(again.client()->install_id(), id);
  }
  // A stored id is used as it is.
  Rig s;
  // The shape of a stored id is not checked; only an absent, empty or non-string value is
  // replaced.
  s.store->set("analytics_install_id", "not-a-uuid");
  EXPECT_EQ(s.client()->install_id(), "not-a-uuid");
}

TEST(InstallId, FallsBackWhenItCannotBeSaved) {
  Rig s;
  // The store was opened with the Rig, before the folder below takes the file's path, so only
  // saving fails and not opening.
  auto client = s.client();
  // A folder in the file's place makes every save fail.
  std::filesystem::create_directories(s.store->path() / "blocker");
  client->track("a", std::nullopt);
  client->track("b", std::nullopt);
  const auto q = client->queued();
  const std::string id = q[0]["props"]["install_id"];
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(q[1]["props"]["install_id"], id);  // one fallback per process
  // A failed save must not leave the id behind in the store either, or it would look as if it had
  // been persisted.
  EXPECT_FALSE(s.store->has("analytics_install_id"));
  const auto msgs = logged_messages();
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [](const std::string& m) {
    return m.starts_with("analytics install id could not be persisted: ");
  }));

  // Command-line mode reads a stored id but never saves one.
  Rig cli;
  // Set before the client is made. The id is then still generated, but neither the store nor the
  // disk may show a trace of it.
  cli.options.save_install_id = false;
  auto cli_client = cli.client();
  const std::string fallback = cli_client->install_id();
  EXPECT_TRUE(is_uuid_v4(fallback));
  EXPECT_FALSE(cli.store->has("analytics_install_id"));
  EXPECT_FALSE(std::filesystem::exists(cli.store->path()));
  cli.store->set("analytics_install_id", kInstallId);
  // The same client has already handed out its fallback, yet a stored id takes precedence as soon
  // as there is one.
  EXPECT_EQ(cli_client->install_id(), kInstallId);

  // No store at all: the event is dropped.
  Rig none;
  // Without a store there is neither a setting nor an id to read, so track has to drop the event
  // rather than queue it without one.
  none.options.open_store = []() -> Result<std::shared_ptr<ConfigStore>> { return Error("no data folder"); };
  auto dropped = none.client();
  dropped->track("a", std::nullopt);
  EXPECT_TRUE(dropped->queued().empty());
}

// The ingest server: records each request and answers with the next status of its script.
struct Ingest {
  test::HttpsServer server;
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::vector<std::map<std::string, std::string>> headers;
  std::vector<int> script;  // statuses, one per request; 204 once it runs out
  std::chrono::milliseconds delay{0};

  Ingest() {
    server.routes().Post("/ingest", [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds wait;
      int status = 204;
      {
        // Covers the recording and the script, which the server's thread and the test both use.
        // The scope ends before the sleep so that a delayed answer does not block batches() or a
        // test that changes the delay.
        std::lock_guard lock(mutex);
        bodies.push_back(req.body);
        headers.push_back({{"App-Key", req.get_header_value("App-Key")},
                           {"Content-Type", req.get_header_value("Content-Type")}});
        if (!script.empty()) {
          // Statuses are used up in order of arrival, so the first request gets the first entry.
          status = script.front();
          script.erase(script.begin());
        }
        wait = delay;
      }
      std::this_thread::sleep_for(wait);
      res.status = status;
    });
    // Started after the route is registered, so no request can arrive before its handler exists.
    server.start();
  }
  std::string url() const { return server.url("/ingest"); }
  // The "n" property of each event of each request.
  std::vector<std::vector<int>> batches() {
    std::lock_guard lock(mutex);
    std::vector<std::vector<int>> out;
    for (const auto& b : bodies) {
      std::vector<int> ns;
      // Needs an integer n in the props of every event, so this helper suits only tests that track
      // with one.
      for (const auto& e : json::parse(b)) ns.push_back(e["props"]["n"]);
      out.push_back(ns);
    }
    return out;
  }
};

// The end is excluded: range(0, 25) gives 0 to 24, the content of one full batch.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The counterpart of Ingest::batches() for events still waiting in the client, with the same need
// for an n in each.
std::vector<int> queued_ns(const AnalyticsClient& c) {
  std::vector<int> v;
  for (const auto& e : c.queued()) v.push_back(e["props"]["n"]);
  return v;
}

TEST(Upload, OneBatchMatchesTheGoldenBody) {
  Ingest ingest;
  Rig s(ingest.url());
  s.store->set("analytics_install_id", kInstallId);
  auto client = s.client();
  client->track("app_started", std::nullopt);
  client->flush(5s);
  // The flush has returned by now, so the recorded requests are read without the lock.
  ASSERT_EQ(ingest.bodies.size(), 1u);
  // Compared as text, not as parsed JSON, so the key order counts too: nlohmann::json writes
  // object keys sorted, which puts eventName first and timestamp last.
  EXPECT_EQ(ingest.bodies[0],
            R"([{"eventName":"app_started","props":{"app_commit":"abc1234","install_id":")"
            R"(11111111-2222-4333-8444-555555555555"},"sessionId":"e40a0e37c426853efbdc50ad530e9cdde21d",)"
            R"("systemProps":{"appVersion":"1.2.1","engineName":"WebKitGTK","engineVersion":"2.50.6",)"
            R"("isDebug":false,"locale":"en-US","osName":"linux","osVersion":"12",)"
            R"("sdkVersion":"nembrosa-transcribe@1.0.0"},"timestamp":"2026-12-19T06:40:01.123Z"}])");
  EXPECT_EQ(ingest.headers[0], (std::map<std::string, std::string>{{"App-Key", "test-key"},
                                                                   {"Content-Type", "application/json"}}));
  EXPECT_TRUE(client->queued().empty());
  // An empty queue sends nothing.
  client->flush(5s);
  // Still the one request from before.
  EXPECT_EQ(ingest.bodies.size(), 1u);
}

TEST(Upload, BatchesOf25InQueueOrder) {
  Ingest ingest;
  Rig s(ingest.url());
  s.store->set("analytics_install_id", kInstallId);
  auto client = s.client();
  // 60 events make two full batches of 25 and a last one of 10, which is sent without waiting to
  // fill up.
  for (int i = 0; i < 60; ++i) client->track("e", json{{"n", i}});
  client->flush(10s);
  EXPECT_EQ(ingest.batches(), (std::vector<std::vector<int>>{range(0, 25), range(25, 50), range(50, 60)}));
  EXPECT_TRUE(client->queued().empty());
}

TEST(Upload, StatusDecidesWhatIsKept) {
  Ingest ingest;
  Rig s(ingest.url());
  s.store->set("analytics_install_id", kInstallId);
  auto client = s.client();
  // Five batches, answered 204, 400, 429, 401 and 503.
  ingest.script = {204, 400, 429, 401, 503};
  for (int i = 0; i < 125; ++i) client->track("e", json{{"n", i}});
  client->flush(10s);
  // The batches hold 0-24, 25-49, 50-74, 75-99 and 100-124. The 204 removes the first as
  // delivered, 400 and 401 discard the second and fourth, and 429 and 503 keep the third and fifth
  // for another try. A failed batch does not stop the ones after it.
  std::vector<int> kept = range(50, 75);
  for (int i : range(100, 125)) kept.push_back(i);
  EXPECT_EQ(queued_ns(*client), kept);
  EXPECT_EQ(count_logged("analytics batch rejected: 400 Bad Request"), 1u);
  EXPECT_EQ(count_logged("analytics batch rejected: 401 Unauthorized"), 1u);
  EXPECT_GE(count_logged("analytics batch failed: 429 Too Many Requests"), 1u);
  EXPECT_GE(count_logged("analytics batch failed: 503 Service Unavailable"), 1u);

  // The next flush sends the kept ones first, then the newer ones.
  client->track("e", json{{"n", 999}});
  client->flush(10s);
  const auto b = ingest.batches();
  // Five requests from the first flush and three from the second, so the kept batches were not
  // retried within the first. The script has run out by then, and each of the three gets 204.
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(b[5], range(50, 75));
  std::vector<int> second = range(100, 125);
  EXPECT_EQ(b[6], second);
  EXPECT_EQ(b[7], (std::vector<int>{999}));
  EXPECT_TRUE(client->queued().empty());
}

TEST(Upload, AnUnreachableEndpointKeepsEverythingInOrder) {
  // Nothing listens on the discard port of loopback.
  Rig s("https://127.0.0.1:9/ingest");
  s.store->set("analytics_install_id", kInstallId);
  auto client = s.client();
  for (int i = 0; i < 30; ++i) client->track("e", json{{"n", i}});
  client->flush(5s);
  // 30 events are more than one batch, so this also shows that events beyond the first 25 keep
  // their place when sending fails.
  EXPECT_EQ(queued_ns(*client), range(0, 30));
  const auto msgs = logged_messages();
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(),
                          [](const std::string& m) { return m.starts_with("analytics batch not sent: "); }));
}

TEST(Upload, TheDeadlineEndsAWaitingFlush) {
  Ingest ingest;
  // Ten times the flush limit below, so the answer cannot arrive in time.
  ingest.delay = 3s;
  Rig s(ingest.url());
  s.store->set("analytics_install_id", kInstallId);
  auto client = s.client();
  for (int i = 0; i < 30; ++i) client->track("e", json{{"n", i}});
  const auto started = std::chrono::steady_clock::now();
  client->flush(300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  // The upper bound lies well under the server's 3 s, which shows that flush did not wait for the
  // answer; the lower bound shows that it did use its whole limit.
  EXPECT_LT(took, 1s);
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(count_logged("analytics flush timed out after 300ms"), 1u);
  // What was taken is lost; only later events wait.
  EXPECT_TRUE(client->queued().empty());
  {
    // The server's thread may be reading delay, so it is changed under the same lock.
    std::lock_guard lock(ingest.mutex);
    ingest.delay = 0ms;
  }
}

TEST(Upload, OptedOutFlushEmptiesTheQueueAndSendsNothing) {
  Ingest ingest;
  Rig s(ingest.url());
  s.store->set("analytics_install_id", kInstallId);
  auto client = s.client();
  // Queued while analytics are still on, so the flush below meets an event that was accepted
  // before the opt-out.
  client->track("e", json{{"n", 1}});
  s.store->set("analytics_enabled", false);
  client->flush(5s);
  EXPECT_TRUE(client->queued().empty());
  // The event was discarded, not delivered: no request reached the server.
  EXPECT_TRUE(ingest.bodies.empty());
}

TEST(Upload, FormatsAndReasons) {
  EXPECT_EQ(format_limit(2s), "2s");
  // A limit that is not a whole number of seconds keeps its fraction, and one below a second is
  // written in milliseconds.
  EXPECT_EQ(format_limit(2200ms), "2.2s");
  EXPECT_EQ(format_limit(250ms), "250ms");
  EXPECT_EQ(status_text(400), "400 Bad Request");
  // A code without a known reason phrase gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace nembrosa::analytics
