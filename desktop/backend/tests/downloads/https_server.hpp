// A loopback HTTPS server for the download tests (cpp-httplib), with
// certificates made by make_test_certs.sh at test time, and the small
// helpers the tests share: files, digests, generated model bytes.
#pragma once

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "support/temp_dir.hpp"

namespace nembrosa::test {

// The certificates, made once per test process.
inline const std::filesystem::path& cert_dir() {
  static TempDir dir("nembrosa-certs");
  [[maybe_unused]] static const bool made = [] {
    const std::string cmd = "bash '" NEMBROSA_MAKE_TEST_CERTS "' '" + dir.path().string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();  // no openssl: the set-up installs it
    return true;
  }();
  return dir.path();
}
inline std::filesystem::path cert(const std::string& name) { return cert_dir() / name; }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string sha256_hex(const std::string& s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// Bytes that pass the model test: the GGML magic, then filler.
inline std::string model_bytes(std::size_t size, char fill = '\x07') {
  std::string s(size, fill);
  s.replace(0, 4, "lmgg");
  return s;
}

// One HTTPS server on 127.0.0.1 with the certificate `name` from cert_dir().
class HttpsServer {
 public:
  explicit HttpsServer(const std::string& name = "server")
      : svr_(cert(name + ".pem").c_str(), cert(name + ".key").c_str()) {
    svr_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
  }
  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::SSLServer& routes() { return svr_; }
  // Bound before listening: early connections wait in the backlog.
  void start() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  void stop() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  // Requests answered so far.
  int requests() const { return requests_; }

 private:
  httplib::SSLServer svr_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// Answers that go quiet, for the stall tests: "/head" never sends its head,
// "/body" sends `first` of a longer body and then nothing, and a port beside
// the server takes connections and never answers them, so TLS never
// finishes. "/trickle" is slow but moving: `first`, then one more byte every
// `gap`, `count` times. The quiet ones stay quiet until the fixture ends.
class QuietServer {
 public:
  enum class Shape { Handshake, Head, Body };

  QuietServer(std::string first, std::chrono::milliseconds gap, int count) : first_(std::move(first)), count_(count) {
    server_.routes().Get("/head", [gate = gate_](const httplib::Request&, httplib::Response& res) {
      gate->wait();
      res.status = 503;
    });
    server_.routes().Get("/body", [gate = gate_, first = first_](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(first.size() * 2, "application/octet-stream",
                               [gate, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(first.data(), first.size());
                                 gate->wait();
                                 return false;
                               });
    });
    server_.routes().Get("/trickle", [first = first_, gap, count](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(first.size() + static_cast<std::size_t>(count), "application/octet-stream",
                               [first, gap](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(first.data(), first.size());
                                 std::this_thread::sleep_for(gap);
                                 return sink.write("t", 1);
                               });
    });
    server_.start();
    silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (silent_ < 0 || ::bind(silent_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(silent_, 16) != 0 || ::getsockname(silent_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    silent_port_ = ntohs(addr.sin_port);
  }
  // Quiet answers end before the server stops, which waits for them.
  ~QuietServer() {
    gate_->open();
    ::close(silent_);
  }
  QuietServer(const QuietServer&) = delete;
  QuietServer& operator=(const QuietServer&) = delete;

  std::string url(Shape shape) const {
    switch (shape) {
      case Shape::Handshake:
        return "https://127.0.0.1:" + std::to_string(silent_port_) + "/never";
      case Shape::Head:
        return server_.url("/head");
      case Shape::Body:
        return server_.url("/body");
    }
    return {};
  }
  std::string trickle_url() const { return server_.url("/trickle"); }
  std::string trickle_body() const { return first_ + std::string(static_cast<std::size_t>(count_), 't'); }

 private:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
    void wait() {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(60), [this] { return opened; });
    }
    void open() {
      {
        std::lock_guard lock(m);
        opened = true;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::string first_;
  int count_;
  HttpsServer server_;
  int silent_ = -1;
  int silent_port_ = 0;
};

}  // namespace nembrosa::test
