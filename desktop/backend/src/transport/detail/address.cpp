/*
 * Converts between numeric IP text and the sockaddr_storage that socket calls take, and compares
 * such addresses. Ports are in host byte order at the interface and network order inside the
 * structure. The family field decides how the bytes are read, so it has to be set before an
 * address is printed or compared.
 */
#include "transport/detail/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace nembrosa::transport::detail {

// Any family other than AF_INET is read as IPv6, so a zero-filled storage prints as "[::]:0". The
// brackets keep the port apart from the colons of an IPv6 address.
std::string address_text(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
    return fmt::format("{}:{}", host, port);
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
  ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  port = ntohs(a.sin6_port);
  return fmt::format("[{}]:{}", host, port);
}

Result<std::pair<sockaddr_storage, socklen_t>> parse_address(std::string_view host,
                                                             std::uint16_t port) {
  // Zero-filling matters: flow info and scope id are not set below and go out as 0.
  sockaddr_storage ss{};
  std::string h(host);
  // Brackets come off before either family is tried: "[::1]" has 5 characters and becomes
  // substr(1, 3), "::1". "[]" fails the size test, stays as it is and is rejected by both parsers.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  // inet_pton does no name lookup, so "localhost" ends in the error below.
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return Error(fmt::format("'{}' is not a numeric IP address", host));
}

// Compares the fields, not the whole storage, so padding, flow info and scope id play no part. An
// IPv4 address and its IPv4-mapped IPv6 form differ by family and count as different.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port &&
         std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

bool same_host(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

bool is_unspecified(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr == htonl(INADDR_ANY);
  if (addr.ss_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
  // A family that is neither IPv4 nor IPv6 lands here, such as the zero-filled ConnState::local
  // before an address is stored.
  return true;
}

std::uint16_t port_of(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
}

}  // namespace nembrosa::transport::detail
