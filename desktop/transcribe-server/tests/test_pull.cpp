// "pull" against a real HTTPS server on loopback with a certificate made at
// test time.
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include "harness.hpp"

namespace nembrosa::test {
namespace {

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// model.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives 64 lower-case digits; the buffer has one more place for the terminating zero.
std::string sha256_hex(const std::string& s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// Serves from its own thread. The handlers and that thread hold a pointer to this object, so it
// must stay where it is until the destructor has joined the thread.
class HttpsServer {
 public:
  // The tests name this same certificate in SSL_CERT_FILE, which is how the client comes to accept
  // it.
  explicit HttpsServer(std::string model)
      : svr_(data("tls-cert.pem").c_str(), data("tls-key.pem").c_str()), model_(std::move(model)) {
    svr_.Get("/model.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(model_, "application/octet-stream");
    });
    svr_.Get("/page.bin", [](const httplib::Request&, httplib::Response& res) {
      // Padded to about 300 KB so that its first bytes decide the outcome, not a small size.
      res.set_content("<!DOCTYPE html>" + std::string(300000, ' '), "text/html");
    });
    svr_.Get("/to-http.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:9/model.bin");
    });
    // Answers that never end (as far as a client cares: 256 MiB), one
    // without a length and one that announces it.
    svr_.Get("/endless.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) { return feed(offset, sink); });
    });
    svr_.Get("/announced.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kEndless, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) { return feed(offset, sink); });
    });
    // Bound before listening: early connections wait in the backlog.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // The port is set before the thread starts, so url() can read it without a lock.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~HttpsServer() {
    // Stopping makes the listen call return. Without it the join would not end, and destroying a
    // thread that is still joinable terminates the program.
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Bytes the endless answers have handed to the connection.
  size_t served() const { return served_; }

 private:
  // 268,435,456 bytes, the figure the announced-size error below must quote.
  static constexpr size_t kEndless = size_t{256} << 20;

  // Called again with a growing offset until the answer is complete. The total is exactly 4096
  // chunks of 65536 bytes, so the last one ends on the length that /announced.bin declares.
  bool feed(size_t offset, httplib::DataSink& sink) {
    if (offset >= kEndless) {
      sink.done();
      return true;
    }
    std::string chunk(65536, '\x01');
    // Begins like a GGML file, so the magic does not give the download away and the size is what
    // has to stop it.
    if (offset == 0) chunk.replace(0, 4, "lmgg");
    // A failed write means the client is gone; returning false ends the answer, and the chunk is
    // not counted.
    if (!sink.write(chunk.data(), chunk.size())) return false;
    served_ += chunk.size();
    return true;
  }

  // Written by the server's threads while the test reads it through served().
  std::atomic<size_t> served_{0};
  httplib::SSLServer svr_;
  std::string model_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Pull, ChecksSizeMagicAndDigestThroughAPartFile) {
  const std::string model = read_file(data("en.bin"));
  HttpsServer https(model);
  ScratchDir dir;
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", data("tls-cert.pem").string()}};
  const std::string size = std::to_string(model.size()), digest = sha256_hex(model);
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string path;
    std::string error;  // empty: succeeds
  };
  // Upper-case digits must be accepted as the same digest. Each failing case has its own message,
  // so a refusal for another reason does not pass.
  const Case cases[] = {
      {"good", {"--size", size, "--sha256", digest}, "/model.bin", ""},
      {"upper-case digest", {"--sha256", [&] { std::string u = digest; for (char& c : u) c = static_cast<char>(std::toupper(c)); return u; }()}, "/model.bin", ""},
      {"wrong digest", {"--sha256", std::string(64, '0')}, "/model.bin", "Corrupt download: expected sha256"},
      {"wrong size", {"--size", "12345"}, "/model.bin", "Incomplete download: expected 12345 bytes"},
      {"not a model", {}, "/page.bin", "does not start with the GGML or GGUF magic"},
      {"missing", {}, "/nothing.bin", "404"},
      {"redirect to plain http", {}, "/to-http.bin", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both "wrong" cases share the target wron.bin, which works because a failed pull must leave
    // no target behind.
    const auto target = dir.path() / (c.name.substr(0, 4) + ".bin");
    std::vector<std::string> args = {"pull", https.url(c.path), target.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_cli(args, env);
    // Tells a normal exit from death by a signal, for which the exit status means nothing.
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part")) << "the partial file is never left behind";
    if (c.error.empty()) {
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
      EXPECT_EQ(read_file(target), model);
    } else {
      EXPECT_EQ(WEXITSTATUS(r.status), 1);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(target)) << "a failed pull leaves no target";
    }
  }
  // Plain HTTP is refused before any request.
  const auto r = run_cli({"pull", "http://127.0.0.1:9/model.bin", (dir.path() / "x.bin").string()});
  EXPECT_NE(r.err.find("only https://"), std::string::npos) << r.err;
}

TEST(Pull, StopsAsSoonAsTheAnswerPassesTheExpectedSize) {
  ScratchDir dir;
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", data("tls-cert.pem").string()}};
  struct Case {
    std::string path;
    std::string error;
  };
  // The first message is matched only up to "received " because the amount that had arrived
  // depends on buffering.
  const Case cases[] = {
      {"/endless.bin", "Incomplete download: expected 1048576 bytes, received "},
      {"/announced.bin", "Incomplete download: expected 1048576 bytes, the server announces 268435456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new server for each case starts the served count at zero; its model is empty because
    // neither path uses it.
    HttpsServer https("");
    const auto target = dir.path() / "big.bin";
    // Expects 1 MiB from answers of 256 MiB.
    const auto r = run_cli({"pull", https.url(c.path), target.string(), "--size", "1048576"}, env);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
    // What the connection buffers is all that goes beyond the size.
    EXPECT_LT(https.served(), size_t{16} << 20) << "the pull read on past the size";
  }
}

}  // namespace
}  // namespace nembrosa::test
