// The TLS side of a connection: GnuTLS sessions for QUIC with raw public
// keys, the client's pin of the server's key, the server's own key.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/detail/state.hpp"

namespace nembrosa::transport::detail {

std::string tls_alert_text(std::uint64_t alert);

// Sets up cs.tls for cs.conn: the server offers `server_alpns`, the client
// asks for cs.alpn and pins cs.expected.
Status init_tls(ConnState& cs, gnutls_certificate_credentials_t cred,
                const std::vector<std::string>& server_alpns);

// The endpoint's raw public key and its secret for the TLS server.
Status set_server_key(gnutls_certificate_credentials_t cred, const Seed& seed,
                      const EndpointId& id);

}  // namespace nembrosa::transport::detail
