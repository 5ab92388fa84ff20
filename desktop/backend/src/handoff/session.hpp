// One phone request: the accepted stream, its header, the dispatch on the
// op, the report of a failure, and the op "pair".
#pragma once

#include <memory>
#include <optional>

#include "handoff/endpoint.hpp"
#include "handoff/host.hpp"
#include "handoff/protocol.hpp"
#include "transport/transport.hpp"

namespace nembrosa::handoff {

inline constexpr std::string_view kPairedEvent = "handoff_paired";

struct HandoffHandler {
  HandoffHost host;
  std::shared_ptr<AuthorizationChanges> authorization_changes;
};

// Serves one connection: its first bidirectional stream, until the phone closes.
void handoff_accept(const HandoffHandler& handler, transport::Connection connection);
// The request on one stream; none when it succeeded.
std::optional<HandoffError> handoff_session(const HandoffHandler& handler, transport::Connection& connection,
                                            PhoneReader& in, PhoneWriter& out);
// Records the phone, answers "paired" and tells "main".
std::optional<HandoffError> handoff_pair_op(const HandoffHost& host, const HandoffHeader& header, PhoneWriter& out);

}  // namespace nembrosa::handoff
