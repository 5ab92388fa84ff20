// A small peer-to-peer QUIC transport whose endpoints are named by Ed25519
// public keys (ngtcp2 + GnuTLS, TLS 1.3 with raw public keys).
//
// One I/O thread per endpoint owns every ngtcp2 connection and TLS session;
// callers never touch them. They block on their stream or connection with a
// Wait (a stop token and a deadline) and hand work to the I/O thread through
// shared state guarded by the endpoint's mutex and an eventfd.
//
// Only direct addresses: no relays, no address lookup, no hole punching.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace nembrosa::transport {

inline constexpr std::string_view kLogTarget = "nembrosa_daverizezi::transport";

// Application error codes of this layer's own closes.
inline constexpr std::uint64_t kCodeStreamRefused = 0x10;
inline constexpr std::uint64_t kCodeHeaderTimeout = 0x11;
inline constexpr std::uint64_t kCodeShutdown = 0x12;

// The largest piece one read_chunk returns.
inline constexpr std::size_t kMaxChunk = 64 * 1024;

using Seed = std::array<std::uint8_t, 32>;        // Ed25519 secret key (RFC 8032 seed)
using EndpointId = std::array<std::uint8_t, 32>;  // Ed25519 public key

// The public key that belongs to `seed`.
EndpointId endpoint_id_of(const Seed& seed);
// 64 lowercase hexadecimal characters.
std::string id_text(const EndpointId& id);
std::optional<EndpointId> parse_id_text(std::string_view text);

using Clock = std::chrono::steady_clock;

// What a blocking call waits for besides its event: a stop request and a deadline.
struct Wait {
  std::stop_token stop{};
  Clock::time_point deadline = Clock::time_point::max();

  static Wait within(Clock::duration d, std::stop_token stop = {}) {
    return Wait{std::move(stop), Clock::now() + d};
  }
};

// Bounds against peers that have not proven anything yet, and the memory one
// connection may hold.
//
//
// Once half of max_connections are handshaking, a new peer first has to
// answer a Retry: a spoofed source never sees the token, so it cannot take a
// slot. Below that a flood is unlikely and peers save the round trip; above
// it the other half stays for peers whose address is proven.
struct Limits {
  std::size_t max_connections = 32;  // handshaking and established together
  // A phone runs one request per connection and seldom more than two at once
  // (an upload whose reply is still streaming and the next one); 4 leaves room
  // for a reconnect while an old connection winds down, and one host then
  // holds an eighth of the slots: it takes eight hosts to fill the endpoint.
  // At the cap, a handshake that proved nothing gives way to a peer of the
  // same address that answers a Retry, so spoofing a phone's address cannot
  // lock the phone out.
  std::size_t max_connections_per_address = 4;
  std::chrono::milliseconds handshake_timeout{10'000};
  // From the end of the handshake until the session calls header_received().
  std::chrono::milliseconds header_deadline{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  // Receive credit per stream and per connection; returned only as the
  // reader consumes, so at most this much waits in memory.
  std::uint64_t receive_window = 1024 * 1024;
  // Bytes a writer may queue (unsent plus unacknowledged) before it blocks.
  std::size_t send_buffer = 1024 * 1024;
};

// What the endpoint has held at most and how it met new peers, for tests.
struct Stats {
  std::size_t max_receive_buffered = 0;
  std::size_t max_send_buffered = 0;
  // New peers turned away, and how.
  std::size_t refused = 0;          // endpoint full, host at its cap, or not accepting
  std::size_t retries_sent = 0;     // asked to prove the address
  std::size_t tokens_rejected = 0;  // came back with a token that does not verify
  // Handshakes that proved nothing, closed for a peer of their address that did.
  std::size_t evicted = 0;
};

namespace detail {
struct Core;
struct ConnState;
struct StreamState;
}  // namespace detail

// One piece of the peer's data, or the end of its direction.
struct Chunk {
  std::vector<std::uint8_t> data;
  bool end = false;  // the peer finished; data is empty
};

class Stream {
 public:
  Stream() = default;
  std::int64_t id() const;

  // Exactly out.size() bytes; an error when the peer ends or resets first.
  Status read_exact(std::span<std::uint8_t> out, const Wait& wait = {});
  // What has arrived, up to `max` bytes (at most kMaxChunk), or the end.
  Result<Chunk> read_chunk(std::size_t max = kMaxChunk, const Wait& wait = {});
  // Ask the peer to stop sending (STOP_SENDING with `code`); later reads fail.
  void stop(std::uint64_t code);

  // Queues everything, blocking while the send buffer is full.
  Status write_all(std::span<const std::uint8_t> data, const Wait& wait = {});
  Status write_all(std::string_view text, const Wait& wait = {});
  // Ends the sending direction once the queued bytes are sent. Does not block.
  Status finish();

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::ConnState> conn,
         std::shared_ptr<detail::StreamState> state)
      : core_(std::move(core)), conn_(std::move(conn)), state_(std::move(state)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ConnState> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

class Connection {
 public:
  Connection() = default;

  // The first bidirectional stream the peer opens.
  Result<Stream> accept_bi(const Wait& wait = {});
  // A new bidirectional stream (fails when the peer allows no more).
  Result<Stream> open_bi(const Wait& wait = {});

  // Keep-alive pings, off until an authorized session switches them on.
  void set_keep_alive(bool on);
  // The session has its header: the header deadline no longer applies.
  void header_received();

  // Closes with an application error code; returns at once.
  void close(std::uint64_t code, std::string_view reason);
  // Returns once the connection has ended (either side, or a timeout).
  Status wait_closed(const Wait& wait = {});
  bool is_closed() const;
  // Why the connection ended, empty while it is open.
  std::string close_reason() const;
  // "address:port" of the peer.
  std::string remote_address() const;

 private:
  friend class Endpoint;
  Connection(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::ConnState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::ConnState> state_;
};

struct ListenConfig {
  Seed secret_key{};                // listen() wipes its copy; callers wipe theirs
  std::vector<std::string> alpns;   // exactly the protocols offered
  std::string address = "0.0.0.0";  // a numeric IPv4 or IPv6 address
  std::uint16_t port = 0;           // 0: any free port
  Limits limits{};
};

struct ClientConfig {
  std::string address = "0.0.0.0";  // local address; "::" for IPv6 peers
  Limits limits{};
};

class Endpoint {
 public:
  // A bound endpoint accepting connections for config.alpns.
  static Result<std::unique_ptr<Endpoint>> listen(ListenConfig config);
  // An endpoint that only connects out.
  static Result<std::unique_ptr<Endpoint>> client(ClientConfig config = {});

  // Closes every connection at once and stops the I/O thread.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const EndpointId& id() const { return id_; }
  std::uint16_t port() const { return port_; }
  const std::string& local_address() const { return local_address_; }

  // The next connection whose handshake completed.
  Result<Connection> accept(const Wait& wait = {});
  // Connects to host:port, pinning the peer's key to `expected`.
  Result<Connection> connect(std::string_view host, std::uint16_t port, const EndpointId& expected,
                             std::string_view alpn, const Wait& wait = {});

  // New peers are refused from now on; accept() fails.
  void stop_accepting();
  // Closes every connection with `code`.
  void close_all(std::uint64_t code, std::string_view reason);
  // Waits until no connection is left.
  Status wait_idle(const Wait& wait = {});

  std::size_t connection_count() const;
  Stats stats() const;

 private:
  Endpoint() = default;
  std::shared_ptr<detail::Core> core_;
  EndpointId id_{};
  std::uint16_t port_ = 0;
  std::string local_address_;
};

// Owns an endpoint's accept loop; runs the handler for every connection on a
// thread of its own (the connection cap bounds their number). A connection
// still open when its handler returns is closed.
class Router {
 public:
  using Handler = std::function<void(Connection)>;

  Router(std::unique_ptr<Endpoint> endpoint, Handler handler);
  // Without shutdown: closes everything at once; handlers blocked on the
  // transport wake with errors and are joined.
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Endpoint& endpoint() { return *endpoint_; }

  // Stops accepting, closes every connection, waits for the handlers and for
  // the close frames to go out. Idempotent.
  Status shutdown();

 private:
  void accept_loop();
  void reap_finished(bool all);

  std::unique_ptr<Endpoint> endpoint_;
  Handler handler_;
  std::mutex mutex_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::stop_source accept_stop_;
  std::thread accept_thread_;
  std::optional<Error> accept_failure_;
  bool shut_down_ = false;
};

}  // namespace nembrosa::transport
