/*
 * Turns ngtcp2's events into changes of ConnState and StreamState, and wakes the threads waiting
 * on the connection's cv. Received bytes queue up in rx, acknowledgements free chunks from tx, and
 * a close or reset leaves an error text for whichever direction was incomplete. Connection-id
 * events keep Core::by_cid in step with the ids the peer may use. make_callbacks installs these
 * functions next to the ngtcp2 crypto helpers, and fill_settings sets the limits they work under.
 */
#include "transport/detail/callbacks.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "transport/detail/state.hpp"

namespace nembrosa::transport::detail {

namespace {

ConnState* state_of(void* user_data) { return static_cast<ConnState*>(user_data); }

// Returns a shared pointer, so the state outlives its removal from the map in on_stream_close.
// Null means the stream was refused or is already closed, which callers treat as nothing to do.
std::shared_ptr<StreamState> find_stream(ConnState& cs, std::int64_t id) {
  auto it = cs.streams.find(id);
  return it == cs.streams.end() ? nullptr : it->second;
}

void random_fill(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

// ngtcp2 delivers a stream's bytes in order, so appending is enough. The data pointer is valid
// only during the call, hence the copy. Kept bytes get no credit back here, which is what holds a
// fast sender to the receive window.
int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                        std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                        void* user_data, void*) {
  ConnState& cs = *state_of(user_data);
  auto st = find_stream(cs, stream_id);
  if (!st || st->rx_stopped) {
    // Nobody will read it: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    // Discarded bytes count against the connection's window as well as the stream's. Without this
    // call they would use it up for good.
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  // A FIN can arrive with no bytes, and then no empty chunk is queued.
  if (datalen > 0) {
    st->rx.emplace_back(data, data + datalen);
    st->rx_bytes += datalen;
    cs.core->note_rx(st->rx_bytes);
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) st->rx_fin = true;
  cs.cv.notify_all();
  return 0;
}

int on_stream_open(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data) {
  ConnState& cs = *state_of(user_data);
  // first_remote_bidi is not cleared when its stream closes, so a second stream is refused even
  // after the first has ended. Returning 0 refuses just that stream, where an error code would
  // fail the connection.
  if (!ngtcp2_is_bidi_stream(stream_id) || cs.first_remote_bidi) {
    // One request per connection: any further stream is refused.
    ngtcp2_conn_shutdown_stream(conn, stream_id, kCodeStreamRefused);
    return 0;
  }
  auto st = std::make_shared<StreamState>();
  st->id = stream_id;
  cs.streams[stream_id] = st;
  cs.first_remote_bidi = st;
  cs.cv.notify_all();
  return 0;
}

// ngtcp2 keeps pointers into the sent data for retransmission, so a chunk has to stay in tx until
// it is acknowledged in full. With chunks of 1000 bytes at offset 0 and 500 at offset 1000, an
// acknowledgement up to 1200 drops the first and keeps the second, which ends at 1500. tx_held()
// shrinks as tx_acked grows.
int on_acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
             void* user_data, void*) {
  ConnState& cs = *state_of(user_data);
  auto st = find_stream(cs, stream_id);
  if (!st) return 0;
  st->tx_acked = std::max(st->tx_acked, offset + datalen);
  while (!st->tx.empty() && st->tx.front().offset + st->tx.front().data.size() <= st->tx_acked)
    st->tx.pop_front();
  cs.cv.notify_all();
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                    std::uint64_t app_error_code, void* user_data, void*) {
  ConnState& cs = *state_of(user_data);
  auto st = find_stream(cs, stream_id);
  if (!st) return 0;
  st->gone = true;
  bool coded = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  // A stream that ended with FIN is complete and gets no error. An error already set by
  // on_stream_reset is kept, since it says more.
  if (!st->rx_fin && !st->rx_error)
    st->rx_error = coded ? fmt::format("the stream was closed (code {})", app_error_code)
                         : std::string("the stream was closed");
  // Sending counts as finished only when all bytes and the FIN went out: with tx_end and tx_sent
  // both 500, the error is still set if fin_sent is false.
  if (!st->tx_error && (st->tx_sent < st->tx_end || !st->fin_sent))
    st->tx_error = coded ? fmt::format("the stream was closed (code {})", app_error_code)
                         : std::string("the stream was closed");
  // Holders of the shared pointer can still read what is queued in rx.
  cs.streams.erase(stream_id);
  cs.cv.notify_all();
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  ConnState& cs = *state_of(user_data);
  if (auto st = find_stream(cs, stream_id)) {
    // After rx_fin the whole stream has arrived, so a late reset takes nothing away.
    if (!st->rx_fin) st->rx_error = fmt::format("the peer reset the stream (code {})", code);
    cs.cv.notify_all();
  }
  return 0;
}

// Changes no state; it wakes waiters because the peer now allows more streams.
int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state_of(user_data)->cv.notify_all();
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  ConnState& cs = *state_of(user_data);
  if (cs.server) {
    // The protocol must be ours even when the client sent no ALPN at all.
    gnutls_datum_t selected{};
    bool ok = gnutls_alpn_get_selected_protocol(cs.tls, &selected) == 0;
    if (ok) {
      std::string_view got(reinterpret_cast<const char*>(selected.data), selected.size);
      ok = std::find(cs.core->alpns.begin(), cs.core->alpns.end(), got) != cs.core->alpns.end();
    }
    if (!ok) {
      cs.tls_failure = "no application protocol was agreed";
      // Returned before the phase changes, so this connection does not become Established. The
      // error makes the running ngtcp2 call fail, and tls_failure keeps the cause.
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cs.validated = true;
    // The deadline was time_point::max() until now, so time spent in the handshake does not count
    // towards it.
    cs.header_deadline = Clock::now() + cs.core->limits.header_deadline;
    cs.phase = Phase::Established;  // read_into queues it for accept()
  } else {
    // The client has already checked the server's key during the handshake, in verify_pinned_key.
    cs.phase = Phase::Established;
  }
  cs.cv.notify_all();
  return 0;
}

int on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* user_data) {
  ConnState& cs = *state_of(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // The callback gets a plain pointer, but register_cid takes the shared one, so it is looked up
  // in conns. A connection not yet in that list gets no registration for the new id.
  for (auto& c : cs.core->conns) {
    if (c.get() == &cs) {
      cs.core->register_cid(c, cid->data, cid->datalen);
      break;
    }
  }
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState& cs = *state_of(user_data);
  // Ids are raw bytes that may contain zeros, so the length is given explicitly.
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  cs.core->by_cid.erase(key);
  std::erase(cs.cids, key);
  return 0;
}

}  // namespace

// Starts from all null pointers; ngtcp2 skips optional callbacks left that way. Only a client
// handles Retry packets and waits for stream allowance, as it is the side that opens streams.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.extend_max_local_streams_bidi = on_extend_max_streams;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_fill;
  cb.get_new_connection_id = on_get_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  return cb;
}

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const Limits& limits,
                   bool server) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = to_duration(limits.handshake_timeout);
  settings.max_window = 0;  // no auto-tuning: credit grows only as the reader consumes
  settings.max_stream_window = 0;
  settings.max_tx_udp_payload_size = kMaxDatagram;
  // Writes the whole structure, so it has to come before the assignments below.
  ngtcp2_transport_params_default(&params);
  // These parameters tell the peer what it may do: a server lets the client open one stream, and a
  // client lets the server open none.
  params.initial_max_streams_bidi = server ? 1 : 0;
  params.initial_max_streams_uni = 0;
  // "Local" means streams this side opened and "remote" those the peer opened. Both get the same
  // window because the code serves both roles.
  params.initial_max_stream_data_bidi_local = limits.receive_window;
  params.initial_max_stream_data_bidi_remote = limits.receive_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = limits.receive_window;
  params.max_idle_timeout = to_duration(limits.idle_timeout);
  params.disable_active_migration = 1;
}

}  // namespace nembrosa::transport::detail
