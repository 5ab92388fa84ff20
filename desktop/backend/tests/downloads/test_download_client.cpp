// The HTTPS client against a real TLS server on loopback: whom it trusts,
// the redirect rule, lengths, and a cancel while the network is silent.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <mutex>

#include "https_server.hpp"
#include "net/download_client.hpp"

namespace nembrosa {
namespace {

using test::cert;
using test::HttpsServer;

// The default trust for fetch(): one extra authority, given as a file. Cases that expect a refusal
// pass `{}` instead, which leaves this authority out.
net::DownloadTrust test_trust() { return net::DownloadTrust{cert("ca.pem")}; }

// The whole body, or the error's full text.
struct Fetched {
  long status = 0;
  std::optional<std::uint64_t> length;
  std::string body;
  std::string error;
};

// Builds a new client on each call, so cases can differ in their trust. A failure to build or to
// send comes back as status 0 with the error chain; a failure in the middle of the body keeps the
// status, the length and the bytes read so far beside the error.
Fetched fetch(const std::string& url, const net::DownloadTrust& trust = test_trust()) {
  Fetched out;
  auto client = net::build_download_client(trust);
  if (!client.ok()) return {0, std::nullopt, "", client.error().chain_text()};
  net::HttpsRequest request;
  request.url = url;
  // A default stop token can never be asked to stop, so the null response that a cancelled send()
  // gives does not come up here.
  auto sent = client->send(request, {});
  if (!sent.ok()) return {0, std::nullopt, "", sent.error().chain_text()};
  out.status = (*sent)->status();
  out.length = (*sent)->content_length();
  while (true) {
    auto chunk = (*sent)->next_chunk();
    if (!chunk.ok()) {
      out.error = chunk.error().chain_text();
      return out;
    }
    // Any kind other than Data ends the body without an error, so callers can take an empty
    // `error` as a complete fetch.
    if (chunk->kind != net::BodyChunk::Kind::Data) return out;
    out.body += chunk->bytes;
  }
}

TEST(DownloadClient, TrustsOnlyTheSystemAndTheTestBuildsAuthority) {
  HttpsServer good("server"), other("other"), rogue("rogue");
  // All three servers give the same answer and differ just in their certificate, so a failure
  // below comes from the certificate check and not from the route.
  for (auto* s : {&good, &other, &rogue}) {
    s->routes().Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    s->start();
  }
  const Fetched ok = fetch(good.url("/f"));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  EXPECT_EQ(ok.length, std::optional<std::uint64_t>(5));

  struct Case {
    const char* what;
    std::string url;
    net::DownloadTrust trust;
    // A fragment to find inside the chain, because the wording around it comes from the TLS side.
    const char* error;
  };
  // The third row repeats the request that has just succeeded, with the extra authority taken out,
  // which ties that success to the trust setting alone.
  const Case cases[] = {
      {"an authority nobody trusts", rogue.url("/f"), test_trust(), "SSL certificate problem"},
      {"a certificate for another host", other.url("/f"), test_trust(), "SSL: no alternative certificate subject name"},
      {"the test authority without the test build's trust", good.url("/f"), {}, "SSL certificate problem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fetched f = fetch(c.url, c.trust);
    EXPECT_NE(f.error.find(c.error), std::string::npos) << f.error;
    EXPECT_NE(f.error.find("error sending request for url (" + c.url + ")"), std::string::npos) << f.error;
  }

  // OpenSSL's and curl's own variables add no authority either.
  for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) ::setenv(var, cert("ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", test::cert_dir().c_str(), 1);
  // The variables now name the very authority that would make this request succeed, so the
  // certificate error shows that they are not consulted.
  const Fetched env = fetch(good.url("/f"), {});
  // The environment belongs to the whole process, so it is put back before later clients are
  // built.
  for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) ::unsetenv(var);
  EXPECT_NE(env.error.find("SSL certificate problem"), std::string::npos) << env.error;

  // An authority file that cannot be read fails when the client is built, before there is a
  // request.
  EXPECT_FALSE(net::build_download_client(net::DownloadTrust{"/nonexistent/ca.pem"}).ok());
  // The text is compared whole: an attempted connection would have reported a send error for the
  // URL instead of this refusal by scheme.
  const Fetched plain = fetch("http://127.0.0.1:9/f");
  EXPECT_EQ(plain.error, "only https URLs are fetched, not http://127.0.0.1:9/f");
}

TEST(DownloadClient, RedirectRule) {
  struct Case {
    std::string next;
    // The number of requests already made. At 9 one more hop is allowed, at 10 it is refused, so a
    // chain has at most ten requests.
    std::size_t requested;
    std::string error;  // empty: followed
  };
  // The scheme is compared without regard to case and is judged before the count: plain http at 10
  // reports the scheme, not "too many redirects". An empty target counts as non-https.
  const Case cases[] = {
      {"https://a.example/x", 1, ""},
      {"HTTPS://a.example/x", 9, ""},
      {"https://a.example/x", 10, "too many redirects"},
      {"http://a.example/x", 1, "refusing to follow a redirect to a non-https URL"},
      {"http://a.example/x", 10, "refusing to follow a redirect to a non-https URL"},
      {"ftp://a.example/x", 1, "refusing to follow a redirect to a non-https URL"},
      {"", 1, "refusing to follow a redirect to a non-https URL"},
  };
  for (const auto& c : cases) {
    auto s = net::https_only_redirect_policy(c.next, c.requested);
    EXPECT_EQ(s.ok() ? "" : s.error().short_form(), c.error) << c.next << " " << c.requested;
  }
}

TEST(DownloadClient, FollowsNineHttpsRedirectsAndNoMoreAndNoneToHttp) {
  httplib::Server plain;
  // Atomic because the handler counts on a server thread while the test reads the value on its
  // own.
  std::atomic<int> plain_requests{0};
  plain.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_requests;
    res.set_content("plain", "text/plain");
  });
  // Binding first makes the port known before the listening thread runs, so /to-http can put it
  // into its redirect.
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread plain_thread([&] { plain.listen_after_bind(); });

  HttpsServer s;
  // /hop/N answers with a redirect to /hop/N-1, relative or absolute, of any
  // 3xx kind libcurl follows; /hop/0 with the file.
  s.routes().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("landed", "text/plain");
    constexpr int kCodes[] = {301, 302, 303, 307, 308, 300, 304};
    // Odd n redirects by path, even n by full URL. From 9 down to 1, n % 7 runs through 2, 1, 0,
    // 6, 5, 4, 3, 2, 1, so the chain of nine meets each of the seven codes.
    res.set_redirect(n % 2 ? "/hop/" + std::to_string(n - 1) : s.url("/hop/" + std::to_string(n - 1)), kCodes[n % 7]);
  });
  s.routes().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(plain_port) + "/f");
  });
  s.start();

  const Fetched nine = fetch(s.url("/hop/9"));
  EXPECT_EQ(nine.error, "");
  EXPECT_EQ(nine.status, 200);
  EXPECT_EQ(nine.body, "landed");
  const Fetched ten = fetch(s.url("/hop/10"));
  // The error names the URL first asked for, although the refusal comes at /hop/1, after ten
  // requests.
  EXPECT_EQ(ten.error, "error following redirect for url (" + s.url("/hop/10") + "): too many redirects");
  const Fetched to_http = fetch(s.url("/to-http"));
  EXPECT_EQ(to_http.error,
            "error following redirect for url (" + s.url("/to-http") + "): refusing to follow a redirect to a non-https URL");
  EXPECT_EQ(plain_requests, 0) << "nothing is sent to the plain-http address";
  // stop() makes listen_after_bind() return; without it the join would wait forever.
  plain.stop();
  plain_thread.join();
}

// A server that sends `head` bytes of a body and then nothing until released.
struct StallingRoute {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  void release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
  // The handlers keep `this`, so the route must outlive the server; the test declares it first for
  // that reason. With `before_head` the handler blocks before it has set any response, otherwise
  // the head and the first 1000 bytes go out.
  void install(HttpsServer& s, bool before_head) {
    s.routes().Get("/stall", [this, before_head](const httplib::Request&, httplib::Response& res) {
      if (before_head) wait();
      // The stated length keeps the client waiting for another 999,000 bytes. The provider's
      // second call, at offset 1000, blocks, and its `false` then ends the response.
      res.set_content_provider(1'000'000, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   wait();
                                   return false;
                                 }
                                 std::string part(1000, 'x');
                                 return sink.write(part.data(), part.size());
                               });
    });
  }
  void wait() {
    std::unique_lock lock(m);
    // The limit lets the handler finish even when a failed assertion leaves the test before
    // release().
    cv.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
  }
};

TEST(DownloadClient, AStopEndsAWaitOnASilentServerAtOnce) {
  for (const bool before_head : {true, false}) {
    SCOPED_TRACE(before_head ? "waiting for the head" : "waiting for the body");
    StallingRoute route;
    HttpsServer s;
    route.install(s, before_head);
    s.start();
    auto client = net::build_download_client(test_trust());
    ASSERT_TRUE(client.ok());
    std::stop_source stop;
    std::chrono::steady_clock::time_point stopped_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // Written before the stop is requested and read after join(), so it needs no lock.
      stopped_at = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    net::HttpsRequest request;
    request.url = s.url("/stall");
    auto sent = client->send(request, stop.get_token());
    bool cancelled = false;
    ASSERT_TRUE(sent.ok()) << sent.error().chain_text();
    // A stop while waiting for the head is a success with a null response. It counts just in that
    // case: in the body case a null response means that the head never arrived, and the test
    // fails.
    if (!*sent) {
      cancelled = before_head;
    } else {
      auto first = (*sent)->next_chunk();
      ASSERT_TRUE(first.ok());
      EXPECT_EQ(first->kind, net::BodyChunk::Kind::Data);
      // The server has gone silent by now, so this call blocks until the stop ends it.
      auto next = (*sent)->next_chunk();
      ASSERT_TRUE(next.ok());
      cancelled = next->kind == net::BodyChunk::Kind::Cancelled;
    }
    const auto seen_at = std::chrono::steady_clock::now();
    canceller.join();
    const auto late = seen_at - stopped_at;
    EXPECT_TRUE(cancelled);
    EXPECT_LT(late, std::chrono::milliseconds(300)) << "the stop took effect without more data";
    // Frees the handler before `s` is destroyed at the end of the loop body; it would otherwise
    // sit in wait() up to its limit.
    route.release();
  }
}

TEST(DownloadClient, LengthOnlyWhenTheAnswerStatesOne) {
  HttpsServer s;
  s.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // Called at offsets 0 and 3 it writes "abc", and at 6 it finishes, which makes "abcabc" with
    // no length in the head.
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 6) {
        sink.done();
        return true;
      }
      return sink.write("abc", 3);
    });
  });
  s.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no", "text/plain");
  });
  s.start();
  const Fetched chunked = fetch(s.url("/chunked"));
  EXPECT_EQ(chunked.error, "");
  EXPECT_EQ(chunked.length, std::nullopt);
  EXPECT_EQ(chunked.body, "abcabc");

  auto client = net::build_download_client(test_trust());
  ASSERT_TRUE(client.ok());
  net::HttpsRequest request;
  request.url = s.url("/missing");
  auto sent = client->send(request, {});
  ASSERT_TRUE(sent.ok());
  // A 404 is not a failure of send(): the response arrives as usual, and this separate step turns
  // its status into an error.
  auto e = net::error_for_status(**sent, request.url);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->short_form(), "HTTP status 404 for url (" + request.url + ")");
}

}  // namespace
}  // namespace nembrosa
