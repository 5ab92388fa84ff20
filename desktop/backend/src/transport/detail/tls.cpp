/*
 * Sets up GnuTLS for QUIC with raw Ed25519 keys in place of certificate chains. set_server_key
 * loads the endpoint's key into the credentials, and init_tls builds one connection's session from
 * them. On the client the session calls back into verify_pinned_key, which accepts the server only
 * if its key equals the expected id. Callbacks find their connection through the session pointer,
 * which leads to conn_ref and from there to ConnState.
 */
#include "transport/detail/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

namespace nembrosa::transport::detail {

namespace {

// TLS 1.3 only, raw public keys for the server, no middlebox compatibility records.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+CTYPE-SRV-RAWPK:-CTYPE-SRV-X509:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Reads conn at the time of the call, so the crypto helpers see the connection's current value.
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

// The client's check of the server's raw public key against the pinned id.
int verify_pinned_key(gnutls_session_t session) {
  // init_tls stored this pointer. A nonzero return below makes GnuTLS abort the handshake, with
  // the cause kept in tls_failure.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnState& cs = *static_cast<ConnState*>(ref->user_data);
  // This comes first because the code below parses the peer's data as a bare public key, not as an
  // X.509 certificate.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_SERVER) != GNUTLS_CRT_RAWPK) {
    cs.tls_failure = "the peer did not present a raw public key";
    return -1;
  }
  unsigned int count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count != 1) {
    cs.tls_failure = "the peer presented no key";
    return -1;
  }
  gnutls_pubkey_t key = nullptr;
  gnutls_pubkey_init(&key);
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  // Both start out null, so freeing them below is harmless when the import or export fails.
  gnutls_datum_t x{}, y{};
  bool matches = false;
  if (gnutls_pubkey_import(key, &peers[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_export_ecc_raw2(key, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) == 0) {
    // An Ed25519 public key lies wholly in x. The size test has to precede the comparison, which
    // reads x.size bytes from both sides; GNUTLS_EXPORT_FLAG_NO_LZ keeps a leading zero from
    // changing that size.
    matches = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == cs.expected.size() &&
              sodium_memcmp(x.data, cs.expected.data(), x.size) == 0;
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  gnutls_pubkey_deinit(key);
  if (!matches) {
    cs.tls_failure = "the peer's key does not match the expected endpoint id";
    return -1;
  }
  return 0;
}

}  // namespace

// For a number GnuTLS has no name for, such as 200, the result is "alert 200".
std::string tls_alert_text(std::uint64_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? std::string(name) : fmt::format("alert {}", alert);
}

// cs.conn, cs.server and, on a client, cs.alpn have to be set beforehand. An error after
// gnutls_init leaves the session in cs.tls.
Status init_tls(ConnState& cs, gnutls_certificate_credentials_t cred,
                const std::vector<std::string>& server_alpns) {
  // GNUTLS_ENABLE_RAWPK is needed for the raw key types in kPriority to be usable. QUIC has no
  // EndOfEarlyData message, so it is turned off.
  unsigned flags = (cs.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA | (cs.server ? GNUTLS_NO_AUTO_SEND_TICKET : 0);
  if (int rv = gnutls_init(&cs.tls, flags); rv != 0)
    return Error(fmt::format("gnutls_init: {}", gnutls_strerror(rv)));
  int rv = cs.server ? ngtcp2_crypto_gnutls_configure_server_session(cs.tls)
                     : ngtcp2_crypto_gnutls_configure_client_session(cs.tls);
  if (rv != 0) return Error("cannot configure the TLS session for QUIC");
  if (int r = gnutls_priority_set_direct(cs.tls, kPriority, nullptr); r != 0)
    return Error(fmt::format("gnutls priority: {}", gnutls_strerror(r)));
  if (int r = gnutls_credentials_set(cs.tls, GNUTLS_CRD_CERTIFICATE, cred); r != 0)
    return Error(fmt::format("gnutls credentials: {}", gnutls_strerror(r)));
  std::vector<gnutls_datum_t> protos;
  // A named vector, because names and protos refer to its strings until the protocols are set.
  const std::vector<std::string> client_alpn{cs.alpn};
  const auto& names = cs.server ? server_alpns : client_alpn;
  for (const auto& a : names)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  // A server fails the handshake when the client's list has no match; on_handshake_completed
  // covers a client that sends no list.
  if (int r = gnutls_alpn_set_protocols(cs.tls, protos.data(), static_cast<unsigned>(protos.size()),
                                        cs.server ? GNUTLS_ALPN_MANDATORY : 0);
      r != 0)
    return Error(fmt::format("gnutls alpn: {}", gnutls_strerror(r)));
  if (!cs.server) gnutls_session_set_verify_function(cs.tls, verify_pinned_key);
  cs.conn_ref.get_conn = conn_of_ref;
  // The session now points into cs, so cs must not move while the session exists.
  cs.conn_ref.user_data = &cs;
  gnutls_session_set_ptr(cs.tls, &cs.conn_ref);
  ngtcp2_conn_set_tls_native_handle(cs.conn, cs.tls);
  return {};
}

Status set_server_key(gnutls_certificate_credentials_t cred, const Seed& seed,
                      const EndpointId& id) {
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_privkey_init(&priv);
  gnutls_pubkey_init(&pub);
  gnutls_datum_t x{const_cast<unsigned char*>(id.data()), static_cast<unsigned>(id.size())};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), static_cast<unsigned>(seed.size())};
  // The id serves as the public part and the seed as the private part; Ed25519 has no y, hence the
  // null. Each later step runs only if rv is still 0, so the first failure is the one reported.
  int rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv == 0) rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  gnutls_pcert_st pcert{};
  if (rv == 0) rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
  if (rv != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return Error(fmt::format("cannot load the endpoint key: {}", gnutls_strerror(rv)));
  }
  // The credentials own the key and the certificate from here on.
  rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
  // Tests for negative values because success may also be a non-negative index. pub is not
  // released by name here: pcert took it over and frees it in gnutls_pcert_deinit.
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return Error(fmt::format("cannot use the endpoint key: {}", gnutls_strerror(rv)));
  }
  return {};
}

}  // namespace nembrosa::transport::detail
