// A loopback HTTPS server for the download tests (cpp-httplib), with
// certificates made by make_test_certs.sh at test time, and the small
// helpers the tests share: files, digests, generated model bytes.
#pragma once

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

}  // namespace nembrosa::test
