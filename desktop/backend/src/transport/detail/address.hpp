// Numeric socket addresses: parsing, printing, comparing.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace nembrosa::transport::detail {

// "a.b.c.d:port" or "[v6]:port".
std::string address_text(const sockaddr_storage& addr);
// A numeric IPv4 or IPv6 address (IPv6 optionally in brackets).
Result<std::pair<sockaddr_storage, socklen_t>> parse_address(std::string_view host,
                                                             std::uint16_t port);
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b);
// The same IP address, whatever the ports.
bool same_host(const sockaddr_storage& a, const sockaddr_storage& b);
// 0.0.0.0, :: or no address at all.
bool is_unspecified(const sockaddr_storage& addr);
std::uint16_t port_of(const sockaddr_storage& addr);

}  // namespace nembrosa::transport::detail
