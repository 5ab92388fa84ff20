// The endpoint's shared state: the I/O thread's Core, its connections and
// their streams. Internal to the transport; every field is guarded by
// Core::mutex (see endpoint.cpp).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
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
  std::string close_reason;
  std::condition_variable_any cv;  // every change a caller may wait for

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  sockaddr_storage local{};
  socklen_t local_len = 0;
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
                       socklen_t fromlen);
  void start_client(const std::shared_ptr<ConnState>& cs);
  Status init_server_conn(const std::shared_ptr<ConnState>& cs, const ngtcp2_pkt_hd& hd);
  void read_into(ConnState& cs, const std::uint8_t* data, std::size_t len);
  void apply_requests(ConnState& cs);
  void handle_expiry(ConnState& cs, ngtcp2_tstamp ts);
  void write_conn(ConnState& cs);
  void send_to(const std::uint8_t* data, std::size_t len, const sockaddr_storage& to,
               socklen_t tolen);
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
