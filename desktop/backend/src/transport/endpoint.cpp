// The endpoint's I/O thread and everything it owns: the UDP socket, the
// ngtcp2 connections and their GnuTLS sessions.
//
// Every field of the state (detail/state.hpp) is guarded by Core::mutex. The
// I/O thread holds it while it runs ngtcp2 and releases it only around
// epoll_wait; callers take it to move bytes in and out of the stream buffers
// and to leave requests, then wake the thread through the eventfd.
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/signal_stack.hpp"
#include "core/logging.hpp"
#include "transport/detail/address.hpp"
#include "transport/detail/callbacks.hpp"
#include "transport/detail/state.hpp"
#include "transport/detail/tls.hpp"
#include "transport/transport.hpp"

namespace nembrosa::transport {
namespace detail {

namespace {

// Length of the connection ids this endpoint chooses. Short-header packets carry an id without its
// length, so handle_datagram has to pass this number to the decoder. An id handed out with another
// length would be cut wrongly there and its packets would miss by_cid.
constexpr std::size_t kCidLen = 18;
// Largest piece write_all copies into a stream's send queue at one time, so a big write becomes
// several queue entries.
constexpr std::size_t kTxPiece = 16 * 1024;
// Packets write_conn sends for one connection before the others get their turn. Hitting the limit
// sets more_to_write, which makes the next epoll_wait return at once.
constexpr int kMaxPacketsPerRound = 64;
// Datagrams taken from the socket before timers and writes run again. What is left is not lost:
// epoll is level-triggered here and reports the socket again.
constexpr int kMaxReadsPerRound = 512;
// A Retry token comes back within one round trip; a few seconds covers a slow
// mobile link and keeps a captured token from being replayed for long.
constexpr std::chrono::milliseconds kRetryTokenLifetime{10'000};

// Why a peer closed, from its CONNECTION_CLOSE. The peer's reason text ends up
// in logs and messages: printable ASCII only, and not much of it.
std::string peer_close_text(const ngtcp2_connection_close_error& ccerr) {
  std::string reason;
  for (std::size_t i = 0; i < ccerr.reasonlen && reason.size() < 120; ++i) {
    char c = static_cast<char>(ccerr.reason[i]);
    reason.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  // Holds the separator as well, so an empty reason leaves no trailing colon: code 7 with reason
  // "bye" gives "closed by the peer (code 7): bye", without a reason just "closed by the peer
  // (code 7)".
  std::string suffix = reason.empty() ? "" : ": " + reason;
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return fmt::format("closed by the peer (code {}){}", ccerr.error_code, suffix);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if (ccerr.error_code == NGTCP2_CONNECTION_REFUSED)
        return fmt::format("the peer refused the connection{}", suffix);
      // QUIC reserves 256 error codes for TLS, with the alert in the low byte: 0x12a minus 0x100
      // is 0x2a, alert 42.
      if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code < NGTCP2_CRYPTO_ERROR + 0x100)
        return fmt::format("the peer failed the TLS handshake ({})",
                           tls_alert_text(ccerr.error_code - NGTCP2_CRYPTO_ERROR));
      if (ccerr.error_code == 0) return fmt::format("closed by the peer{}", suffix);
      // An application close before the handshake finished travels masked.
      if (ccerr.error_code == NGTCP2_APPLICATION_ERROR)
        return "closed by the peer during the handshake";
      return fmt::format("closed by the peer (transport error {:#x}){}", ccerr.error_code, suffix);
    default:
      return "closed by the peer";
  }
}

// The destination of a received datagram, in the socket's family (an IPv4
// peer of a dual-stack socket as a mapped address); tolen 0 when absent.
Arrival arrival_of(msghdr& msg, sa_family_t family) {
  Arrival a;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    // The family test comes first because the result must have the same family as the socket:
    // handle_new_peer later copies the port in by that family, and send_to picks the control
    // message by it. The port of the result is not filled in here, as packet info carries none.
    if (family == AF_INET && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO &&
        cm->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      // Copied out instead of read through a cast pointer, since control data has no guaranteed
      // alignment for this struct.
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cm), sizeof info);
      auto& to = reinterpret_cast<sockaddr_in&>(a.to);
      to.sin_family = AF_INET;
      to.sin_addr = info.ipi_addr;
      a.tolen = sizeof(sockaddr_in);
      a.ifindex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (family == AF_INET6 && cm->cmsg_level == IPPROTO_IPV6 &&
               cm->cmsg_type == IPV6_PKTINFO && cm->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cm), sizeof info);
      auto& to = reinterpret_cast<sockaddr_in6&>(a.to);
      to.sin6_family = AF_INET6;
      to.sin6_addr = info.ipi6_addr;
      a.tolen = sizeof(sockaddr_in6);
      a.ifindex = info.ipi6_ifindex;
    }
  }
  return a;
}

// Waits until pred holds, the deadline passes or a stop is requested, and returns the value of
// pred at that moment. True therefore means the condition holds, even if the deadline passed as
// well. The lock is released while sleeping and held again on return, so the caller may look at
// the guarded state directly.
template <class Pred>
bool wait_on(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Wait& wait,
             Pred pred) {
  // The maximum time point stands for no deadline.
  if (wait.deadline == Clock::time_point::max()) return cv.wait(lock, wait.stop, pred);
  return cv.wait_until(lock, wait.stop, wait.deadline, pred);
}

// Called after wait_on returned false. A requested stop wins over the deadline, so a wait that ran
// into both is reported as cancelled.
Error wait_failure(const Wait& wait, std::string_view what) {
  if (wait.stop.stop_requested()) return Error(fmt::format("{}: cancelled", what));
  return Error(fmt::format("{}: timed out", what));
}

}  // namespace

// Makes datagrams sent to this id reach the connection. The key is kept in two places: by_cid for
// the lookup and cs->cids so that reap can remove every entry again. An id put into by_cid alone
// would leave the map pointing at a closed connection.
void Core::register_cid(const std::shared_ptr<ConnState>& cs, const std::uint8_t* data,
                        std::size_t len) {
  std::string key(reinterpret_cast<const char*>(data), len);
  by_cid[key] = cs;
  cs->cids.push_back(std::move(key));
}

// Sends one datagram, leaving from `source` unless that is the unspecified address, in which case
// the kernel chooses. Send errors are not reported to the caller; to QUIC such a datagram looks
// like one lost on the way.
void Core::send_to(const std::uint8_t* data, std::size_t len, const sockaddr_storage& to,
                   socklen_t tolen, const sockaddr_storage& source, unsigned ifindex) {
  // The const_casts here and below serve the msghdr types only; sendmsg does not write to the
  // payload or the address.
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // On a wildcard bind the kernel would pick the source by its routes, which
  // on a host with several addresses need not be the one the peer wrote to;
  // the peer drops replies from any other.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  if (!is_unspecified(source)) {
    msg.msg_control = control;
    auto* cm = reinterpret_cast<cmsghdr*>(control);
    if (source.ss_family == AF_INET) {
      in_pktinfo info{};
      info.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(source).sin_addr;
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      // cmsg_len counts header and data without the trailing padding, msg_controllen includes it,
      // hence CMSG_LEN here and CMSG_SPACE below. The buffer is sized for the IPv6 struct, the
      // larger of the two.
      cm->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(cm), &info, sizeof info);
      msg.msg_controllen = CMSG_SPACE(sizeof info);
    } else {
      in6_pktinfo info{};
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6&>(source).sin6_addr;
      // A link-local address means nothing without its interface, so the index the datagram
      // arrived on goes back with the reply. The IPv4 branch leaves the index at zero and lets
      // routing choose the interface.
      info.ipi6_ifindex = ifindex;
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(cm), &info, sizeof info);
      msg.msg_controllen = CMSG_SPACE(sizeof info);
    }
  }
  // A full socket buffer drops the datagram; QUIC's loss recovery resends it.
  ssize_t n;
  // Retries only when a signal interrupted the call; any other failure counts as a lost packet.
  do {
    n = ::sendmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
}

// Moves a connection to Closed and wakes everyone waiting on it. The first reason stays, since
// later calls return at once. Nothing is freed here: callers up the stack, such as write_conn and
// read_into, still hold the connection, so ngtcp2 and GnuTLS state stays until reap runs.
void Core::mark_closed(ConnState& cs, std::string reason) {
  if (cs.phase == Phase::Closed) return;
  cs.phase = Phase::Closed;
  cs.close_reason = std::move(reason);
  if (cs.server)
    log::debug(kLogTarget, "connection from {} ended: {}", address_text(cs.remote),
               cs.close_reason);
  for (auto& [id, st] : cs.streams) {
    // A stream whose peer already finished keeps its clean end. Otherwise the reader gets the
    // close reason, but only after the buffered bytes, because read_chunk looks at those first.
    if (!st->rx_fin && !st->rx_error) st->rx_error = cs.close_reason;
    if (!st->tx_error) st->tx_error = cs.close_reason;
  }
  // Waiters in open_bi watch only req->done. A request left out here would keep its caller blocked
  // until its own deadline.
  for (auto& req : cs.open_requests) {
    req->done = true;
    req->error = cs.close_reason;
  }
  cs.open_requests.clear();
  // Two audiences: cs.cv wakes callers waiting on this connection or its streams, Core::cv those
  // waiting on the endpoint.
  cs.cv.notify_all();
  cv.notify_all();
}

// Tells the peer, then marks the connection closed. The close packet is sent once and not
// repeated, because reap drops the connection and its ids in the same or the next round. If ngtcp2
// has nothing to write or fails, the connection is closed locally all the same.
void Core::close_conn(ConnState& cs, const ngtcp2_connection_close_error* ccerr,
                      std::string reason) {
  if (cs.phase == Phase::Closed) return;
  // While closing, a close packet has already been written, and a draining endpoint must not send
  // at all.
  if (cs.conn != nullptr && !ngtcp2_conn_is_in_closing_period(cs.conn) &&
      !ngtcp2_conn_is_in_draining_period(cs.conn)) {
    std::uint8_t buf[kMaxDatagram];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(cs.conn, &ps.path, &pi, buf, sizeof buf,
                                                        ccerr, now_ts());
    if (n > 0) send_to(buf, static_cast<std::size_t>(n), cs);
  }
  mark_closed(cs, std::move(reason));
}

// Closes with an application error code. `wire_reason` goes to the peer, `reason` is what local
// callers see in close_reason. The error struct keeps a pointer to wire_reason, which has to stay
// valid until close_conn has written the packet.
void Core::close_with_code(ConnState& cs, std::uint64_t code, std::string_view wire_reason,
                           std::string reason) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(wire_reason.data()), wire_reason.size());
  close_conn(cs, &ccerr, std::move(reason));
}

// Turns an ngtcp2 failure into a close packet and a local reason. Crypto and callback failures are
// sent as a TLS alert; the rest use the transport code ngtcp2 derives from rv.
void Core::fail_lib(ConnState& cs, int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string reason;
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    std::uint8_t alert = cs.conn != nullptr ? ngtcp2_conn_get_tls_alert(cs.conn) : 0;
    // A check that failed outside GnuTLS's own alert handling leaves text in tls_failure but no
    // alert. Alert 0 would read as close_notify at the peer, so one that fits the side's likely
    // check is put in.
    if (!cs.tls_failure.empty() && alert == 0)
      alert = cs.server ? 120 /* no_application_protocol */ : 42 /* bad_certificate */;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    reason = !cs.tls_failure.empty()
                 ? fmt::format("TLS handshake failed: {}", cs.tls_failure)
                 : fmt::format("TLS handshake failed ({})", tls_alert_text(alert));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    reason = fmt::format("connection failed: {}", ngtcp2_strerror(rv));
  }
  close_conn(cs, &ccerr, std::move(reason));
}

// Creates the ngtcp2 connection and TLS session for a client's first packet. `odcid` is the
// client's first destination id, recovered from a Retry token, or null when no Retry took place.
// On an error cs may already own a connection; the caller marks it closed and reap frees it.
Status Core::init_server_conn(const std::shared_ptr<ConnState>& cs, const ngtcp2_pkt_hd& hd,
                              const ngtcp2_cid* odcid) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, limits, true);
  if (odcid != nullptr) {
    // The client proved its address: its first id came back inside the
    // token, and the id it writes to now is the one our Retry gave it.
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    // The client compares the ids in the transport parameters with those it used and saw, and
    // gives up the handshake on a mismatch. Without a Retry, the id in this packet is the one it
    // first chose.
    params.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&cs->local), cs->local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&cs->remote), cs->remote_len},
                   nullptr};
  ngtcp2_callbacks cb = make_callbacks(true);
  if (int rv = ngtcp2_conn_server_new(&cs->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                      &params, nullptr, cs.get());
      rv != 0)
    return Error(fmt::format("ngtcp2_conn_server_new: {}", ngtcp2_strerror(rv)));
  NEMBROSA_TRY(init_tls(*cs, cred, alpns));
  // Both ids are needed: the client keeps writing to the id it made up until it has seen ours, so
  // its further Initial packets arrive under hd.dcid. They are registered last, so a failed setup
  // leaves nothing in by_cid.
  register_cid(cs, scid.data, scid.datalen);
  register_cid(cs, hd.dcid.data, hd.dcid.datalen);
  return {};
}

// Takes a connection left by Endpoint::connect from Pending to Handshaking. It runs on the I/O
// thread, and the first packet goes out in the write_conn pass of the same round. A failure closes
// the connection, which wakes connect with the reason.
void Core::start_client(const std::shared_ptr<ConnState>& cs) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, limits, false);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  randombytes_buf(dcid.data, dcid.datalen);
  randombytes_buf(scid.data, scid.datalen);
  cs->local = local;
  cs->local_len = local_len;
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&cs->local), cs->local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&cs->remote), cs->remote_len},
                   nullptr};
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&cs->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, cs.get());
  if (rv != 0) {
    mark_closed(*cs, fmt::format("cannot create the connection: {}", ngtcp2_strerror(rv)));
    return;
  }
  if (auto st = init_tls(*cs, cred, alpns); !st) {
    mark_closed(*cs, st.error().message());
    return;
  }
  // Only our own id is registered. The random dcid merely addresses the server until that answers
  // with an id of its choice; nothing is sent to us under it.
  register_cid(cs, scid.data, scid.datalen);
  cs->phase = Phase::Handshaking;
}

// Feeds one datagram to ngtcp2 and acts on the result. Callbacks run inside ngtcp2_conn_read_pkt
// and can change the phase, streams and buffers of cs before it returns.
void Core::read_into(ConnState& cs, const std::uint8_t* data, std::size_t len) {
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&cs.local), cs.local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&cs.remote), cs.remote_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // Taken before the read, so that the step to Established is noticed exactly once and the
  // connection enters accept_queue one time.
  bool was_established = cs.phase == Phase::Established;
  int rv = ngtcp2_conn_read_pkt(cs.conn, &path, &pi, data, len, now_ts());
  if (rv == 0) {
    if (cs.server && !was_established && cs.phase == Phase::Established) {
      log::debug(kLogTarget, "connection from {} established", address_text(cs.remote));
      // The queue needs the shared_ptr, and only a reference is at hand. The search relies on
      // handle_new_peer having put the connection into conns before its first read.
      for (auto& c : conns)
        if (c.get() == &cs) accept_queue.push_back(c);
      cv.notify_all();
    }
    return;
  }
  // The peer closed the connection. It expects no answer, so this goes straight to mark_closed
  // instead of close_conn.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(cs.conn, &ccerr);
    mark_closed(cs, peer_close_text(ccerr));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    mark_closed(cs, "the connection was dropped");
    return;
  }
  if (rv == NGTCP2_ERR_CLOSING) return;
  fail_lib(cs, rv);
}

// Routes a datagram by its destination connection id: a known id goes to its connection, an
// unknown one can only start a new connection, and only on a server. What fits neither is dropped
// without a reply.
void Core::handle_datagram(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                           socklen_t fromlen, const Arrival& arrival) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid.find(key); it != by_cid.end()) {
    auto cs = it->second;
    if (cs->phase == Phase::Closed) return;
    // No migration: a connection lives on the address pair it began on.
    if (!same_address(from, cs->remote)) return;
    // The local half of the address pair is checked too, but only where it is known: the kernel
    // has to have reported a destination, and the connection must not be on a wildcard address.
    if (cs->server && arrival.tolen != 0 && !is_unspecified(cs->local) &&
        !same_host(arrival.to, cs->local))
      return;
    read_into(*cs, data, len);
    return;
  }
  if (!server) return;
  ngtcp2_pkt_hd hd;
  // Accepts only a packet that can open a connection. Late packets for connections already reaped
  // fail here and go no further.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  handle_new_peer(data, len, hd, from, fromlen, arrival);
}

// Decides what a first packet gets: refusal, a Retry or a connection. The checks run from cheap to
// costly: the endpoint's limit, then the token, then a count over the connections for the limit
// per address and the number of open handshakes. No ConnState exists until they have passed.
void Core::handle_new_peer(const std::uint8_t* data, std::size_t len, const ngtcp2_pkt_hd& hd,
                           const sockaddr_storage& from, socklen_t fromlen,
                           const Arrival& arrival) {
  // Replies leave from the address the peer wrote to, on the bound port.
  sockaddr_storage source = local;
  socklen_t source_len = local_len;
  if (arrival.tolen != 0) {
    source = arrival.to;
    source_len = arrival.tolen;
    if (source.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in&>(source).sin_port =
          reinterpret_cast<const sockaddr_in&>(local).sin_port;
    else
      reinterpret_cast<sockaddr_in6&>(source).sin6_port =
          reinterpret_cast<const sockaddr_in6&>(local).sin6_port;
  }
  std::uint8_t buf[kMaxDatagram];
  // Turns the peer away without keeping any state for it.
  auto refuse = [&](std::uint64_t error_code, std::string_view why) {
    // The ids are swapped on purpose: the client's source id becomes the destination of the reply.
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
        buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, error_code,
        reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
    if (n > 0) send_to(buf, static_cast<std::size_t>(n), from, fromlen, source, arrival.ifindex);
    log::debug(kLogTarget, "refused a connection from {}: {}", address_text(from), why);
  };

  // conns still contains closed connections until reap runs, so a slot frees up at the next round
  // and not at the close itself.
  if (!accepting || conns.size() >= limits.max_connections) {
    ++stats.refused;
    refuse(NGTCP2_CONNECTION_REFUSED,
           accepting ? "too many connections" : "not accepting connections");
    return;
  }

  ngtcp2_tstamp ts = now_ts();
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // The token is bound to the peer's address, the QUIC version and the id our Retry gave out,
    // here hd.dcid. On success odcid receives the client's first id, which init_server_conn needs.
    // The secret is random for each endpoint, so tokens from an earlier run fail.
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(),
            hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&from), fromlen, &hd.dcid,
            to_duration(kRetryTokenLifetime), ts) != 0) {
      ++stats.tokens_rejected;
      refuse(NGTCP2_INVALID_TOKEN, "invalid address validation token");
      return;
    }
    validated = true;
  }
  // Other tokens (we hand out none in NEW_TOKEN) count as no token.

  std::size_t from_host = 0;
  std::size_t handshaking = 0;
  std::shared_ptr<ConnState> unproven;  // the oldest handshake of this host that proved nothing
  for (auto& c : conns) {
    if (c->phase == Phase::Closed) continue;
    if (c->phase == Phase::Handshaking) ++handshaking;
    if (!same_host(c->remote, from)) continue;
    ++from_host;
    // New connections are appended to conns and reap keeps the order, so the first match is the
    // oldest.
    if (c->phase == Phase::Handshaking && !c->validated && !unproven) unproven = c;
  }

  // Answers with a Retry and remembers nothing: the client's first id travels inside the token and
  // comes back with its next Initial, which starts over in handle_new_peer.
  auto send_retry = [&] {
    ngtcp2_cid retry_scid;
    retry_scid.datalen = kCidLen;
    randombytes_buf(retry_scid.data, retry_scid.datalen);
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
        token, token_secret.data(), token_secret.size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(&from), fromlen, &retry_scid, &hd.dcid, ts);
    if (tokenlen < 0) return;
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid,
                                               &hd.dcid, token,
                                               static_cast<std::size_t>(tokenlen));
    if (n <= 0) return;
    ++stats.retries_sent;
    send_to(buf, static_cast<std::size_t>(n), from, fromlen, source, arrival.ifindex);
    log::debug(kLogTarget, "asked {} to validate its address ({} handshakes under way)",
               address_text(from), handshaking);
  };

  if (from_host >= limits.max_connections_per_address) {
    // Handshakes that proved nothing may come from someone spoofing this
    // address to lock its owner out: a peer that proves the address takes
    // the place of the oldest of them. Proven connections are never displaced.
    if (!unproven) {
      ++stats.refused;
      refuse(NGTCP2_CONNECTION_REFUSED, "too many connections from this address");
      return;
    }
    if (!validated) {
      send_retry();
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED,
                                                      nullptr, 0);
    // Marks the old handshake closed but leaves it in conns until reap. The new connection still
    // fits, since conns.size() was below max_connections at the top.
    close_conn(*unproven, &ccerr, "replaced by a peer that proved its address");
    ++stats.evicted;
  } else if (!validated &&
             handshaking >= std::max<std::size_t>(1, limits.max_connections / 2)) {
    // With half of the allowed connections still in handshake, newcomers must prove their address
    // first. For max_connections 100 that starts at 50 open handshakes; for 1 the half rounds to
    // 0, and max() keeps the threshold at 1 so that the first peer is not sent away.
    send_retry();
    return;
  }

  auto cs = std::make_shared<ConnState>();
  cs->core = this;
  cs->server = true;
  cs->phase = Phase::Handshaking;
  cs->local = source;
  cs->local_len = source_len;
  cs->local_ifindex = arrival.ifindex;
  cs->validated = validated;
  cs->remote = from;
  cs->remote_len = fromlen;
  // Added before the setup, so that after a failure reap finds the connection and frees what was
  // already created.
  conns.push_back(cs);
  if (auto st = init_server_conn(cs, hd, validated ? &odcid : nullptr); !st) {
    log::warn(kLogTarget, "cannot set up a connection from {}: {}", address_text(from), st.error());
    mark_closed(*cs, st.error().message());
    return;
  }
  // The packet that led here holds the client's handshake data and must be processed as the
  // connection's first one.
  read_into(*cs, data, len);
}

// Carries out what callers left in cs since the last round. Callers may not call ngtcp2
// themselves, so closes, keep-alive changes, read credit and new streams pass through here. A
// close comes first and ends the round for this connection; mark_closed then fails the waiting
// open requests.
void Core::apply_requests(ConnState& cs) {
  if (cs.phase == Phase::Closed || cs.conn == nullptr) return;
  if (cs.close_request) {
    auto [code, reason] = *cs.close_request;
    cs.close_request.reset();
    close_with_code(cs, code, reason, fmt::format("closed locally (code {})", code));
    return;
  }
  // An optional bool: it is set when there is a change, and its value says on or off. A third of
  // the idle timeout leaves room for lost pings: with 30 s, one goes out after 10 s of silence.
  // Off passes 0.
  if (cs.keep_alive_change) {
    ngtcp2_conn_set_keep_alive_timeout(
        cs.conn, *cs.keep_alive_change ? to_duration(limits.idle_timeout) / 3 : 0);
    cs.keep_alive_change.reset();
  }
  // Applies to server connections whose caller has not yet called header_received, which moves the
  // deadline to the maximum.
  if (cs.server && cs.phase == Phase::Established && Clock::now() >= cs.header_deadline) {
    static constexpr std::string_view kWhy = "header deadline passed";
    log::debug(kLogTarget, "closing {}: {}", address_text(cs.remote), kWhy);
    close_with_code(cs, kCodeHeaderTimeout, kWhy, std::string(kWhy));
    return;
  }
  // A copy: shutting a stream's read side can close it, which erases it from the map.
  auto streams = cs.streams;
  for (auto& [id, st] : streams) {
    if (st->stop_pending) {
      st->stop_pending = false;
      ngtcp2_conn_shutdown_stream_read(cs.conn, id, st->stop_code);
    }
    // Credit is what the reader has consumed, not what arrived. The peer may send that much more,
    // on the stream and on the whole connection; both limits have to grow, or the one left behind
    // would stall the peer in time.
    if (st->credit_pending > 0) {
      ngtcp2_conn_extend_max_stream_offset(cs.conn, id, st->credit_pending);
      ngtcp2_conn_extend_max_offset(cs.conn, st->credit_pending);
      st->credit_pending = 0;
    }
  }
  while (!cs.open_requests.empty()) {
    auto req = cs.open_requests.front();
    cs.open_requests.pop_front();
    // Done is set whatever the outcome, because open_bi waits for nothing else. A peer that allows
    // no further stream is thus an immediate error, not a wait for a free slot.
    req->done = true;
    std::int64_t id = -1;
    int rv = cs.phase == Phase::Established ? ngtcp2_conn_open_bidi_stream(cs.conn, &id, nullptr)
                                            : NGTCP2_ERR_INVALID_STATE;
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      req->error = "the peer allows no further stream";
    } else if (rv != 0) {
      req->error = fmt::format("cannot open a stream: {}", ngtcp2_strerror(rv));
    } else {
      auto st = std::make_shared<StreamState>();
      st->id = id;
      cs.streams[id] = st;
      req->stream = st;
    }
    cs.cv.notify_all();
  }
}

// Runs the timers of ngtcp2 that are due: loss detection, delayed acknowledgements, idle and
// handshake timeouts. The last two close without a packet, as the peer has been silent; other
// errors go through fail_lib, which does tell it.
void Core::handle_expiry(ConnState& cs, ngtcp2_tstamp ts) {
  if (cs.phase == Phase::Closed || cs.conn == nullptr) return;
  if (ngtcp2_conn_get_expiry(cs.conn) > ts) return;
  int rv = ngtcp2_conn_handle_expiry(cs.conn, ts);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    mark_closed(cs, "idle timeout");
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    log::debug(kLogTarget, "handshake with {} timed out", address_text(cs.remote));
    mark_closed(cs, "handshake timed out");
  } else {
    fail_lib(cs, rv);
  }
}

// Sends what the connection has to send, up to kMaxPacketsPerRound packets. Each pass offers
// ngtcp2 the first ready stream, or no stream at all, so that acknowledgements, handshake data and
// other control frames go out even without stream data.
void Core::write_conn(ConnState& cs) {
  if (cs.phase == Phase::Closed || cs.phase == Phase::Pending || cs.conn == nullptr) return;
  std::uint8_t buf[kMaxDatagram];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();
  // Streams that have something to send; one that turns out to be blocked by
  // the peer's flow control waits for the next round.
  std::vector<std::shared_ptr<StreamState>> ready;
  for (auto& [id, s] : cs.streams)
    if (s->wants_send()) ready.push_back(s);
  for (int i = 0; i < kMaxPacketsPerRound; ++i) {
    std::erase_if(ready, [](const auto& s) { return !s->wants_send(); });
    std::shared_ptr<StreamState> st = ready.empty() ? nullptr : ready.front();
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (st) {
      sid = st->id;
      for (auto& c : st->tx) {
        // tx_sent and the chunk offsets both count from the start of the stream. With chunks at 0
        // (16384 bytes) and 16384 (5000 bytes) and tx_sent at 20000, the second one matches: 3616
        // bytes are skipped and 1384 offered. Sent chunks stay in tx, since ngtcp2 refers to their
        // memory until the peer acknowledges them.
        if (st->tx_sent >= c.offset && st->tx_sent < c.offset + c.data.size()) {
          std::size_t skip = static_cast<std::size_t>(st->tx_sent - c.offset);
          vec.base = c.data.data() + skip;
          vec.len = c.data.size() - skip;
          vcnt = 1;
          break;
        }
      }
      // FIN is offered only together with the last byte: 20000 + 1384 equals a tx_end of 21384.
      // When everything was sent before finish(), vec.len is 0 and the test still holds, so an
      // empty final frame goes out.
      if (st->fin_requested && st->tx_sent + vec.len == st->tx_end)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when the packet holds no stream frame. A value of 0 is different: the frame was
    // written without data, as with a lone FIN.
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(cs.conn, &ps.path, &pi, buf, sizeof buf, &ndatalen,
                                               flags, sid, vcnt ? &vec : nullptr, vcnt, ts);
    if (n < 0) {
      if (st && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Takes the stream off this call's list only; it is tried again in the next round.
        std::erase(ready, st);
        continue;
      }
      if (st && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // We never shut a sending side ourselves: the peer's STOP_SENDING did.
        if (!st->tx_error) st->tx_error = "the peer stopped the stream";
        cs.cv.notify_all();
        continue;
      }
      fail_lib(cs, static_cast<int>(n));
      return;
    }
    if (st && ndatalen >= 0) {
      st->tx_sent += static_cast<std::uint64_t>(ndatalen);
      // ngtcp2 may take fewer bytes than offered when the packet is full, and the FIN is then left
      // out. It counts as sent only once the last byte has gone.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && st->tx_sent == st->tx_end)
        st->fin_sent = true;
    }
    // Nothing to send now, or the congestion window or pacing forbids it. An incoming
    // acknowledgement or the expiry timer brings the loop back here.
    if (n == 0) {
      // Tells ngtcp2 that a burst ended at ts, from which it works out when pacing permits the
      // next one. The exit after the last pass does the same.
      ngtcp2_conn_update_pkt_tx_time(cs.conn, ts);
      return;
    }
    send_to(buf, static_cast<std::size_t>(n), cs);
  }
  ngtcp2_conn_update_pkt_tx_time(cs.conn, ts);
  more_to_write = true;
}

// Frees the connections that were marked closed. It runs at the end of a round, when no function
// further up still works on one of them. The ConnState itself lives on while a Connection or
// Stream handle holds it, so the close reason can still be read.
void Core::reap() {
  bool removed = false;
  for (auto it = conns.begin(); it != conns.end();) {
    auto& cs = **it;
    if (cs.phase != Phase::Closed) {
      ++it;
      continue;
    }
    for (auto& key : cs.cids) by_cid.erase(key);
    cs.cids.clear();
    // Handles may outlive the map entry. The flag tells write_all and finish that nobody will send
    // for this stream any more.
    for (auto& [id, st] : cs.streams) st->gone = true;
    cs.streams.clear();
    cs.first_remote_bidi.reset();
    if (cs.conn != nullptr) ngtcp2_conn_del(cs.conn);
    cs.conn = nullptr;
    if (cs.tls != nullptr) gnutls_deinit(cs.tls);
    cs.tls = nullptr;
    it = conns.erase(it);
    removed = true;
  }
  if (removed) {
    // A connection that closed before anyone accepted it is not handed out.
    std::erase_if(accept_queue, [](const auto& c) { return c->phase == Phase::Closed; });
    // Wakes wait_idle, whose condition is an empty conns list, not closed connections.
    cv.notify_all();
  }
}

// Milliseconds epoll_wait may sleep: 0 when work is left over, otherwise until the nearest ngtcp2
// timer or header deadline, with one second as the upper bound.
int Core::timeout_ms() {
  if (more_to_write) return 0;
  ngtcp2_tstamp now = now_ts();
  ngtcp2_tstamp next = UINT64_MAX;
  for (auto& cs : conns) {
    if (cs->conn == nullptr || cs->phase == Phase::Closed) continue;
    next = std::min(next, ngtcp2_conn_get_expiry(cs->conn));
    if (cs->header_deadline != Clock::time_point::max())
      next = std::min(next, to_ts(cs->header_deadline));
  }
  if (next == UINT64_MAX) return 1000;
  if (next <= now) return 0;
  // Rounded up, because rounding down would wake the loop before the timer is due and make it
  // spin. With 1.2 ms left, (1,200,000 + 999,999) / 1,000,000 gives 2.
  std::uint64_t ms = (next - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS;
  return static_cast<int>(std::min<std::uint64_t>(ms, 1000));
}

// The I/O thread's loop. A round starts new clients, applies requests, runs timers, writes packets
// and reaps, then sleeps and reads the socket. Requests come before writing so that their effect
// goes out in the same round; reaping comes before the timeout so that dead connections do not
// count in it.
void Core::run() {
  std::unique_lock lock(mutex);
  // Larger than the biggest UDP payload, so an ordinary datagram is not cut.
  std::vector<std::uint8_t> rbuf(65536);
  while (!stopping) {
    more_to_write = false;
    for (auto& cs : std::vector(conns)) {
      // Started before close_all is looked at, so that a client still pending is closed by the
      // same path as the others.
      if (cs->phase == Phase::Pending && !cs->server) start_client(cs);
      if (close_all && cs->phase != Phase::Closed) cs->close_request = close_all;
      apply_requests(*cs);
    }
    // Cleared after one pass: connections made later are not affected by it.
    close_all.reset();
    ngtcp2_tstamp ts = now_ts();
    for (auto& cs : std::vector(conns)) handle_expiry(*cs, ts);
    for (auto& cs : std::vector(conns)) write_conn(*cs);
    reap();

    int timeout = timeout_ms();
    lock.unlock();
    epoll_event events[2];
    int n = ::epoll_wait(epfd, events, 2, timeout);
    lock.lock();
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == efd) {
        std::uint64_t v;
        // Reading resets the eventfd counter, so several pokes count as one wake-up. Left unread,
        // it would stay readable and epoll_wait would no longer sleep.
        [[maybe_unused]] auto r = ::read(efd, &v, sizeof v);
        continue;
      }
      for (int k = 0; k < kMaxReadsPerRound; ++k) {
        sockaddr_storage from{};
        iovec iov{rbuf.data(), rbuf.size()};
        alignas(cmsghdr) std::uint8_t control[256];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(fd, &msg, 0);
        // Usually the socket is empty. Other errors end the batch as well, and epoll reports the
        // socket again if data remains.
        if (got < 0) break;
        // A datagram cut short by the buffer is not the peer's packet.
        if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
        handle_datagram(rbuf.data(), static_cast<std::size_t>(got), from, msg.msg_namelen,
                        arrival_of(msg, local.ss_family));
      }
      more_to_write = true;
    }
  }
  // Closing down: tell every peer, then release all state.
  for (auto& cs : std::vector(conns)) {
    if (cs->phase == Phase::Closed) continue;
    close_with_code(*cs, kCodeShutdown, {}, "the endpoint was closed");
  }
  reap();
  accept_queue.clear();
  // Set after the last reap and under the mutex. connect checks it before adding to conns, so no
  // connection can be queued that no thread would serve.
  stopped = true;
  cv.notify_all();
}

}  // namespace detail

using detail::Core;
using detail::Phase;

namespace {

// Builds everything a Core needs before its thread runs: a bound socket, the eventfd, epoll and
// empty GnuTLS credentials. No thread exists yet, so the fields are filled without the lock.
Result<std::shared_ptr<Core>> open_core(const std::string& address, std::uint16_t port, bool server,
                                        const Limits& limits) {
  auto core = std::make_shared<Core>();
  core->server = server;
  core->limits = limits;
  auto addr = NEMBROSA_TRY(detail::parse_address(address, port));
  core->fd = ::socket(addr.first.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (core->fd < 0) return Error::last_os_error().context("cannot open a UDP socket");
  // Each datagram's destination address, so replies can leave from it.
  int on = 1;
  if (addr.first.ss_family == AF_INET
          ? ::setsockopt(core->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on)
          : ::setsockopt(core->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on))
    return Error::last_os_error().context("cannot ask for packet destinations");
  // Drawn anew for each endpoint; it signs the Retry tokens, which hence work only with the
  // endpoint that issued them.
  randombytes_buf(core->token_secret.data(), core->token_secret.size());
  // The result of the two calls is not checked: the kernel caps the size at its own limit, and a
  // smaller buffer costs speed, not correctness.
  int buf = 4 * 1024 * 1024;
  ::setsockopt(core->fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(core->fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (::bind(core->fd, reinterpret_cast<const sockaddr*>(&addr.first), addr.second) != 0) {
    // Saved at once, because the formatting below may change errno before strerror reads it.
    int err = errno;
    return Error(fmt::format("cannot bind UDP {}: {}", detail::address_text(addr.first),
                             std::strerror(err)));
  }
  // Read back after the bind, since port 0 lets the kernel choose one. The address text, the port
  // and the source of replies are taken from this.
  core->local_len = sizeof core->local;
  ::getsockname(core->fd, reinterpret_cast<sockaddr*>(&core->local), &core->local_len);
  core->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  core->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (core->efd < 0 || core->epfd < 0) return Error::last_os_error().context("cannot set up epoll");
  for (int f : {core->fd, core->efd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = f;
    if (::epoll_ctl(core->epfd, EPOLL_CTL_ADD, f, &ev) != 0)
      return Error::last_os_error().context("cannot set up epoll");
  }
  if (int rv = gnutls_certificate_allocate_credentials(&core->cred); rv != 0)
    return Error(fmt::format("gnutls credentials: {}", gnutls_strerror(rv)));
  return core;
}

// The thread gets a plain pointer and does not keep the Core alive. ~Endpoint joins it while core_
// still holds the Core.
void start_io(const std::shared_ptr<Core>& core) {
  core->io = start_thread([c = core.get()] { c->run(); });
}

}  // namespace

// Opens a server endpoint. The protocols and the key are in place before start_io, because from
// then on the I/O thread may accept a peer and set up a TLS session with them.
Result<std::unique_ptr<Endpoint>> Endpoint::listen(ListenConfig config) {
  // Clears this function's secret key on every way out, the early error returns included.
  struct Wipe {
    Seed& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{config.secret_key};
  if (config.alpns.empty()) return Error("an endpoint needs at least one application protocol");
  std::unique_ptr<Endpoint> ep(new Endpoint());
  ep->id_ = endpoint_id_of(config.secret_key);
  ep->core_ = NEMBROSA_TRY(open_core(config.address, config.port, true, config.limits));
  ep->core_->alpns = config.alpns;
  NEMBROSA_TRY(detail::set_server_key(ep->core_->cred, config.secret_key, ep->id_));
  ep->local_address_ = detail::address_text(ep->core_->local);
  ep->port_ = detail::port_of(ep->core_->local);
  start_io(ep->core_);
  log::info(kLogTarget, "endpoint {} listening on UDP {}", id_text(ep->id_), ep->local_address_);
  return ep;
}

// Opens an endpoint that only connects out: port 0 takes any free port, and with server false,
// packets with an unknown connection id are dropped.
Result<std::unique_ptr<Endpoint>> Endpoint::client(ClientConfig config) {
  std::unique_ptr<Endpoint> ep(new Endpoint());
  ep->core_ = NEMBROSA_TRY(open_core(config.address, 0, false, config.limits));
  ep->local_address_ = detail::address_text(ep->core_->local);
  start_io(ep->core_);
  return ep;
}

// Asks the loop to stop, wakes it and waits until it has closed every connection. core_ is null
// when construction failed early, and the thread may be missing when a later step did.
Endpoint::~Endpoint() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  // Without the wake-up, the loop would notice the flag only after its current sleep, up to a
  // second later.
  core_->poke();
  if (core_->io.joinable()) core_->io.join();
}

Result<Connection> Endpoint::accept(const Wait& wait) {
  std::unique_lock lock(core_->mutex);
  bool ready = detail::wait_on(core_->cv, lock, wait, [&] {
    return !core_->accept_queue.empty() || !core_->accepting || core_->stopped;
  });
  // The queue is looked at before anything else, so connections that finished their handshake are
  // still handed out after stop_accepting or a timeout.
  if (!core_->accept_queue.empty()) {
    auto cs = core_->accept_queue.front();
    core_->accept_queue.pop_front();
    return Connection(core_, cs);
  }
  if (!ready) return detail::wait_failure(wait, "accept");
  return Error("the endpoint no longer accepts connections");
}

// Leaves a new connection in conns for the I/O thread and waits for the handshake to end. The
// fields are set before the push; afterwards the thread may use them as soon as the lock is free.
Result<Connection> Endpoint::connect(std::string_view host, std::uint16_t port,
                                     const EndpointId& expected, std::string_view alpn,
                                     const Wait& wait) {
  auto addr = NEMBROSA_TRY(detail::parse_address(host, port));
  auto cs = std::make_shared<detail::ConnState>();
  cs->core = core_.get();
  cs->remote = addr.first;
  cs->remote_len = addr.second;
  cs->expected = expected;
  cs->alpn = std::string(alpn);
  std::unique_lock lock(core_->mutex);
  if (core_->stopped) return Error("the endpoint is closed");
  core_->conns.push_back(cs);
  core_->poke();
  bool done = detail::wait_on(cs->cv, lock, wait, [&] {
    return cs->phase == Phase::Established || cs->phase == Phase::Closed;
  });
  if (!done) {
    // The thread still owns the attempt, so it is asked to close it. Otherwise the handshake could
    // complete later, with nobody holding the connection.
    cs->close_request = std::pair<std::uint64_t, std::string>{0, "gave up"};
    core_->poke();
    return detail::wait_failure(wait,
                                fmt::format("connecting to {}", detail::address_text(addr.first)));
  }
  if (cs->phase == Phase::Closed)
    return Error(fmt::format("cannot connect to {}: {}", detail::address_text(addr.first),
                             cs->close_reason));
  return Connection(core_, cs);
}

// New peers are refused from now on; existing connections go on. A blocked accept wakes up and
// returns an error once its queue is empty.
void Endpoint::stop_accepting() {
  std::lock_guard lock(core_->mutex);
  core_->accepting = false;
  core_->cv.notify_all();
}

// Leaves the request and returns at once; wait_idle waits for the result. A second call before the
// next round replaces the first.
void Endpoint::close_all(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(core_->mutex);
  core_->close_all = std::pair<std::uint64_t, std::string>{code, std::string(reason)};
  core_->poke();
}

Status Endpoint::wait_idle(const Wait& wait) {
  std::unique_lock lock(core_->mutex);
  if (!detail::wait_on(core_->cv, lock, wait, [&] { return core_->conns.empty(); }))
    return detail::wait_failure(wait, "waiting for the connections to close");
  return {};
}

std::size_t Endpoint::connection_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->conns.size();
}

Stats Endpoint::stats() const {
  std::lock_guard lock(core_->mutex);
  return core_->stats;
}

// Connection

Result<Stream> Connection::accept_bi(const Wait& wait) {
  std::unique_lock lock(core_->mutex);
  auto& cs = *state_;
  bool ready = detail::wait_on(cs.cv, lock, wait, [&] {
    return (cs.first_remote_bidi && !cs.first_taken) || cs.phase == Phase::Closed;
  });
  // A connection hands out the peer's first bidirectional stream, and only once. It is still
  // returned when the connection has just closed, as long as reap has not dropped it.
  if (cs.first_remote_bidi && !cs.first_taken) {
    cs.first_taken = true;
    return Stream(core_, state_, cs.first_remote_bidi);
  }
  if (!ready) return detail::wait_failure(wait, "waiting for a stream");
  if (cs.first_taken) return Error("the connection's stream was taken already");
  return Error(fmt::format("no stream was opened: {}", cs.close_reason));
}

Result<Stream> Connection::open_bi(const Wait& wait) {
  std::unique_lock lock(core_->mutex);
  auto& cs = *state_;
  if (cs.phase == Phase::Closed) return Error(cs.close_reason);
  // Shared with the I/O thread, so the request stays valid when the caller gives up before it is
  // answered.
  auto req = std::make_shared<detail::OpenRequest>();
  cs.open_requests.push_back(req);
  core_->poke();
  if (!detail::wait_on(cs.cv, lock, wait, [&] { return req->done; }))
    return detail::wait_failure(wait, "opening a stream");
  if (req->error) return Error(*req->error);
  return Stream(core_, state_, req->stream);
}

void Connection::set_keep_alive(bool on) {
  std::lock_guard lock(core_->mutex);
  state_->keep_alive_change = on;
  core_->poke();
}

void Connection::header_received() {
  std::lock_guard lock(core_->mutex);
  // The maximum takes the deadline out of both apply_requests and timeout_ms. No wake-up is
  // needed, since a sleep that is too short does no harm.
  state_->header_deadline = Clock::time_point::max();
}

// Only leaves the request; the close packet goes out in the next round. wait_closed tells when it
// has taken effect.
void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(core_->mutex);
  if (state_->phase == Phase::Closed) return;
  state_->close_request = std::pair<std::uint64_t, std::string>{code, std::string(reason)};
  core_->poke();
}

Status Connection::wait_closed(const Wait& wait) {
  std::unique_lock lock(core_->mutex);
  if (!detail::wait_on(state_->cv, lock, wait, [&] { return state_->phase == Phase::Closed; }))
    return detail::wait_failure(wait, "waiting for the connection to close");
  return {};
}

bool Connection::is_closed() const {
  std::lock_guard lock(core_->mutex);
  return state_->phase == Phase::Closed;
}

std::string Connection::close_reason() const {
  std::lock_guard lock(core_->mutex);
  return state_->close_reason;
}

std::string Connection::remote_address() const {
  std::lock_guard lock(core_->mutex);
  return detail::address_text(state_->remote);
}

// Stream

std::int64_t Stream::id() const { return state_->id; }

// Returns up to `max` bytes, waiting for the first of them. Buffered bytes come before an error or
// the end of the stream, and the end arrives as an empty chunk of its own after the last data.
Result<Chunk> Stream::read_chunk(std::size_t max, const Wait& wait) {
  max = std::min(max, kMaxChunk);
  std::unique_lock lock(core_->mutex);
  auto& st = *state_;
  bool ready = detail::wait_on(conn_->cv, lock, wait, [&] {
    return st.rx_bytes > 0 || st.rx_fin || st.rx_error || st.rx_stopped;
  });
  if (st.rx_stopped) return Error("the stream was stopped");
  if (st.rx_bytes > 0 && max > 0) {
    Chunk chunk;
    chunk.data.reserve(std::min(max, st.rx_bytes));
    while (chunk.data.size() < max && !st.rx.empty()) {
      auto& front = st.rx.front();
      // rx_front is how much of the first buffer was read already. With a 1000-byte buffer,
      // rx_front 400 and 500 bytes wanted, 500 are taken and 100 stay for the next call.
      std::size_t take = std::min(max - chunk.data.size(), front.size() - st.rx_front);
      chunk.data.insert(chunk.data.end(), front.begin() + static_cast<std::ptrdiff_t>(st.rx_front),
                        front.begin() + static_cast<std::ptrdiff_t>(st.rx_front + take));
      st.rx_front += take;
      if (st.rx_front == front.size()) {
        st.rx.pop_front();
        st.rx_front = 0;
      }
    }
    st.rx_bytes -= chunk.data.size();
    // Reading is what lets the peer send more: apply_requests passes this credit on to ngtcp2. A
    // reader that stops calling thereby slows the peer down.
    st.credit_pending += chunk.data.size();
    core_->poke();
    return chunk;
  }
  if (st.rx_error) return Error(*st.rx_error);
  if (st.rx_fin) return Chunk{{}, true};
  if (!ready) return detail::wait_failure(wait, "reading");
  return Error("nothing to read");
}

// Fills `out` completely or fails. The deadline in `wait` is a point in time and so covers the
// whole read, not each chunk. Bytes read before a failure are consumed and not put back.
Status Stream::read_exact(std::span<std::uint8_t> out, const Wait& wait) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto chunk = read_chunk(out.size() - got, wait);
    if (!chunk) return std::move(chunk).error();
    if (chunk->end)
      return Error(fmt::format("the stream ended after {} of {} bytes", got, out.size()));
    std::memcpy(out.data() + got, chunk->data.data(), chunk->data.size());
    got += chunk->data.size();
  }
  return {};
}

// Drops further input and asks the peer, through apply_requests, to stop sending with `code`.
// Readers wake up and get an error. Calls after the first have no effect.
void Stream::stop(std::uint64_t code) {
  std::lock_guard lock(core_->mutex);
  auto& st = *state_;
  if (st.rx_stopped) return;
  st.rx_stopped = true;
  st.stop_pending = !st.gone;
  st.stop_code = code;
  // What is buffered is dropped; its credit goes back to the connection.
  st.credit_pending += st.rx_bytes;
  st.rx.clear();
  st.rx_front = 0;
  st.rx_bytes = 0;
  core_->poke();
  conn_->cv.notify_all();
}

// Copies the data into the send queue, waiting whenever the queue has reached send_buffer.
// Returning means queued, not delivered. After an error, a part of the data may already be queued
// or sent.
Status Stream::write_all(std::span<const std::uint8_t> data, const Wait& wait) {
  std::unique_lock lock(core_->mutex);
  auto& st = *state_;
  // At least 1, because with a limit of 0 tx_held() could never be below it and a write would not
  // get on.
  const std::size_t cap = std::max<std::size_t>(core_->limits.send_buffer, 1);
  std::size_t done = 0;
  while (done < data.size()) {
    if (st.fin_requested) return Error("the stream was finished already");
    bool ready = detail::wait_on(conn_->cv, lock, wait,
                                 [&] { return st.tx_error || st.gone || st.tx_held() < cap; });
    if (st.tx_error) return Error(*st.tx_error);
    if (st.gone) return Error("the stream is closed");
    if (!ready) return detail::wait_failure(wait, "writing");
    // With 100 KiB left, a cap of 64 KiB and 60 KiB held, the piece is 4 KiB; with an empty queue,
    // kTxPiece limits it to 16 KiB.
    std::size_t piece = std::min({data.size() - done, cap - st.tx_held(), detail::kTxPiece});
    st.tx.push_back({st.tx_end, std::vector<std::uint8_t>(
                                    data.begin() + static_cast<std::ptrdiff_t>(done),
                                    data.begin() + static_cast<std::ptrdiff_t>(done + piece))});
    st.tx_end += piece;
    done += piece;
    core_->stats.max_send_buffered = std::max(core_->stats.max_send_buffered, st.tx_held());
    core_->poke();
  }
  return {};
}

Status Stream::write_all(std::string_view text, const Wait& wait) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                   wait);
}

// Marks the end of the stream at the current tx_end. write_conn attaches the FIN when the queued
// bytes have gone out, so this returns before the peer sees it. A repeated call changes nothing,
// while write_all with data is refused from here on.
Status Stream::finish() {
  std::lock_guard lock(core_->mutex);
  auto& st = *state_;
  if (st.tx_error) return Error(*st.tx_error);
  if (st.gone) return Error("the stream is closed");
  st.fin_requested = true;
  core_->poke();
  return {};
}

}  // namespace nembrosa::transport
