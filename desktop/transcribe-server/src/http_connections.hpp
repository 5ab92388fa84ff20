// Connection handling in front of cpp-httplib.
//
// Written by hand because cpp-httplib 0.11.4 (Debian's) cannot be told to do
// any of it: it gives every connection a worker thread from accept to close,
// so connections that send nothing, or a byte now and then, hold all workers;
// it only times out single reads, never a whole request head; it counts
// neither header lines nor head bytes; it inflates gzip and brotli request
// bodies itself; and it reads a Content-Length it cannot parse ("-1") as a
// huge length and waits for it.
//
// Here one thread waits on every connection at once and reads request heads
// under a deadline and size limits; only a complete, admitted head takes a
// worker, which hands the connection to httplib's request processing
// (routing, bodies, responses) and gives it back once answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace nembrosa::server {

// What is known of a request once its head has arrived, before any body.
struct RequestHead {
  std::string method;
  std::string path;  // the target without its query
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// A request answered with an error before its body is read.
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
};

struct HeadLimits {
  std::size_t max_head_bytes = 32 * 1024;
  std::size_t max_line_bytes = 8 * 1024;
  std::size_t max_header_lines = 100;
};

struct HeadScan {
  enum class State { Incomplete, Complete, Refused };
  State state = State::Incomplete;
  std::size_t head_len = 0;  // bytes up to and including the empty line
  RequestHead head;
  Refusal refusal;
};

// Looks at the bytes of a request received so far: not all there yet, a
// complete head that passes the protocol checks, or a refusal.
HeadScan scan_request_head(std::string_view received, const HeadLimits& limits);

struct ConnectionLimits {
  HeadLimits head;
  // From a new connection, or the first byte of a request, to its last header line.
  std::chrono::milliseconds head_deadline{10'000};
  // How long a connection may wait between requests.
  std::chrono::milliseconds keep_alive{120'000};
  // One read or write of a request being answered.
  std::chrono::milliseconds io_timeout{60'000};
  // Open connections; past it the one idle longest is closed.
  std::size_t max_connections = 256;
  std::size_t workers = 64;
};

// {"error": {"code", "message"}}, the body of every error answer.
std::string error_body(std::string_view code, std::string_view message);

class GuardedServer : public httplib::Server {
 public:
  // Route-specific checks on a complete head (body size limits); runs on the
  // connection thread, so it must be quick.
  using Admit = std::function<std::optional<Refusal>(const RequestHead&)>;

  GuardedServer(ConnectionLimits limits, Admit admit);
  ~GuardedServer() override;

  // Accepts and serves on the calling thread until stop(); false if serving
  // could not start or the listening socket failed.
  bool serve();

  // Whether the request being answered on this thread has left part of the
  // body its Content-Length announced unread (its connection is closed after
  // the answer).
  static bool body_left_unread();

 private:
  bool process_and_close_socket(socket_t sock) override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nembrosa::server
