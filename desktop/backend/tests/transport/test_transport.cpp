// The transport over real UDP sockets on loopback: handshakes with pinned
// keys, the limits against unauthenticated peers, flow control, stream
// semantics, idle handling and the router's lifecycle.
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "transport/transport.hpp"

using namespace nembrosa;
using namespace nembrosa::transport;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAlpn = "nembrosa/handoff/0";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

Seed seed_of(std::uint8_t first) {
  Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}

Limits quick_limits() {
  Limits l;
  l.handshake_timeout = 2s;
  l.header_deadline = 5s;
  l.idle_timeout = 10s;
  return l;
}

std::unique_ptr<Endpoint> listen_on(Limits limits = quick_limits(), std::uint8_t seed = 1,
                                    std::string address = "127.0.0.1") {
  ListenConfig cfg;
  cfg.secret_key = seed_of(seed);
  cfg.alpns = {std::string(kAlpn)};
  cfg.address = std::move(address);
  cfg.limits = limits;
  auto ep = Endpoint::listen(std::move(cfg));
  EXPECT_TRUE(ep.ok()) << (ep.ok() ? "" : ep.error().chain_text());
  return ep.ok() ? std::move(*ep) : nullptr;
}

std::unique_ptr<Endpoint> client(Limits limits = quick_limits(), std::string address = "0.0.0.0") {
  auto ep = Endpoint::client(ClientConfig{std::move(address), limits});
  EXPECT_TRUE(ep.ok());
  return ep.ok() ? std::move(*ep) : nullptr;
}

Result<Connection> dial(Endpoint& from, const Endpoint& to, std::string_view alpn = kAlpn,
                        std::string host = "127.0.0.1") {
  return from.connect(host, to.port(), to.id(), alpn, Wait::within(5s));
}

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string read_all(Stream& s, const Wait& wait) {
  std::string out;
  for (;;) {
    auto c = s.read_chunk(kMaxChunk, wait);
    if (!c || c->end) return out;
    out += text_of(c->data);
  }
}

// Waits until `pred` holds, at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A handler that answers every request with its bytes reversed, then waits
// for the peer to close.
void reverse_handler(Connection c) {
  auto s = c.accept_bi(Wait::within(5s));
  if (!s) return;
  std::string got = read_all(*s, Wait::within(5s));
  c.header_received();
  std::string back(got.rbegin(), got.rend());
  (void)s->write_all(back, Wait::within(5s));
  (void)s->finish();
  (void)c.wait_closed(Wait::within(5s));
}

Result<std::string> request(Endpoint& from, const Endpoint& to, std::string_view body) {
  auto c = NEMBROSA_TRY(dial(from, to));
  auto s = NEMBROSA_TRY(c.open_bi(Wait::within(5s)));
  NEMBROSA_TRY(s.write_all(body, Wait::within(5s)));
  NEMBROSA_TRY(s.finish());
  std::string reply = read_all(s, Wait::within(5s));
  c.close(0, "done");
  return reply;
}

}  // namespace

TEST(TransportKeys, IdIsTheEd25519PublicKeyOfTheSeed) {
  // RFC 8032, test 1.
  auto seed_bytes = parse_id_text("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed_bytes);
  Seed seed = *seed_bytes;
  EXPECT_EQ(id_text(endpoint_id_of(seed)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  Seed other = seed_of(7);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, other.data());
  EndpointId expected{};
  std::copy(pk, pk + sizeof pk, expected.begin());
  EXPECT_EQ(endpoint_id_of(other), expected);

  auto ep = listen_on(quick_limits(), 7);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->id(), expected);
}

TEST(TransportKeys, IdTextParsing) {
  EXPECT_FALSE(parse_id_text(""));
  EXPECT_FALSE(parse_id_text(std::string(63, 'a')));
  EXPECT_FALSE(parse_id_text(std::string(64, 'g')));
  auto upper = parse_id_text("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A");
  ASSERT_TRUE(upper);
  EXPECT_EQ(id_text(*upper), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(TransportHandshake, PinnedConnectCarriesARequest) {
  Router router(listen_on(), reverse_handler);
  auto c = client();
  auto reply = request(*c, router.endpoint(), "hello");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  EXPECT_EQ(*reply, "olleh");
}
