// Downloading into the models folder against a loopback HTTPS server: the
// events and progress, leftovers, verification, cancels and publishing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "downloads/download.hpp"
#include "https_server.hpp"
#include "log_capture.hpp"

namespace nembrosa {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::read_file;
using test::write_file;

// What the download told the windows, the taskbar and its listeners.
struct Recorder {
  // Guards events, progress, listeners and next_id, because one Recorder can serve several
  // downloads on their own threads. The tests read those fields directly once the download has
  // returned or its thread is joined.
  std::mutex m;
  // Read without the lock by main_window_exists, so a test sets it before the download starts and
  // leaves it alone afterwards.
  bool main_exists = true;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // A number is a percentage from 0 to 100; nullopt is a request to clear the bar.
  std::vector<std::optional<double>> progress;
  // Keyed by the id that listen_abort handed out. An empty map after a download shows that its
  // registration was taken back.
  std::map<std::uint64_t, std::function<void()>> listeners;
  std::uint64_t next_id = 1;
  // Runs when the download starts listening: after its checks, before its request.
  std::function<void()> on_listen;

  // The callbacks capture this, so the Recorder has to outlive every download that uses the
  // result. Each call builds a separate DownloadEnv over the same record, which is how two
  // downloads can share one set of listeners.
  DownloadEnv env() {
    DownloadEnv e;
    e.main_window_exists = [this] { return main_exists; };
    e.emit = [this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(m);
      events.emplace_back(std::string(name), payload);
    };
    // Without a main window this returns an error and records nothing, so a test sees the failure
    // through the log and not through progress.
    e.set_progress = [this](std::optional<double> v) -> Status {
      std::lock_guard lock(m);
      if (!main_exists) return Error("get window");
      progress.push_back(v);
      return {};
    };
    e.listen_abort = [this](std::function<void()> f) {
      // The hook runs before the lock is taken and before the listener is stored, so whatever it
      // plants on disk is there before the download goes on to its request.
      if (on_listen) on_listen();
      std::lock_guard lock(m);
      listeners[next_id] = std::move(f);
      // Returns the id just used as the key: the first call stores under 1, returns 1 and leaves 2
      // for the next. The increment is under the lock, so two downloads cannot get the same id.
      return next_id++;
    };
    e.unlisten = [this](std::uint64_t id) {
      std::lock_guard lock(m);
      listeners.erase(id);
    };
    // The server's certificate comes from the same cert_dir(), so the client is given the
    // authority from there on top of what it already accepts.
    e.trust.extra_authority = test::cert("ca.pem");
    return e;
  }
  // One "abort_download": every listener hears it.
  void abort() {
    // The listeners are copied under the lock and called after it is released. A listener calls
    // back into set_progress, which takes m again, and std::mutex is not recursive, so calling it
    // under the lock would deadlock.
    std::vector<std::function<void()>> all;
    {
      std::lock_guard lock(m);
      for (auto& [id, f] : listeners) all.push_back(f);
    }
    for (auto& f : all) f();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (auto& [n, p] : events) out.push_back(n);
    return out;
  }
};

// Collects the messages of the download's own log target, in log order, by level and prefix.
// Captured lines pile up across the cases of a test, so callers note the count beforehand and
// compare against it.
std::vector<std::string> logged(std::string_view level, std::string_view starts_with) {
  std::vector<std::string> out;
  for (const auto& l : test::logged_json()) {
    // A line without a message field counts as an empty message instead of throwing.
    const std::string msg = l["fields"].value("message", "");
    if (l["level"] == level && l["target"] == kDownloadTarget && msg.starts_with(starts_with)) out.push_back(msg);
  }
  return out;
}

struct Models {
  test::TempDir dir{"nembrosa-models"};
  // Only joins the name to the folder; nothing is created, so the tests can also use it for files
  // that must not exist.
  fs::path path(const std::string& name) const { return dir.path() / name; }
};

// Serves `body` at /m.bin with its length, at /nolength.bin without one, and
// at /extra.bin stating fewer bytes than the chunked body carries.
void serve(HttpsServer& s, const std::string& body) {
  // The handlers hold their own copy of the body, since they run on server threads long after
  // serve() has returned and a caller may have passed a temporary.
  s.routes().Get("/m.bin", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  // Sends pieces of at most 65536 bytes, so a body of 300,000 takes four full pieces and one of
  // 37,856. The call at the end of the body has to report done(), which closes the chunked stream
  // properly; without it the client would not see a complete response.
  auto chunked = [body](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= body.size()) {
      sink.done();
      return true;
    }
    return sink.write(body.data() + offset, std::min<std::size_t>(65536, body.size() - offset));
  };
  s.routes().Get("/nolength.bin", [chunked](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", chunked);
  });
  s.routes().Get("/extra.bin", [chunked, n = body.size()](const httplib::Request&, httplib::Response& res) {
    // Half the real size: a body of 400,000 bytes is announced as 200,000, the figure the "more
    // bytes than stated" case expects in its error.
    res.set_header("Content-Length", std::to_string(n / 2));
    res.set_chunked_content_provider("application/octet-stream", chunked);
  });
  s.start();
}

// Follows one successful download from start to end and checks the file, the order of the events,
// the spacing of the progress reports and the taskbar values against each other.
TEST(Download, EventsProgressAndTheFileInPlace) {
  test::captured_log();
  const std::string body = test::model_bytes(9 * 1024 * 1024 + 17);
  HttpsServer s;
  serve(s, body);
  Models models;
  Recorder rec;
  auto r = download_to_file(rec.env(), s.url("/m.bin"), models.path("a.bin"), {}, true);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  // The value tells whether the download was cancelled, so false here means it ran to completion.
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_file(models.path("a.bin")), body);
  EXPECT_FALSE(fs::exists(models.path("a.bin.part")));
  EXPECT_TRUE(rec.listeners.empty()) << "the listener is removed at the end";

  ASSERT_GE(rec.events.size(), 3u);
  EXPECT_EQ(rec.events.front().first, "download_started");
  // The total is 0 in this event even though the response states a length; the real total comes
  // with the progress events.
  EXPECT_EQ(rec.events.front().second, (nlohmann::json{{"filename", "a.bin"}, {"total", 0}}));
  EXPECT_EQ(rec.events.back().first, "download_finished");
  EXPECT_EQ(rec.events.back().second, (nlohmann::json{{"filename", "a.bin"}, {"outcome", "completed"}}));
  // At most one report per 2 MiB: 9 MiB make four, each more than 2 MiB after the last.
  std::vector<std::uint64_t> reported;
  // Skips the first and last events, which are the start and the finish. What lies between must
  // all be progress, with a payload of bytes received followed by the total.
  for (std::size_t i = 1; i + 1 < rec.events.size(); ++i) {
    ASSERT_EQ(rec.events[i].first, "download_progress");
    EXPECT_EQ(rec.events[i].second[1], body.size());
    reported.push_back(rec.events[i].second[0]);
  }
  // Chunks arrive in pieces of up to 1 MiB, so the reports can fall later.
  ASSERT_GE(reported.size(), 3u);
  // A fourth report lies past 8 MiB and a fifth would have to lie past 10 MiB, more than the body
  // has. If each one falls a full 1 MiB late, they come near 3, 6 and 9 MiB, which leaves three.
  ASSERT_LE(reported.size(), 4u);
  // Starting from 0 holds the first report to the same distance as the others: it too must lie
  // past 2 MiB.
  std::uint64_t last = 0;
  for (auto v : reported) {
    EXPECT_GT(v, last + 2 * 1024 * 1024);
    last = v;
  }
  // The taskbar follows the same reports and is cleared at the end.
  ASSERT_EQ(rec.progress.size(), reported.size() + 1);
  EXPECT_DOUBLE_EQ(*rec.progress[0], static_cast<double>(reported[0]) / static_cast<double>(body.size()) * 100.0);
  EXPECT_EQ(rec.progress.back(), std::nullopt);
  EXPECT_FALSE(logged("TRACE", "percentage: ").empty());
}

TEST(Download, WithoutALengthVerificationDecides) {
  test::captured_log();
  // Larger than the 2 MiB report step, so a missing progress event is due to the missing length
  // and not to a small body.
  const std::string body = test::model_bytes(3 * 1024 * 1024);
  HttpsServer s;
  serve(s, body);
  Models models;
  struct Case {
    const char* what;
    // The expected size comes first and the expected SHA-256 second; either can be left out.
    DownloadIntegrity integrity;
    std::string error;  // empty: completed
  };
  const Case cases[] = {
      {"nothing expected", {}, ""},
      {"the right digest", {std::nullopt, test::sha256_hex(body)}, ""},
      {"a wrong digest", {std::nullopt, std::string(64, 'a')},
       "Corrupt download: expected sha256 " + std::string(64, 'a') + ", got " + test::sha256_hex(body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is shared by the three cases, so each one checks that exactly one warning was added
    // to those already there.
    const auto before = logged("WARN", "no Content-Length for ").size();
    Recorder rec;
    auto r = download_to_file(rec.env(), s.url("/nolength.bin"), models.path("n.bin"), c.integrity, true);
    EXPECT_EQ(logged("WARN", "no Content-Length for ").size(), before + 1);
    EXPECT_EQ(logged("WARN", "no Content-Length for ").back(),
              "no Content-Length for " + s.url("/nolength.bin") + ", falling back to content verification");
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"download_started", "download_finished"}))
        << "no progress without a length";
    // No percentage can be worked out without a total, so the single entry is the clear at the
    // end.
    EXPECT_EQ(rec.progress, (std::vector<std::optional<double>>{std::nullopt}));
    EXPECT_FALSE(fs::exists(models.path("n.bin.part")));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().chain_text();
      EXPECT_EQ(read_file(models.path("n.bin")), body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().short_form(), c.error);
      EXPECT_EQ(rec.events.back().second["outcome"], "failed");
    }
    // The next case must start without a target. After the failed case there is no file, which
    // fs::remove reports by returning false, not by throwing.
    fs::remove(models.path("n.bin"));
  }
}

// Puts a known model in place, lets each kind of failure happen, and checks that the old bytes are
// still there with no partial file or backup beside them.
TEST(Download, AFailedCheckKeepsThePreviousModel) {
  const std::string body = test::model_bytes(400'000);
  HttpsServer s;
  serve(s, body);
  // The page is 300,015 bytes, above the minimum size for a model, so the size test passes and the
  // first four bytes decide. They are "<!DO", the 3c 21 44 4f of the expected message.
  s.routes().Get("/page.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!DOCTYPE html>" + std::string(300'000, ' '), "text/html");
  });
  // Starts with the right magic, so the size alone makes it fail.
  s.routes().Get("/small.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(test::model_bytes(1000), "application/octet-stream");
  });
  Models models;
  const fs::path target = models.path("keep.bin");
  // Filled with 'p' where the served body has another filler, so comparing the bytes shows which
  // of the two files is in place.
  const std::string previous = test::model_bytes(300'000, 'p');
  struct Case {
    const char* what;
    std::string path;
    DownloadIntegrity integrity;
    // Compared as a prefix, because some messages end in a byte count that the case leaves open.
    std::string error;
  };
  const Case cases[] = {
      {"wrong size", "/m.bin", {12345, std::nullopt}, "Incomplete download: expected 12345 bytes, the file holds "},
      {"wrong digest", "/m.bin", {std::nullopt, std::string(64, '0')},
       "Corrupt download: expected sha256 " + std::string(64, '0') + ", got " + test::sha256_hex(body)},
      {"not a model", "/page.bin", {}, "The model file " + models.path("keep.bin.part").string() +
                                           " does not start with the GGML or GGUF magic ([3c, 21, 44, 4f]), so it is "
                                           "corrupt or not a model"},
      {"too small", "/small.bin", {}, "The model file " + models.path("keep.bin.part").string() +
                                          " is only 1000 bytes, so it is incomplete or corrupt"},
      {"more bytes than stated", "/extra.bin", {}, "Incomplete download: expected 200000 bytes, received "},
      {"missing", "/nothing.bin", {}, "HTTP status 404 for url (" + s.url("/nothing.bin") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(target, previous);
    Recorder rec;
    auto r = download_to_file(rec.env(), s.url(c.path), target, c.integrity, false);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().short_form().starts_with(c.error)) << r.error().chain_text();
    EXPECT_EQ(read_file(target), previous);
    EXPECT_FALSE(fs::exists(models.path("keep.bin.part")));
    EXPECT_FALSE(fs::exists(models.path("keep.bin.backup")));
    EXPECT_EQ(rec.events.back().second, (nlohmann::json{{"filename", "keep.bin"}, {"outcome", "failed"}}));
    EXPECT_TRUE(rec.progress.empty()) << "no taskbar when the caller shows none";
  }
  // A stated length larger than the body: the count says how far it got.
  {
    HttpsServer cut;
    cut.routes().Get("/cut.bin", [](const httplib::Request&, httplib::Response& res) {
      // The head promises 500,000 bytes but the provider gives up after 100,000, so the client
      // loses the connection with 400,000 still owed. This fails in the transfer itself, before
      // any check of the finished file.
      res.set_content_provider(500'000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // the connection drops
                                 std::string part = test::model_bytes(100'000);
                                 return sink.write(part.data(), part.size());
                               });
    });
    cut.start();
    Recorder rec;
    auto r = download_to_file(rec.env(), cut.url("/cut.bin"), target, {}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().chain_text().find("Error while downloading file"), std::string::npos)
        << r.error().chain_text();
    EXPECT_EQ(read_file(target), previous);
  }
}

// Starts each case with a partial file already on disk. A leftover that matches an expected size
// or digest is published without touching the network; any other is discarded with a logged reason
// and fetched again.
TEST(Download, LeftoverPartialFiles) {
  test::captured_log();
  const std::string body = test::model_bytes(300'000);
  HttpsServer s;
  serve(s, body);
  Models models;
  const fs::path target = models.path("l.bin");
  const fs::path part = models.path("l.bin.part");
  // It has the magic and enough bytes to pass as a model, but differs from the served body in size
  // and filler. Only the integrity values separate the cases, and the published bytes show which
  // file won.
  const std::string leftover = test::model_bytes(280'000, 'L');
  struct Case {
    const char* what;
    DownloadIntegrity integrity;
    bool published;
    std::string reason;  // of the discard
  };
  // In the last case 300,000 rejects the leftover of 280,000 and then accepts the fetched body, so
  // the download still succeeds.
  const Case cases[] = {
      {"its size is the expected one", {280'000, std::nullopt}, true, ""},
      {"its digest is the expected one", {std::nullopt, test::sha256_hex(leftover)}, true, ""},
      {"nothing to check it against", {}, false, "no expected size or SHA-256 to check it against"},
      {"another size", {300'000, std::nullopt}, false, "Incomplete download: expected 300000 bytes, the file holds 280000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    write_file(part, leftover);
    const int requests = s.requests();
    const auto discards = logged("WARN", "discarding the leftover download of ").size();
    Recorder rec;
    auto r = download_to_file(rec.env(), s.url("/m.bin"), target, c.integrity, true);
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_FALSE(fs::exists(part));
    if (c.published) {
      EXPECT_EQ(read_file(target), leftover);
      EXPECT_EQ(s.requests(), requests) << "no request";
      // Publishing a leftover sends the start event alone; a listener that waits for
      // download_finished gets none on this path.
      EXPECT_EQ(rec.names(), std::vector<std::string>{"download_started"}) << "no download_finished";
      EXPECT_EQ(logged("INFO", "publishing the leftover download of ").back(),
                "publishing the leftover download of " + target.string());
    } else {
      EXPECT_EQ(read_file(target), body);
      EXPECT_EQ(s.requests(), requests + 1);
      ASSERT_EQ(logged("WARN", "discarding the leftover download of ").size(), discards + 1);
      EXPECT_EQ(logged("WARN", "discarding the leftover download of ").back(),
                "discarding the leftover download of " + target.string() + ": " + c.reason);
    }
  }
  // A link planted as the partial file is removed, never followed.
  const fs::path elsewhere = models.path("elsewhere.bin");
  // The link's target holds exactly the 280,000 bytes expected below, so following the link would
  // make it look like a matching leftover. Removing it leads to a fetch of 300,000 bytes, which
  // then fails on size.
  write_file(elsewhere, leftover);
  fs::remove(target);
  fs::create_symlink(elsewhere, part);
  Recorder rec;
  auto r = download_to_file(rec.env(), s.url("/m.bin"), target, {280'000, std::nullopt}, false);
  EXPECT_FALSE(r.ok()) << "the fetched file has another size";
  // symlink_status looks at the link itself. fs::exists(part) alone would follow it, and would
  // report a dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
  EXPECT_EQ(read_file(elsewhere), leftover);
}

// Covers the gap between the leftover check and the creation of the partial file: a link that
// appears in between must make the creation fail, not redirect the write.
TEST(Download, ALinkPlantedAfterTheChecksIsNotWrittenThrough) {
  HttpsServer s;
  serve(s, test::model_bytes(300'000));
  Models models;
  const fs::path victim = models.path("victim");
  write_file(victim, "untouched");
  Recorder rec;
  // The hook runs after the leftover check has found nothing, so the link is first met when the
  // file is created.
  rec.on_listen = [&] { fs::create_symlink(victim, models.path("t.bin.part")); };
  auto r = download_to_file(rec.env(), s.url("/m.bin"), models.path("t.bin"), {}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().chain_text().starts_with("Failed to create file " + models.path("t.bin.part").string() + ": "))
      << r.error().chain_text();
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_FALSE(fs::exists(models.path("t.bin")));
}

// A hard link cannot be told from an ordinary file by its type, and writing to it would change the
// bytes under its other name. Here the download succeeds, but into a new file, whether the link
// appeared early or late.
TEST(Download, AHardLinkAtThePartialNameIsNeverWrittenThrough) {
  const std::string body = test::model_bytes(300'000);
  HttpsServer s;
  serve(s, body);
  Models models;
  test::TempDir elsewhere{"nembrosa-elsewhere"};
  const fs::path outside = elsewhere.path() / "notes";
  const fs::path target = models.path("h.bin");
  const fs::path part = models.path("h.bin.part");
  struct Case {
    const char* what;
    bool planted_after_checks;
    std::string outside_bytes;
    DownloadIntegrity integrity;
  };
  const Case cases[] = {
      {"planted after the checks", true, "the user's own notes", {}},
      // It would pass every check, but its other name is not ours.
      {"found as a leftover that matches", false, body, {body.size(), test::sha256_hex(body)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the model published by the previous case, so the bytes read below come from this one.
    fs::remove(target);
    write_file(outside, c.outside_bytes);
    Recorder rec;
    if (c.planted_after_checks) {
      rec.on_listen = [&] { fs::create_hard_link(outside, part); };
    } else {
      fs::create_hard_link(outside, part);
    }
    const int requests = s.requests();
    auto r = download_to_file(rec.env(), s.url("/m.bin"), target, c.integrity, false);
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_FALSE(*r);
    // In the second case size and digest both match, and without the second name the file would be
    // published with no request at all. The extra request shows that it was refused as a leftover.
    EXPECT_EQ(s.requests(), requests + 1) << "downloaded afresh";
    // Compared whole, not printed: the bodies are large.
    EXPECT_TRUE(read_file(outside) == c.outside_bytes) << "the other name's bytes changed";
    EXPECT_TRUE(read_file(target) == body) << "the model is not the downloaded file";
    EXPECT_FALSE(fs::exists(part));
    // In the second case both files hold the same bytes, so comparing contents cannot show whether
    // they are one file. A link count of 1 on each proves that they are separate.
    EXPECT_EQ(fs::hard_link_count(target), 1u);
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
  }
}

TEST(Download, AStalledTransferFailsAfterTheLimitAndKeepsNothing) {
  using namespace std::chrono_literals;
  using Shape = test::QuietServer::Shape;
  // Appears in the expected error as "0.5 s", so changing it means changing that text too.
  constexpr auto kLimit = 500ms;
  // A byte every tenth of the limit, for three limits in all.
  test::QuietServer s(test::model_bytes(300'000), kLimit / 10, 30);
  Models models;
  const fs::path target = models.path("s.bin");
  const std::string previous = test::model_bytes(300'000, 'p');
  write_file(target, previous);
  // The three stalls hit different stages: before TLS is up, before the response head, and after
  // half of the promised body has arrived.
  const std::pair<const char*, Shape> shapes[] = {
      {"TLS never finishes", Shape::Handshake}, {"no head", Shape::Head}, {"the body stops", Shape::Body}};
  for (const auto& [what, shape] : shapes) {
    SCOPED_TRACE(what);
    Recorder rec;
    // env() builds a new object on each call, so the limit has to be set on the copy that is
    // passed to the download.
    DownloadEnv env = rec.env();
    env.client_options.stall_limit = kLimit;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = download_to_file(env, s.url(shape), target, {}, true);
    // Only a lower bound: the download must not give up early, while a slow machine may take
    // longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kLimit);
    ASSERT_FALSE(r.ok());
    // The start of the chain depends on the stage that stalled, so only the common ending is
    // compared.
    EXPECT_TRUE(r.error().chain_text().ends_with("no byte moved for 0.5 s on url (" + s.url(shape) +
                                                 "): The download stalled"))
        << r.error().chain_text();
    EXPECT_TRUE(read_file(target) == previous) << "the previous model was replaced";
    EXPECT_FALSE(fs::exists(models.path("s.bin.part")));
    EXPECT_EQ(rec.events.back().second, (nlohmann::json{{"filename", "s.bin"}, {"outcome", "failed"}}));
    EXPECT_EQ(rec.progress.back(), std::nullopt) << "the taskbar is cleared";
  }
  // Slow but moving: it takes longer than the limit and is never cut.
  Recorder rec;
  DownloadEnv env = rec.env();
  env.client_options.stall_limit = kLimit;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = download_to_file(env, s.trickle_url(), target, {}, false);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  // Thirty gaps of 50 ms take at least 1.5 s, so two limits, 1 s, leave a margin. A limit on the
  // whole transfer instead of on silence would have cut it at 0.5 s.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 2 * kLimit);
  EXPECT_TRUE(read_file(target) == s.trickle_body()) << "the model is not the trickled file";
}

// Holds two downloads in the middle of a transfer with a server that sends nothing more, then
// checks that a single abort ends both at once and removes their files.
TEST(Download, OneAbortCancelsEveryDownloadEvenWhileTheServerIsSilent) {
  // The mutex, the condition and the flag are declared before the server because its handlers use
  // them by reference. Destruction runs in reverse, so the server has stopped before they go.
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  HttpsServer s;
  s.routes().Get(R"(/slow/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(4'000'000, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 std::unique_lock lock(m);
                                 // The predicate also covers a handler that starts waiting after
                                 // the notify, and the 30 s bound ends the wait if the test never
                                 // sets the flag.
                                 cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
                                 return false;
                               }
                               // 300,000 of the 4,000,000 bytes stated, so neither download can
                               // finish by itself.
                               std::string part = test::model_bytes(300'000);
                               return sink.write(part.data(), part.size());
                             });
  });
  s.start();
  Models models;
  Recorder rec;
  std::optional<Result<bool>> a, b;
  // Each thread writes its own optional, which is read only after the join. The shared rec
  // registers both listeners, so one abort() reaches both.
  std::thread ta([&] { a = download_to_file(rec.env(), s.url("/slow/a"), models.path("a.bin"), {}, true); });
  std::thread tb([&] { b = download_to_file(rec.env(), s.url("/slow/b"), models.path("b.bin"), {}, true); });
  // Both are waiting for more data once both partial files hold the first bytes.
  auto has_data = [&](const char* f) {
    // The error_code form turns a partial file that does not exist yet into "no data" instead of
    // an exception.
    std::error_code ec;
    const auto n = fs::file_size(models.path(f), ec);
    return !ec && n > 0;
  };
  // Polls for at most 400 times 25 ms, 10 s in all. If the data never comes, the check after the
  // loop reports it and the test still goes on to join its threads.
  for (int i = 0; i < 400 && !(has_data("a.bin.part") && has_data("b.bin.part")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(has_data("a.bin.part") && has_data("b.bin.part"));
  const auto t0 = std::chrono::steady_clock::now();
  rec.abort();
  ta.join();
  tb.join();
  // The handlers would stay silent for up to 30 s, so finishing within half a second shows that
  // the abort does not wait for another byte.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  {
    std::lock_guard lock(m);
    // Lets the handlers return before the server is destroyed, since stopping it waits for them.
    released = true;
  }
  cv.notify_all();
  for (auto* r : {&a, &b}) {
    ASSERT_TRUE(*r && (*r)->ok()) << (*r ? (*r)->error().chain_text() : "no result");
    // r points to an optional holding a Result, so the three stars go through the pointer, the
    // optional and the Result to the bool, which is true for a cancelled download.
    EXPECT_TRUE(***r) << "cancelled";
  }
  for (const char* f : {"a.bin", "a.bin.part", "b.bin", "b.bin.part"}) EXPECT_FALSE(fs::exists(models.path(f))) << f;
  int cancelled = 0;
  for (auto& [n, p] : rec.events) cancelled += n == "download_finished" && p["outcome"] == "cancelled";
  EXPECT_EQ(cancelled, 2);
  EXPECT_TRUE(rec.listeners.empty());
  // The listener cleared the bar, and each download once more at its end.
  EXPECT_GE(std::count(rec.progress.begin(), rec.progress.end(), std::nullopt), 4);
}

// A missing window must not cost the user the download: the file arrives, no event is sent, and
// the failed taskbar updates turn up as errors in the log.
TEST(Download, WithoutAMainWindowNothingIsSentAndTheProgressFailureIsOnlyLogged) {
  test::captured_log();
  const std::string body = test::model_bytes(5 * 1024 * 1024);
  HttpsServer s;
  serve(s, body);
  Models models;
  Recorder rec;
  rec.main_exists = false;
  auto r = download_to_file(rec.env(), s.url("/m.bin"), models.path("w.bin"), {}, true);
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  EXPECT_EQ(read_file(models.path("w.bin")), body);
  EXPECT_TRUE(rec.events.empty());
  std::size_t get_window = 0;
  for (const auto& l : test::logged_json()) {
    get_window += l["level"] == "ERROR" && l["fields"].value("message", "").find("get window") != std::string::npos;
  }
  // With pieces of up to 1 MiB the first report comes by about 3 MiB, so a 5 MiB body gives at
  // least one failed report, and the clear at the end adds another.
  EXPECT_GE(get_window, 2u) << "the reports and the final clear";
}

// Swaps in a rename that refuses chosen moves, to count the attempts and to see where the old and
// the new file are left when all of them fail.
TEST(Download, PublishRetriesThenKeepsTheOldFile) {
  test::captured_log();
  Models models;
  const fs::path part = models.path("p.bin.part");
  const fs::path target = models.path("p.bin");
  struct Case {
    const char* what;
    bool fail_restore;
    std::string first;  // the first attempt's error
    std::string error;  // the last one's
    std::string old_at;  // where the old file is in the end
  };
  const Case cases[] = {
      {"the move fails", false, "Failed to replace file " + target.string() + ": refused by the test",
       "Failed to replace file " + target.string() + ": refused by the test", "p.bin"},
      // The old file stays as the backup; later attempts find no target and only move.
      {"the move and the restore fail", true,
       "Failed to publish " + target.string() + " and failed to restore the previous file: refused by the test: "
       "refused by the test",
       "Failed to move download to " + target.string() + ": refused by the test", "p.bin.backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(part, "new");
    write_file(target, "old");
    PublishOps ops = real_publish_ops();
    ops.pause = std::chrono::milliseconds(1);
    int moves = 0;
    // real is a copy of the original function, taken before the assignment replaces ops.rename.
    // Calling ops.rename inside the lambda would call the lambda itself without end.
    ops.rename = [&, real = ops.rename](const fs::path& from, const fs::path& to) -> Status {
      // Moves out of the partial file are refused and counted. Moving the old file aside goes to
      // the real rename, and a move back onto the target is refused only when the case asks for
      // it.
      if (from == part) {
        ++moves;
        return Error("refused by the test");
      }
      if (c.fail_restore && to == target) return Error("refused by the test");
      return real(from, to);
    };
    const auto warns = logged("WARN", "publish attempt ").size();
    auto s = publish_download(part, target, ops);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain_text(), c.error);
    EXPECT_EQ(moves, 5);
    const auto lines = logged("WARN", "publish attempt ");
    // Five attempts give four warnings: the last failure is returned to the caller and not logged
    // as an attempt.
    ASSERT_EQ(lines.size() - warns, 4u);
    // Index warns is the first line added by this case, since the earlier ones belong to the cases
    // before it.
    EXPECT_EQ(lines[warns], "publish attempt 1 for " + target.string() + " failed: " + c.first);
    EXPECT_TRUE(lines.back().starts_with("publish attempt 4 for ")) << lines.back();
    EXPECT_EQ(read_file(part), "new") << "the partial file stays for the next try";
    EXPECT_EQ(read_file(models.path(c.old_at)), "old");
    // One case leaves the old file at the target and the other at the backup name. Removing both
    // gives the next step a folder without either.
    fs::remove(target);
    fs::remove(models.path("p.bin.backup"));
  }
  // Without an old file the move is all; with one it ends up as the backup, then gone.
  write_file(part, "new");
  ASSERT_TRUE(publish_download(part, target).ok());
  write_file(part, "newer");
  ASSERT_TRUE(publish_download(part, target).ok());
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(models.path("p.bin.backup")));
}

// Calls the verification directly on small files, so the limits and exact messages can be checked
// without a server.
TEST(Download, TheModelTestAndVerification) {
  Models models;
  const std::string ggml = test::model_bytes(300'000);
  // An upper-case digest has to match as well. The cast to unsigned char is needed because toupper
  // is undefined for negative char values.
  const std::string upper = [&] {
    std::string d = test::sha256_hex(ggml);
    for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return d;
  }();
  struct Case {
    std::string name;  // of the target
    std::string bytes;
    DownloadIntegrity integrity;
    std::string error;  // empty: passes
  };
  // The file is named "f" in every case, so what a target name changes, such as skipping the model
  // test, must come from the second argument of verify_download.
  const std::string file = models.path("f").string();
  // The limit lies between the first two cases: 262,143 bytes are too few and 262,144 pass, even
  // as zeros after "GGUF". The text "GGML" fails because the accepted bytes are in the reverse
  // order, "lmgg". The yt-dlp case passes with 10 bytes and no magic, so the model test does not
  // apply to that name.
  const Case cases[] = {
      {"m.bin", test::model_bytes(262'143), {}, "The model file " + file + " is only 262143 bytes, so it is incomplete or corrupt"},
      {"m.gguf", "GGUF" + std::string(262'140, '\0'), {}, ""},
      {"m.BIN", ggml, {300'000, upper}, ""},
      {"m.bin", "", {}, "The download of " + models.path("m.bin").string() + " is empty"},
      {"m.bin", "GGML" + std::string(300'000, 'x'), {},
       "The model file " + file + " does not start with the GGML or GGUF magic ([47, 47, 4d, 4c]), so it is corrupt or "
                                  "not a model"},
      {"yt-dlp", "#!/bin/sh\n", {10, std::nullopt}, ""},
      {"m.bin", ggml, {std::nullopt, test::sha256_hex(ggml).substr(1)},
       "Corrupt download: expected sha256 " + test::sha256_hex(ggml).substr(1) + ", got " + test::sha256_hex(ggml)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.bytes.size()));
    write_file(file, c.bytes);
    auto s = verify_download(file, models.path(c.name), c.integrity);
    // One comparison covers both outcomes: a pass gives an empty string, so an unexpected error
    // shows its own text in the failure.
    EXPECT_EQ(s.ok() ? "" : s.error().short_form(), c.error);
  }
  // A path that does not exist comes back as an error result, not as a filesystem exception.
  auto missing = check_model_file(models.path("none.bin"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().short_form(), "Failed to read the size of " + models.path("none.bin").string());
}

}  // namespace
}  // namespace nembrosa
