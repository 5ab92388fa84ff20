/*
 * Derives a public key from a seed and converts public keys to and from hexadecimal text. The
 * functions share no state, and parse_id_text reads back what id_text writes.
 */
#include <sodium.h>

#include "transport/transport.hpp"

namespace nembrosa::transport {

EndpointId endpoint_id_of(const Seed& seed) {
  EndpointId pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // sk holds the full secret key, and a plain memset before return could be optimized away.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

std::string id_text(const EndpointId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (std::uint8_t b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::optional<EndpointId> parse_id_text(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  EndpointId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The text "a3" gives hi 10 and lo 3, and 10 << 4 | 3 is 0xa3.
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace nembrosa::transport
