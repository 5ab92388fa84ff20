// What ngtcp2 calls back into: stream data, acknowledgements, stream and
// connection-id events, the end of the handshake. The callbacks run on the
// I/O thread with Core::mutex held and only touch the connection's state.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include "transport/transport.hpp"

namespace nembrosa::transport::detail {

ngtcp2_callbacks make_callbacks(bool server);
// Flow control that grows only as the reader consumes, the limits' timeouts,
// and a single bidirectional stream the client may open.
void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const Limits& limits,
                   bool server);

}  // namespace nembrosa::transport::detail
