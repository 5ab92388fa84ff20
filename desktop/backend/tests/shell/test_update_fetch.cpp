// The updater's fetch against a real TLS server on loopback: whom it trusts,
// what it refuses, and that a silent or trickling server is given up on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "downloads/https_server.hpp"
#include "shell/updater/update_fetch.hpp"

namespace nembrosa::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::cert;
using test::HttpsServer;
using test::read_file;
using test::TempDir;

// Runs fetch_text and fetch_to_file against local HTTPS servers and checks the result, the error
// text and what is left on disk. Each test registers its routes, starts the server, then fetches
// with options that add the test authority, except where trust itself is being tested. The pacing
// test shortens the time limits so that slow servers are given up on within a fraction of a
// second. Its handlers watch a shared flag that tells them to stop early.
FetchOptions trusting_test_authority() {
  FetchOptions o;
  o.trust.extra_authority = cert("ca.pem");
  return o;
}

// The size matters to the tests: a limit of 199'999 is one byte too small for it, and 1'000'000
// leaves ample room.
const std::string kPackage(200'000, 'p');

// Called before start(), so no route is added while the server is answering.
void serve_files(HttpsServer& s) {
  s.routes().Get("/update.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"9.9.9"})", "application/json");
  });
  s.routes().Get("/pkg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPackage, "application/gzip");
  });
}

TEST(UpdateFetch, TrustsTheTestAuthorityBesidesTheSystemsAndNoOther) {
  HttpsServer good("server"), rogue("rogue");
  for (auto* s : {&good, &rogue}) {
    serve_files(*s);
    s->start();
  }
  TempDir dir("nembrosa-update-fetch");

  auto text = fetch_text(good.url("/update.json"), 1024, trusting_test_authority());
  ASSERT_TRUE(text.ok()) << text.error().chain_text();
  EXPECT_EQ(*text, R"({"version":"9.9.9"})");

  std::optional<std::uint64_t> announced;
  std::uint64_t chunks = 0;
  // The first callback receives the announced length, which may be absent, and the second the size
  // of each piece. Despite its name, chunks adds up bytes, so it must end at 200'000 however the
  // body was split.
  const FetchProgress progress{[&](std::optional<std::uint64_t> n) { announced = n; },
                               [&](std::size_t n) { chunks += n; }};
  const fs::path target = dir.path() / "package.tar.gz";
  const Status fetched = fetch_to_file(good.url("/pkg"), target, 1'000'000, trusting_test_authority(), progress);
  ASSERT_TRUE(fetched.ok()) << fetched.error().chain_text();
  EXPECT_EQ(read_file(target), kPackage);
  EXPECT_EQ(announced, std::optional<std::uint64_t>(200'000));
  EXPECT_EQ(chunks, 200'000u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    const char* what;
    std::string url;
    FetchOptions options;
  };
  // Each case changes one side of the trust decision: first the server's certificate with the
  // options kept, then the options with the good server kept.
  const Case refused[] = {
      {"a certificate of an authority nobody trusts", rogue.url("/update.json"), trusting_test_authority()},
      {"the test authority where only the system's is trusted", good.url("/update.json"), FetchOptions{}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(fetch_text(c.url, 1024, c.options).ok());
    const fs::path file = dir.path() / "refused.tar.gz";
    EXPECT_FALSE(fetch_to_file(c.url, file, 1'000'000, c.options, {}).ok());
    EXPECT_FALSE(fs::exists(file)) << "nothing is left behind";
  }
  // An authority file that can't be read must fail the fetch, with its path in the error, even
  // though the system's authorities remain.
  auto missing_authority = fetch_text(good.url("/update.json"), 1024, [] {
    FetchOptions o;
    o.trust.extra_authority = "/nonexistent/ca.pem";
    return o;
  }());
  ASSERT_FALSE(missing_authority.ok());
  EXPECT_NE(missing_authority.error().chain_text().find("/nonexistent/ca.pem"), std::string::npos);
}

TEST(UpdateFetch, RefusesLargeRepliesErrorAnswersAndRedirectsAwayFromHttps) {
  HttpsServer s;
  serve_files(s);
  s.routes().Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:9/pkg");
  });
  // The lambda asks for the URL when a request arrives, by which time the server has started.
  s.routes().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(s.url("/pkg")); });
  s.start();
  TempDir dir("nembrosa-update-fetch");
  struct Case {
    std::string path;
    std::uint64_t max_bytes;
    std::string says;
  };
  const Case cases[] = {
      {"/pkg", 199'999, s.url("/pkg") + ": the reply is larger than 199999 bytes"},
      {"/missing", 1'000'000, s.url("/missing") + ": the server answered HTTP 404"},
      {"/to-http", 1'000'000, "refusing to follow a redirect to a non-https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto text = fetch_text(s.url(c.path), c.max_bytes, trusting_test_authority());
    ASSERT_FALSE(text.ok());
    // Matching the message matters for /to-http: a fetch that followed the redirect and merely
    // failed to connect would also be an error, but not this one.
    EXPECT_NE(text.error().chain_text().find(c.says), std::string::npos) << text.error().chain_text();
    const fs::path file = dir.path() / "p";
    const Status st = fetch_to_file(s.url(c.path), file, c.max_bytes, trusting_test_authority(), {});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().chain_text().find(c.says), std::string::npos) << st.error().chain_text();
    EXPECT_FALSE(fs::exists(file)) << "nothing is left behind";
  }
  auto followed = fetch_text(s.url("/to-https"), 1'000'000, trusting_test_authority());
  ASSERT_TRUE(followed.ok()) << followed.error().chain_text();
  EXPECT_EQ(followed->size(), 200'000u);
}

// A body sent `step` bytes every `every` until `total` is sent or the test ends.
void serve_paced(HttpsServer& s, const std::string& path, std::size_t step, std::chrono::milliseconds every,
                 std::size_t total, const std::atomic<bool>& done) {
  // The numbers are copied because the handler runs after this function has returned. The flag is
  // taken by reference so that a later change is seen, and must therefore outlive the server.
  s.routes().Get(path, [=, &done](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/gzip",
                             [=, &done](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The first part goes out at once and each later one waits, so
                               // 40'000 bytes in steps of 2'000 make 20 parts with 19 pauses,
                               // about 950 ms at 50 ms each.
                               if (offset > 0) std::this_thread::sleep_for(every);
                               // Checked after the pause, so the transfer is broken off at most
                               // one pause after the flag is set.
                               if (done) return false;
                               // The last part is cut to what remains, so that no more than the
                               // declared total is sent.
                               const std::string part(std::min(step, total - offset), 'x');
                               return sink.write(part.data(), part.size());
                             });
  });
}

TEST(UpdateFetch, GivesUpOnASilentManifestAndAStalledPackageButNotOnASlowSteadyOne) {
  // Declared before the server and so destroyed after it, since the handlers hold references to
  // it.
  std::atomic<bool> done{false};
  HttpsServer s;
  s.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    // Waits at most about 10 s, looking at the flag every 10 ms.
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("{}", "application/json");
  });
  // A manifest that keeps coming, a few bytes at a time, never ends within the limit.
  serve_paced(s, "/dribble", 1, 50ms, 10'000, done);
  // Ten bytes every 50 ms come to roughly 80 in a 400 ms window, far below the 1'000 required.
  serve_paced(s, "/trickle", 10, 50ms, 100'000, done);
  // Here a window brings in about 16'000 bytes.
  serve_paced(s, "/steady", 2'000, 50ms, 40'000, done);
  s.start();
  // Lets the server's handlers end before the server is stopped, whatever happens below.
  struct Release {
    std::atomic<bool>& done;
    // Runs on an early return from a failed ASSERT too. As the object is declared after the
    // server, it is destroyed first.
    ~Release() { done = true; }
  } release{done};
  TempDir dir("nembrosa-update-fetch");
  FetchOptions o = trusting_test_authority();
  // This limit covers the whole text reply, which is why /dribble fails although a byte arrives
  // every 50 ms. The two stall settings below govern the file fetch instead.
  o.text_within = 400ms;
  o.stall_window = 400ms;
  o.stall_bytes = 1'000;

  for (const char* path : {"/silent", "/dribble"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    auto text = fetch_text(s.url(path), 1'000'000, o);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().chain_text(), s.url(path) + ": no complete reply within 400 ms");
    // Leaves slack for a busy machine, yet stays far below the 10 s for which /silent could hold
    // its answer.
    EXPECT_LT(took, 1500ms);
  }

  const fs::path trickled = dir.path() / "trickle.tar.gz";
  const auto start = std::chrono::steady_clock::now();
  const Status stalled = fetch_to_file(s.url("/trickle"), trickled, 1'000'000, o, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().chain_text(), s.url("/trickle") + ": the transfer stalled (under 1000 bytes in 400 ms)");
  EXPECT_LT(took, 1500ms);
  EXPECT_FALSE(fs::exists(trickled));

  // About a second in all, longer than one window, each window well filled.
  const fs::path steady = dir.path() / "steady.tar.gz";
  // At about 950 ms this also outlasts text_within, so it shows that the text limit does not cut
  // off a file fetch.
  const Status ok = fetch_to_file(s.url("/steady"), steady, 1'000'000, o, {});
  ASSERT_TRUE(ok.ok()) << ok.error().chain_text();
  EXPECT_EQ(fs::file_size(steady), 40'000u);
}

}  // namespace
}  // namespace nembrosa::shell
