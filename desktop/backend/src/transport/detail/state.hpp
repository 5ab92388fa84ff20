// The endpoint's shared state: the I/O thread's Core, its connections and
// their streams. Internal to the transport; every field is guarded by
// Core::mutex (see endpoint.cpp).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <unordered_map>

#include "transport/transport.hpp"

namespace nembrosa::transport::detail {

inline constexpr std::size_t kMaxDatagram = 1452;

inline ngtcp2_tstamp to_ts(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline ngtcp2_tstamp now_ts() { return to_ts(Clock::now()); }
inline ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

struct TxChunk {
  std::uint64_t offset;
  std::vector<std::uint8_t> data;
};

struct StreamState {
  std::int64_t id = -1;
  bool gone = false;  // ngtcp2 has closed it

  // Peer to us.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_front = 0;  // consumed bytes of rx.front()
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  bool rx_stopped = false;
  bool stop_pending = false;
  std::uint64_t stop_code = 0;
  std::optional<std::string> rx_error;
  std::uint64_t credit_pending = 0;

  // Us to peer.
  std::deque<TxChunk> tx;
  std::uint64_t tx_end = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  std::optional<std::string> tx_error;

  std::size_t tx_held() const { return static_cast<std::size_t>(tx_end - tx_acked); }
  bool wants_send() const {
    if (gone || tx_error) return false;
    return tx_sent < tx_end || (fin_requested && !fin_sent);
  }
};

enum class Phase { Pending, Handshaking, Established, Closed };

struct OpenRequest {
  bool done = false;
  std::shared_ptr<StreamState> stream;
  std::optional<std::string> error;
};

struct ConnState {
  Core* core = nullptr;
  bool server = false;
  Phase phase = Phase::Pending;
  // Server side: the peer returned a Retry token or finished its handshake,
  // so it owns the address it writes from.
  bool validated = false;
  std::string close_reason;
  std::condition_variable_any cv;  // every change a caller may wait for

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  // The address the peer wrote to (from the packet's destination), which
  // every reply leaves from, and the interface it came in on.
  sockaddr_storage local{};
  socklen_t local_len = 0;
  unsigned local_ifindex = 0;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::vector<std::string> cids;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::shared_ptr<StreamState> first_remote_bidi;
  bool first_taken = false;
  std::deque<std::shared_ptr<OpenRequest>> open_requests;

  Clock::time_point header_deadline = Clock::time_point::max();
  std::optional<bool> keep_alive_change;
  std::optional<std::pair<std::uint64_t, std::string>> close_request;

  // Client side: the pinned key, the protocol asked for.
  EndpointId expected{};
  std::string alpn;
  std::string tls_failure;
};

// Where a datagram arrived: the destination address the peer used, as read
// from IP_PKTINFO / IPV6_PKTINFO, in the socket's address family.
struct Arrival {
  sockaddr_storage to{};
  socklen_t tolen = 0;
  unsigned ifindex = 0;
};

struct Core {
  std::mutex mutex;
  std::condition_variable_any cv;  // accept queue and connection count
  bool server = false;
  Limits limits;
  std::vector<std::string> alpns;
  gnutls_certificate_credentials_t cred = nullptr;
  int fd = -1;
  int efd = -1;
  int epfd = -1;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  // Keys the Retry tokens; random per endpoint, so tokens die with it.
  std::array<std::uint8_t, 32> token_secret{};

  std::vector<std::shared_ptr<ConnState>> conns;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  bool accepting = true;
  bool stopping = false;
  bool stopped = false;
  bool more_to_write = false;
  std::optional<std::pair<std::uint64_t, std::string>> close_all;
  Stats stats;
  std::thread io;

  ~Core() {
    sodium_memzero(token_secret.data(), token_secret.size());
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
    for (int f : {fd, efd, epfd})
      if (f >= 0) ::close(f);
  }

  void poke() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
  }

  void run();
  void handle_datagram(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                       socklen_t fromlen, const Arrival& arrival);
  // A new peer's first Initial: refused, asked to prove its address with a
  // Retry, or given a slot.
  void handle_new_peer(const std::uint8_t* data, std::size_t len, const ngtcp2_pkt_hd& hd,
                       const sockaddr_storage& from, socklen_t fromlen, const Arrival& arrival);
  void start_client(const std::shared_ptr<ConnState>& cs);
  // `odcid` is the client's first destination id when a Retry came before.
  Status init_server_conn(const std::shared_ptr<ConnState>& cs, const ngtcp2_pkt_hd& hd,
                          const ngtcp2_cid* odcid);
  void read_into(ConnState& cs, const std::uint8_t* data, std::size_t len);
  void apply_requests(ConnState& cs);
  void handle_expiry(ConnState& cs, ngtcp2_tstamp ts);
  void write_conn(ConnState& cs);
  // Sends from `source` when it is a specific address (the one the peer
  // wrote to), else lets the kernel choose.
  void send_to(const std::uint8_t* data, std::size_t len, const sockaddr_storage& to,
               socklen_t tolen, const sockaddr_storage& source, unsigned ifindex);
  void send_to(const std::uint8_t* data, std::size_t len, const ConnState& cs) {
    send_to(data, len, cs.remote, cs.remote_len, cs.local, cs.local_ifindex);
  }
  void close_conn(ConnState& cs, const ngtcp2_connection_close_error* ccerr, std::string reason);
  // Closes with an application error `code`, sending `wire_reason` to the peer
  // and keeping `reason` as the connection's own.
  void close_with_code(ConnState& cs, std::uint64_t code, std::string_view wire_reason,
                       std::string reason);
  void mark_closed(ConnState& cs, std::string reason);
  void fail_lib(ConnState& cs, int rv);
  void reap();
  void register_cid(const std::shared_ptr<ConnState>& cs, const std::uint8_t* data,
                    std::size_t len);
  int timeout_ms();
  void note_rx(std::size_t n) {
    stats.max_receive_buffered = std::max(stats.max_receive_buffered, n);
  }
};

}  // namespace nembrosa::transport::detail
