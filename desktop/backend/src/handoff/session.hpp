// One phone request: the accepted stream, its header, the dispatch on the
// op, the report of a failure, and the op "pair".
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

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
                                            transport::Stream& stream);
// Returns true once the phone is no longer authorized (or the endpoint goes
// away), false when `until` is requested first.
bool watch_authorization(const std::shared_ptr<AuthorizationChanges>& changes, const HandoffHost& host,
                         const std::string& token, std::uint64_t seen, std::stop_token until);
// Writes the "capabilities" line: the selected model's when a server runs, else the defaults.
std::optional<HandoffError> handoff_capabilities_op(const HandoffHost& host, PhoneWriter& out);
// Records the phone, answers "paired" and tells "main".
std::optional<HandoffError> handoff_pair_op(const HandoffHost& host, const HandoffHeader& header, PhoneWriter& out);

}  // namespace nembrosa::handoff
