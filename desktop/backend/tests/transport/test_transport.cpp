// The transport over real UDP sockets on loopback: handshakes with pinned
// keys, the limits against unauthenticated peers, flow control, stream
// semantics, idle handling and the router's lifecycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "../log_capture.hpp"
#include "../support/peer_run.hpp"
#include "transport/detail/address.hpp"
#include "transport/transport.hpp"

using namespace nembrosa;
using namespace nembrosa::transport;
using namespace std::chrono_literals;

namespace {

// listen_on offers this name and dial asks for it by default. WrongIdOrProtocolFailsTheHandshake
// shows that it is matched whole: neither a different last digit nor the bare prefix is accepted.
constexpr std::string_view kAlpn = "nembrosa/handoff/0";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers add memory of their own to the process, so growth of resident memory says little
// about buffering there. LargeUploadIsHeldBackByTheReader leaves out its memory bound when this is
// true.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Fills the seed with consecutive byte values, wrapping at 256, so seed_of(1) is 1, 2, 3 and so
// on. The same argument gives the same key and thus the same id on each run. BindingLogsTheAddress
// holds the id of seed_of(7) as a literal, so a different fill would break it.
Seed seed_of(std::uint8_t first) {
  Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}

// Fields not set here keep their defaults, and OneHostCannotHoldEverySlot asserts one of them. A
// test that measures one timeout overrides that one alone, for example 600ms for the handshake, so
// that the others don't fire first.
Limits quick_limits() {
  Limits l;
  l.handshake_timeout = 2s;
  l.header_deadline = 5s;
  l.idle_timeout = 10s;
  return l;
}

// The port stays at ListenConfig's default, so tests read the bound one back with port(). A failed
// listen is recorded as a test failure and gives null, which callers that go on to use the
// endpoint check for.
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

// The target endpoint supplies only its port and its id, which is the pinned key; the host is
// chosen separately. Success means that the client's side of the handshake is done. The server may
// finish a moment later, so tests that depend on its state wait with eventually().
Result<Connection> dial(Endpoint& from, const Endpoint& to, std::string_view alpn = kAlpn,
                        std::string host = "127.0.0.1") {
  return from.connect(host, to.port(), to.id(), alpn, Wait::within(5s));
}

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// An error or a timeout ends the loop just as a clean end of stream does, and what had arrived so
// far is returned. Callers therefore compare the text: a cut-off reply shows up as a mismatch, not
// as an error.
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
  // One last check after the deadline, because the condition may have come true during the final
  // sleep. It also means that the predicate runs at least once, even with a limit of zero.
  return pred();
}

// A handler that answers every request with its bytes reversed, then waits
// for the peer to close.
void reverse_handler(Connection c) {
  // A peer that opens no stream within 5 seconds gets no answer. Tests that connect early and send
  // later must do so within that time.
  auto s = c.accept_bi(Wait::within(5s));
  if (!s) return;
  std::string got = read_all(*s, Wait::within(5s));
  // Called only once the whole request has been read to its end. A client that sends bytes but
  // never finishes its stream therefore stays under the header deadline, which
  // StalledHeaderTimesOutWhileOthersAreServed relies on.
  c.header_received();
  std::string back(got.rbegin(), got.rend());
  (void)s->write_all(back, Wait::within(5s));
  (void)s->finish();
  (void)c.wait_closed(Wait::within(5s));
}

// One full exchange on a connection of its own. Each NEMBROSA_TRY hands back the first error.
// finish() has to come before the read, since reverse_handler answers only after the end of the
// request. A failed read still gives an ok result with a short text, so tests check both ok() and
// the reply. The close lets the server free the slot, which later connection counts depend on.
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
  auto seed_bytes =
      parse_id_text("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // Seeds and ids have the same written form, 64 hex digits for 32 bytes, so parse_id_text reads
  // both.
  ASSERT_TRUE(seed_bytes);
  Seed seed = *seed_bytes;
  EXPECT_EQ(id_text(endpoint_id_of(seed)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  // More RFC 8032 vectors: the id is the published public key, and it
  // verifies the signature the RFC publishes for the message (hex; empty
  // signature: none given here).
  struct Vector {
    std::string_view seed, id, message, signature;
  };
  static constexpr Vector kVectors[] = {
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", "", ""},
  };
  // Two hex digits make one byte: "af82" gives two bytes. The check inside is an EXPECT because
  // gtest's ASSERT macros return without a value and this lambda returns a vector.
  auto bytes_of = [](std::string_view hex) {
    std::vector<unsigned char> out(hex.size() / 2);
    std::size_t len = 0;
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len,
                             nullptr),
              0);
    out.resize(len);
    return out;
  };
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.id);
    auto vector_seed = parse_id_text(v.seed);
    ASSERT_TRUE(vector_seed);
    EndpointId id = endpoint_id_of(*vector_seed);
    EXPECT_EQ(id_text(id), v.id);
    // A vector without a signature checks only the derived id.
    if (v.signature.empty()) continue;
    auto message = bytes_of(v.message);
    auto signature = bytes_of(v.signature);
    // This must be fatal: crypto_sign_verify_detached takes no signature length and reads
    // crypto_sign_BYTES bytes regardless, so a shorter buffer would be read past its end.
    ASSERT_EQ(signature.size(), crypto_sign_BYTES);
    // The id's raw bytes serve as the public key here. That proves the id is the key itself, byte
    // for byte, and not just something that prints the same.
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                          id.data()),
              0);
  }

  // A listening endpoint is named by its seed's public key.
  ListenConfig cfg;
  cfg.secret_key = parse_id_text(kVectors[0].seed).value();
  cfg.alpns = {std::string(kAlpn)};
  cfg.address = "127.0.0.1";
  cfg.limits = quick_limits();
  auto ep = Endpoint::listen(std::move(cfg));
  ASSERT_TRUE(ep.ok()) << ep.error().chain_text();
  // Only the secret key was configured, so the endpoint worked out this id by itself; it has to
  // agree with the published one.
  EXPECT_EQ(id_text((*ep)->id()), kVectors[0].id);
}

TEST(TransportKeys, IdTextParsing) {
  EXPECT_FALSE(parse_id_text(""));
  // One digit short of the 64 needed; the next case has the right length but a letter that is not
  // a hex digit.
  EXPECT_FALSE(parse_id_text(std::string(63, 'a')));
  EXPECT_FALSE(parse_id_text(std::string(64, 'g')));
  // Upper case is accepted on input, while id_text writes lower case. Ids that arrive as text
  // therefore have to be parsed before they are compared.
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

TEST(TransportHandshake, WrongIdOrProtocolFailsTheHandshake) {
  // Counts the handler's runs, to show that a failed handshake never reaches the handler and that
  // the good request at the end reaches it once.
  std::atomic<int> handled{0};
  Router router(listen_on(), [&](Connection conn) {
    ++handled;
    reverse_handler(std::move(conn));
  });
  auto c = client();
  struct Case {
    const char* name;
    bool flip_id;
    std::string alpn;
    std::string expected;
  } cases[] = {
      {"wrong id", true, std::string(kAlpn),
       "the peer's key does not match the expected endpoint id"},
      {"wrong protocol", false, "nembrosa/handoff/1", "the peer failed the TLS handshake"},
      {"protocol prefix", false, "nembrosa/handoff", "the peer failed the TLS handshake"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EndpointId id = router.endpoint().id();
    // Changes a single bit in the last byte. The address and port stay right, so the key
    // comparison is the only thing that can fail, and it is the client that notices. With a wrong
    // protocol the refusal comes from the server instead, hence the different messages.
    if (k.flip_id) id[31] ^= 0x80;
    auto conn = c->connect("127.0.0.1", router.endpoint().port(), id, k.alpn, Wait::within(5s));
    ASSERT_FALSE(conn.ok());
    // Looks for a part of the message, since connect puts the address in front, as the expected
    // texts in the peer program's cases show.
    EXPECT_NE(conn.error().message().find(k.expected), std::string::npos) << conn.error().message();
  }
  // The client's connect can fail before the server has dropped its own state, so the count is
  // waited for. Only then does reading the handler count as zero mean anything.
  EXPECT_TRUE(eventually([&] { return router.endpoint().connection_count() == 0; }));
  EXPECT_EQ(handled.load(), 0);
  // The right id and protocol still get through afterwards.
  auto reply = request(*c, router.endpoint(), "ok");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  EXPECT_EQ(*reply, "ko");
  EXPECT_EQ(handled.load(), 1);
}

TEST(TransportHandshake, BindingLogsTheAddress) {
  // Comes before the endpoint is made, so that the line logged while binding is among those read
  // back below.
  test::captured_log();
  auto ep = listen_on(quick_limits(), 7);  // the id below is OpenSSL's public key for this seed
  ASSERT_TRUE(ep);
  std::string expected = fmt::format(
      "endpoint 00d05a1d1ea251396d557afbd4588b3c6d99dbeb972fed10a32562ea26dcdcfa listening on UDP "
      "127.0.0.1:{}",
      ep->port());
  std::vector<std::string> seen;
  for (const auto& j : test::logged_json())
    if (j["target"] == "nembrosa_daverizezi::transport" && j["level"] == "INFO")
      seen.push_back(j["fields"]["message"]);
  // Only the transport's own INFO lines were collected, and the whole list is compared. A second
  // such line would fail the test just as a missing one would.
  EXPECT_EQ(seen, std::vector<std::string>{expected});
}

TEST(TransportHandshake, BindFailureSaysWhy) {
  // Has to stay alive through the test: it is what holds the port that the second listen asks for.
  auto first = listen_on();
  ASSERT_TRUE(first);
  ListenConfig cfg;
  cfg.secret_key = seed_of(1);
  cfg.alpns = {std::string(kAlpn)};
  cfg.address = "127.0.0.1";
  cfg.port = first->port();
  // Passed without a move because the same config is changed and used again below.
  auto second = Endpoint::listen(cfg);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            fmt::format("cannot bind UDP 127.0.0.1:{}: Address already in use", first->port()));

  // The port is still the taken one, yet the error is about the address: the text is parsed before
  // any bind, and host names are not looked up.
  cfg.address = "localhost";
  auto named = Endpoint::listen(cfg);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().message(), "'localhost' is not a numeric IP address");
}

TEST(TransportHandshake, IPv6Loopback) {
  auto server = listen_on(quick_limits(), 1, "::1");
  if (!server) GTEST_SKIP() << "no IPv6 loopback here";
  Router router(std::move(server), reverse_handler);
  auto c = client(quick_limits(), "::");
  auto conn =
      c->connect("::1", router.endpoint().port(), router.endpoint().id(), kAlpn, Wait::within(5s));
  ASSERT_TRUE(conn.ok()) << conn.error().chain_text();
  auto s = conn->open_bi(Wait::within(5s));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->write_all("v6", Wait::within(5s)));
  ASSERT_TRUE(s->finish());
  EXPECT_EQ(read_all(*s, Wait::within(5s)), "6v");
}

// Limits against peers that have not proven anything.

TEST(TransportLimits, ConnectionCapRefusesTheNextPeer) {
  Limits limits = quick_limits();
  // Below the default cap per address, which is 4 (see OneHostCannotHoldEverySlot), so the cap on
  // all connections is the one reached here although the peers share a host.
  limits.max_connections = 2;
  Router router(listen_on(limits), reverse_handler);
  auto c = client();
  auto a = dial(*c, router.endpoint());
  auto b = dial(*c, router.endpoint());
  ASSERT_TRUE(a.ok() && b.ok());
  auto third = dial(*c, router.endpoint());
  ASSERT_FALSE(third.ok());
  EXPECT_NE(third.error().message().find("the peer refused the connection: too many connections"),
            std::string::npos)
      << third.error().message();
  // The server hears of the close a little later, so the count is waited for before the freed slot
  // is used. The other connection stays open and accounts for the remaining one.
  a->close(0, "done");
  ASSERT_TRUE(eventually([&] { return router.endpoint().connection_count() == 1; }));
  auto reply = request(*c, router.endpoint(), "abc");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  EXPECT_EQ(*reply, "cba");
}

namespace {

// Forwards only the client's first datagram to the server, so the handshake
// stalls with the server's state already made. What the server sends back
// reaches the relay and goes no further: to the server the relay is a peer
// that never answers, as a spoofed source would be.
class FirstPacketOnly {
 public:
  explicit FirstPacketOnly(std::uint16_t server_port)
      : FirstPacketOnly("127.0.0.1", "127.0.0.1", server_port) {}
  // If an address does not parse, the object stays without a socket and port() gives 0, which
  // RepliesLeaveFromTheAddressThePeerWroteTo checks for. The socket takes the family of the bind
  // address, so both addresses have to be of the same family.
  FirstPacketOnly(const std::string& bind_host, const std::string& server_host,
                  std::uint16_t server_port) {
    auto bind_to = detail::parse_address(bind_host, 0);
    auto server = detail::parse_address(server_host, server_port);
    if (!bind_to || !server) return;
    server_ = server->first;
    server_len_ = server->second;
    fd_ = ::socket(bind_to->first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&bind_to->first), bind_to->second);
    // The bind asked for port 0, so the kernel chose one; it is read back here for the client to
    // connect to.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = detail::port_of(a);
    timeval tv{5, 0};  // a bound on every wait below
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FirstPacketOnly() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // Blocks until the client's first datagram arrives, or gives false after the 5 second receive
  // timeout. The client's connect must therefore already be running on another thread. The bytes
  // are kept so that resend_first can repeat them exactly.
  bool forward_first() {
    std::uint8_t buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    first_.assign(buf, buf + n);
    return resend_first();
  }
  // The same Initial once more, as a client that ignores a Retry would send.
  bool resend_first() {
    return ::sendto(fd_, first_.data(), first_.size(), 0,
                    reinterpret_cast<const sockaddr*>(&server_),
                    server_len_) == static_cast<ssize_t>(first_.size());
  }

  struct Reply {
    std::uint8_t first_byte = 0;
    std::string from;
    // The top four bits are the header form, the fixed bit and the two-bit packet type of QUIC
    // version 1, and header protection leaves them readable. A first byte of 0xf5 masks to 0xf0
    // and is a Retry; 0xc3 masks to 0xc0, an Initial, and is not.
    bool is_retry() const { return (first_byte & 0xf0) == 0xf0; }  // long header, type Retry
  };
  // The next datagram the server sends back.
  std::optional<Reply> reply() {
    std::uint8_t buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return std::nullopt;
    // The sender's address is kept because one test is about exactly that: from which of its
    // addresses the server replies.
    return Reply{buf[0], detail::address_text(from)};
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_storage server_{};
  socklen_t server_len_ = 0;
  std::vector<std::uint8_t> first_;
};

// Relays a client to the server in both directions, but everything after the
// client's first datagram leaves from a second socket: a token the server
// gave the first address comes back from another one.
class SwitchingRelay {
 public:
  explicit SwitchingRelay(std::uint16_t server_port) {
    for (int& fd : fds_) fd = loopback_socket();
    client_fd_ = loopback_socket();
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, since the thread uses every descriptor and the server address set up above.
    thread_ = std::thread([this] { pump(); });
  }
  ~SwitchingRelay() {
    // The write makes the eventfd readable, which ends the endless poll in pump(). The join has to
    // come before the closes; otherwise the thread could still be polling descriptors that are
    // closed or already reused.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    for (int fd : {fds_[0], fds_[1], client_fd_, wake_}) ::close(fd);
  }
  // Where the client connects.
  std::uint16_t port() const { return port_of(client_fd_); }

 private:
  static int loopback_socket() {
    // Non-blocking because poll can report a datagram that the kernel then drops, for instance on
    // a bad checksum. A blocking read would then hang the relay, and with it the join in the
    // destructor.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return detail::port_of(a);
  }
  void pump() {
    std::uint8_t buf[2048];
    sockaddr_storage client{};
    socklen_t client_len = 0;
    // Numbers the client's datagrams. The first one leaves from fds_[0], the second and all later
    // ones from fds_[1], so the server sees the echoed token come from a port it never gave it to.
    int sent = 0;
    for (;;) {
      pollfd p[4] = {
          {client_fd_, POLLIN, 0}, {fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 4, -1) <= 0) continue;
      // Checked before any traffic, so that a busy relay still stops promptly.
      if ((p[3].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) != 0) {
        client_len = sizeof client;
        ssize_t n = ::recvfrom(client_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client),
                               &client_len);
        if (n > 0)
          ::sendto(fds_[sent++ == 0 ? 0 : 1], buf, static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      }
      // Answers to either socket go back through client_fd_, so the client sees a single peer
      // address and notices nothing of the switch.
      for (int i = 0; i < 2; ++i) {
        if ((p[i + 1].revents & POLLIN) == 0) continue;
        ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
        // The length stays 0 until the client has sent something; before that there is no address
        // to send an answer to.
        if (n > 0 && client_len != 0)
          ::sendto(client_fd_, buf, static_cast<std::size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&client), client_len);
      }
    }
  }

  int fds_[2] = {-1, -1};
  int client_fd_ = -1;
  int wake_ = -1;
  sockaddr_in server_{};
  std::thread thread_;
};

// Clients whose handshakes stall behind relays, each relay a peer of its own
// to the server; their connects give up when the test ends.
class Stallers {
 public:
  // Keeps only a reference to the server, so a Stallers has to be declared after the router that
  // owns the endpoint and is then destroyed before it.
  explicit Stallers(Endpoint& server) : server_(server), client_(client()) {}
  ~Stallers() {
    // Wakes the pending connects. Without it the waits below would last until each attempt's own
    // 60 second deadline. The waiting itself is needed because the attempts use client_ and
    // server_.
    give_up_.request_stop();
    for (auto& f : attempts_) f.wait();
  }
  // One more stalled peer; false when its first packet never came.
  bool add() {
    relays_.push_back(std::make_unique<FirstPacketOnly>(server_.port()));
    // Copied out before the thread starts: later add() calls can move the vector's storage, so the
    // thread must not look into relays_ itself.
    auto port = relays_.back()->port();
    attempts_.push_back(std::async(std::launch::async, [this, port] {
      return client_->connect("127.0.0.1", port, server_.id(), kAlpn,
                              Wait{give_up_.get_token(), Clock::now() + 60s});
    }));
    // Runs only after the connect has started, as it waits for that connect's first datagram. This
    // is also why the attempt is launched with std::launch::async: a deferred one would never send
    // anything.
    return relays_.back()->forward_first();
  }
  FirstPacketOnly& relay(std::size_t i) { return *relays_.at(i); }

 private:
  Endpoint& server_;
  std::unique_ptr<Endpoint> client_;
  std::stop_source give_up_;
  std::vector<std::unique_ptr<FirstPacketOnly>> relays_;
  std::vector<std::future<Result<Connection>>> attempts_;
};

}  // namespace

TEST(TransportLimits, StalledHandshakeTimesOutAndFreesItsSlot) {
  Limits limits = quick_limits();
  limits.max_connections = 2;
  limits.handshake_timeout = 600ms;
  std::atomic<int> accepted{0};
  Router router(listen_on(limits), [&](Connection conn) {
    ++accepted;
    reverse_handler(std::move(conn));
  });
  auto c = client();
  // A served peer that stays connected the whole time; the server's side of
  // its handshake ends a moment after the client's.
  auto served = dial(*c, router.endpoint());
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(eventually([&] { return accepted.load() == 1; }));

  FirstPacketOnly relay(router.endpoint().port());
  // A client endpoint of its own, so the stalled attempt shares nothing with the one that carries
  // the served connection.
  auto staller = client(limits);
  auto stalled = std::async(std::launch::async, [&] {
    return staller->connect("127.0.0.1", relay.port(), router.endpoint().id(), kAlpn,
                            Wait::within(3s));
  });
  ASSERT_TRUE(relay.forward_first());
  // The served peer plus the stalled handshake. The dial that follows must happen within the 600ms
  // before the stalled one expires, or it would find a free slot.
  ASSERT_TRUE(eventually([&] { return router.endpoint().connection_count() == 2; }));
  EXPECT_FALSE(dial(*c, router.endpoint()).ok()) << "both slots are taken";
  ASSERT_TRUE(eventually([&] { return router.endpoint().connection_count() == 1; }, 3000ms))
      << "the stalled handshake gives its slot back";
  EXPECT_FALSE(stalled.get().ok());

  // The handshake timeout must not touch a connection that has completed its handshake.
  // reverse_handler has been waiting for this stream since the connection was accepted, for 5
  // seconds at most, so the steps above have to take less than that.
  auto s = served->open_bi(Wait::within(5s));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->write_all("still here", Wait::within(5s)));
  ASSERT_TRUE(s->finish());
  EXPECT_EQ(read_all(*s, Wait::within(5s)), "ereh llits");
  auto reply = request(*c, router.endpoint(), "new");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  EXPECT_EQ(*reply, "wen");
}

TEST(TransportLimits, OneHostCannotHoldEverySlot) {
  Limits limits = quick_limits();
  limits.handshake_timeout = 60s;  // the stalls outlast the test
  // The 40 peers below must outnumber the slots; with a larger default the test would no longer
  // show that one host is kept from filling the table.
  ASSERT_EQ(limits.max_connections, 32u);
  Router router(listen_on(limits), reverse_handler);
  Stallers stallers(router.endpoint());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(stallers.add()) << i;
  }
  auto& ep = router.endpoint();
  // Past its cap the host is asked to prove its address, which the stalled
  // peers never do.
  ASSERT_TRUE(eventually([&] { return ep.stats().retries_sent == 36; }))
      << ep.stats().retries_sent;
  // The cap is 4: of the 40 peers, 4 got a slot and the other 36 were sent a Retry. Nobody was
  // refused outright, as a Retry keeps no connection state.
  EXPECT_EQ(ep.connection_count(), limits.max_connections_per_address);
  EXPECT_EQ(ep.stats().refused, 0u);

  // Another host is served at once, and more than one of it.
  auto other = client(quick_limits(), "127.0.0.2");
  for (std::string body : {"abc", "de"}) {
    auto reply = request(*other, ep, body);
    ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
    EXPECT_EQ(*reply, std::string(body.rbegin(), body.rend()));
  }

  // A real client of the same host answers the Retry and takes the place of
  // a stalled handshake, which may have been a spoofer of its address.
  auto same = client();
  auto reply = request(*same, ep, "xyz");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  EXPECT_EQ(*reply, "zyx");
  EXPECT_EQ(ep.stats().evicted, 1u);
  // Four stalled handshakes less the evicted one. The clients that were served have closed their
  // connections, which the server may notice a little later.
  EXPECT_TRUE(eventually([&] { return ep.connection_count() == 3; }));
}

TEST(TransportLimits, ProvenPeersOfOneHostAreCapped) {
  Limits limits = quick_limits();
  limits.max_connections_per_address = 2;
  std::atomic<int> accepted{0};
  Router router(listen_on(limits), [&](Connection conn) {
    ++accepted;
    reverse_handler(std::move(conn));
  });
  auto& ep = router.endpoint();
  auto c = client();
  auto a = dial(*c, ep);
  auto b = dial(*c, ep);
  ASSERT_TRUE(a.ok() && b.ok());
  // Their handshakes end on the server a moment after the client's.
  ASSERT_TRUE(eventually([&] { return accepted.load() == 2; }));
  auto third = dial(*c, ep);
  ASSERT_FALSE(third.ok());
  // The words "from this address" tell this refusal apart from the one for the total cap, which
  // ConnectionCapRefusesTheNextPeer meets.
  EXPECT_NE(third.error().message().find(
                "the peer refused the connection: too many connections from this address"),
            std::string::npos)
      << third.error().message();
  // A stalled handshake may be pushed out by a proven client of the same host; connections that
  // finished their handshake are not, and the newcomer is refused instead.
  EXPECT_EQ(ep.stats().evicted, 0u);

  auto other = client(quick_limits(), "127.0.0.2");
  auto reply = request(*other, ep, "abc");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  EXPECT_EQ(*reply, "cba");
  a->close(0, "done");
  // Only the second connection is left once the first one and the other host's finished request
  // are gone. That puts this host one below its cap of 2, so the next request fits.
  ASSERT_TRUE(eventually([&] { return ep.connection_count() == 1; }));
  reply = request(*c, ep, "again");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  EXPECT_EQ(*reply, "niaga");
}

TEST(TransportLimits, RetryUnderHandshakePressure) {
  Limits limits = quick_limits();
  limits.max_connections = 4;  // a Retry once two are handshaking
  limits.handshake_timeout = 60s;
  Router router(listen_on(limits), reverse_handler);
  auto& ep = router.endpoint();
  Stallers stallers(ep);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(stallers.add());
    // Reads what the server answered to this relay, which tells whether it began a handshake or
    // asked for a proof of address.
    auto reply = stallers.relay(i).reply();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->is_retry()) << "below the pressure the handshake starts at once";
    EXPECT_TRUE(eventually([&] { return ep.connection_count() == i + 1; }));
  }

  // The third never sees its token (the relay keeps it) and gets no slot,
  // nor when it sends its Initial again.
  ASSERT_TRUE(stallers.add());
  // Round 1 reads the Retry to the first Initial and sends that Initial again; round 2 reads the
  // Retry to the repeat. The retry counter follows the round number while the connection count
  // stays at 2, so being asked costs the server no slot.
  for (std::size_t retries = 1; retries <= 2; ++retries) {
    auto reply = stallers.relay(2).reply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_retry());
    EXPECT_EQ(ep.stats().retries_sent, retries);
    EXPECT_EQ(ep.connection_count(), 2u);
    if (retries == 1) {
      ASSERT_TRUE(stallers.relay(2).resend_first());
    }
  }

  // A client that echoes the token is served after one more round trip.
  auto c = client();
  auto reply = request(*c, ep, "abc");
  ASSERT_TRUE(reply.ok()) << reply.error().chain_text();
  EXPECT_EQ(*reply, "cba");
  // Two Retries went to the stalled third peer and one to this client, whose echoed token was
  // accepted.
  EXPECT_EQ(ep.stats().retries_sent, 3u);
  EXPECT_EQ(ep.stats().tokens_rejected, 0u);
  EXPECT_EQ(ep.stats().refused, 0u);
  EXPECT_TRUE(eventually([&] { return ep.connection_count() == 2; }));

  // A token is good only from the address it was given to.
  SwitchingRelay switching(ep.port());
  // The server answers the first Initial with a Retry, the fourth so far. The client returns the
  // token, but the relay sends it from its other port, so it is rejected and no slot is taken.
  auto moved = c->connect("127.0.0.1", switching.port(), ep.id(), kAlpn, Wait::within(5s));
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().message().find("invalid address validation token"), std::string::npos)
      << moved.error().message();
  EXPECT_EQ(ep.stats().retries_sent, 4u);
  EXPECT_EQ(ep.stats().tokens_rejected, 1u);
  EXPECT_EQ(ep.connection_count(), 2u);
}

TEST(TransportLimits, StalledHeaderTimesOutWhileOthersAreServed) {
  Limits limits = quick_limits();
  // Far below the 5 second waits in reverse_handler, so the deadline is what ends the stalled
  // connection and not the handler giving up.
  limits.header_deadline = 500ms;
  Router router(listen_on(limits), reverse_handler);
  auto c = client();
  auto staller = dial(*c, router.endpoint());
  ASSERT_TRUE(staller.ok());
  auto stalled_stream = staller->open_bi(Wait::within(5s));
  ASSERT_TRUE(stalled_stream.ok());
  ASSERT_TRUE(stalled_stream->write_all("he", Wait::within(5s)));  // and never the rest

  // A peer whose handler got its header outlives the deadline.
  auto good = dial(*c, router.endpoint());
  ASSERT_TRUE(good.ok());
  auto gs = good->open_bi(Wait::within(5s));
  ASSERT_TRUE(gs.ok());
  ASSERT_TRUE(gs->write_all("header", Wait::within(5s)));
  ASSERT_TRUE(gs->finish());
  // The reply proves that the handler has called header_received(), so from here on the deadline
  // no longer applies to this connection.
  EXPECT_EQ(read_all(*gs, Wait::within(5s)), "redaeh");

  ASSERT_TRUE(staller->wait_closed(Wait::within(3s)));
  EXPECT_EQ(staller->close_reason(), "closed by the peer (code 17): header deadline passed");
  // The good connection was made after the stalled one, so a deadline wrongly kept for it would
  // fall a little later. The sleep goes past that moment before the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(good->is_closed());
  EXPECT_TRUE(eventually([&] { return router.endpoint().connection_count() == 1; }));
}

TEST(TransportLimits, OneStreamPerConnection) {
  Router router(listen_on(), reverse_handler);
  auto c = client();
  auto conn = dial(*c, router.endpoint());
  ASSERT_TRUE(conn.ok());
  auto first = conn->open_bi(Wait::within(5s));
  ASSERT_TRUE(first.ok());
  auto second = conn->open_bi(Wait::within(5s));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "the peer allows no further stream");
  // The refusal concerns only the second stream; the first one still carries a whole request.
  ASSERT_TRUE(first->write_all("one", Wait::within(5s)));
  ASSERT_TRUE(first->finish());
  EXPECT_EQ(read_all(*first, Wait::within(5s)), "eno");
}

// Flow control and stream semantics.

namespace {

// A byte that depends on its position in the stream. The remainder by 251 and the extra step every
// 4099 bytes keep the sequence from lining up with power-of-two buffers, so a lost, repeated or
// swapped chunk shows as a mismatch. Position 0 gives 0 and position 10 gives 310 % 251 = 59.
std::uint8_t pattern(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 31 + i / 4099) % 251);
}

// Resident memory of the whole process, or -1 when the line is not found. The line looks like
// "VmRSS:  1234 kB": skipping 6 characters drops the label, and stol passes over the blanks and
// stops at the unit.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

TEST(TransportFlow, LargeUploadIsHeldBackByTheReader) {
  const std::uint64_t total = 64ull << 20;
  Limits limits = quick_limits();
  // Both buffers are tiny next to the 64 MiB upload, so the writer can finish only if the reader
  // really drains the stream.
  limits.receive_window = 256 * 1024;
  limits.send_buffer = 256 * 1024;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> intact{true};
  Router router(listen_on(limits), [&](Connection c) {
    auto s = c.accept_bi(Wait::within(5s));
    if (!s) return;
    // Comes before the wait for the release, so that holding back the reading does not run into
    // the header deadline.
    c.header_received();
    released.wait();
    std::uint64_t at = 0;
    for (;;) {
      auto chunk = s->read_chunk(kMaxChunk, Wait::within(20s));
      if (!chunk || chunk->end) break;
      // The position runs on across chunks, so each byte is checked against its place in the whole
      // upload, however the data is cut up.
      for (std::uint8_t b : chunk->data)
        if (b != pattern(at++)) intact = false;
      received = at;
    }
    (void)s->write_all("done\n", Wait::within(5s));
    (void)s->finish();
    (void)c.wait_closed(Wait::within(5s));
  });
  auto c = client(limits);
  auto conn = dial(*c, router.endpoint());
  ASSERT_TRUE(conn.ok());
  auto s = conn->open_bi(Wait::within(5s));
  ASSERT_TRUE(s.ok());

  long rss_before = rss_kib();
  std::atomic<std::uint64_t> queued{0};
  // On a thread of its own because write_all blocks once the buffers are full, while the test has
  // to look at the progress and then release the reader.
  auto writer = std::async(std::launch::async, [&]() -> Status {
    std::vector<std::uint8_t> piece(kMaxChunk);
    for (std::uint64_t at = 0; at < total; at += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern(at + i);
      NEMBROSA_TRY(s->write_all(piece, Wait::within(20s)));
      // Raised only after write_all has returned, so it counts bytes the transport has accepted,
      // not a piece it is still blocked on.
      queued = at + piece.size();
    }
    return s->finish();
  });
  // The reader does not read yet: the writer stops once the peer's window
  // and its own send buffer are full.
  std::this_thread::sleep_for(400ms);
  std::uint64_t held_back = queued.load();
  // At most 256 KiB in the peer's window, 256 KiB in the send buffer and one piece of 64 KiB,
  // 589824 bytes together. The check for more than zero below rules out a writer that never got
  // going.
  EXPECT_LE(held_back, limits.receive_window + limits.send_buffer + kMaxChunk);
  EXPECT_GT(held_back, 0u);
  release.set_value();

  auto wrote = writer.get();
  ASSERT_TRUE(wrote.ok()) << wrote.error().message();
  EXPECT_EQ(read_all(*s, Wait::within(20s)), "done\n");
  EXPECT_EQ(received.load(), total);
  EXPECT_TRUE(intact.load());
  // The peaks kept by both endpoints show that the limits held during the whole transfer, not just
  // at the moment sampled above.
  EXPECT_LE(router.endpoint().stats().max_receive_buffered, limits.receive_window);
  EXPECT_LE(c->stats().max_send_buffered, limits.send_buffer);
  RecordProperty("rss_growth_kib", static_cast<int>(rss_kib() - rss_before));
  if (!kSanitized) {
    // Both ends live in this process; 64 MiB never sits in memory at once.
    EXPECT_LT(rss_kib() - rss_before, 24 * 1024) << "resident memory grew";
  }
}

TEST(TransportStreams, ReadsFinishStopAndClose) {
  // The server side's view of each peer behaviour, reported to the test.
  std::promise<std::vector<std::string>> report;
  auto seen = report.get_future();
  Limits limits = quick_limits();
  Router router(listen_on(limits), [&](Connection c) {
    std::vector<std::string> notes;
    auto s = c.accept_bi(Wait::within(5s));
    if (!s) return report.set_value({"no stream"});
    std::uint8_t head[4];
    notes.push_back(s->read_exact(head, Wait::within(5s)) ? "exact:" + std::string(head, head + 4)
                                                          : "exact failed");
    // 200 KiB arrive; no chunk is larger than 64 KiB.
    std::size_t body = 0, largest = 0;
    while (body < 200 * 1024) {
      // Asks for no more than what is left of the body, so the "abc" sent after it stays in the
      // stream. The 204800 bytes are three full chunks of 65536 and a rest of 8192.
      auto chunk = s->read_chunk(std::min(kMaxChunk, 200 * 1024 - body), Wait::within(5s));
      if (!chunk || chunk->end) break;
      body += chunk->data.size();
      largest = std::max(largest, chunk->data.size());
    }
    notes.push_back(fmt::format("body:{} largest<=64KiB:{}", body, largest <= kMaxChunk));
    std::uint8_t more[8];
    // Only the 3 bytes of "abc" are left, so a read of exactly 8 has to fail and say how far it
    // got. The read after it must still report a plain end.
    auto short_read = s->read_exact(more, Wait::within(5s));
    notes.push_back(short_read ? "short read succeeded" : short_read.error().message());
    auto after_end = s->read_chunk(kMaxChunk, Wait::within(5s));
    notes.push_back(after_end && after_end->end ? "end" : "no end");
    (void)s->write_all("line\n", Wait::within(5s));
    (void)s->finish();
    (void)c.wait_closed(Wait::within(5s));
    notes.push_back(c.close_reason());
    report.set_value(notes);
  });
  auto c = client(limits);
  auto conn = dial(*c, router.endpoint());
  ASSERT_TRUE(conn.ok());
  auto s = conn->open_bi(Wait::within(5s));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->write_all("HEAD", Wait::within(5s)));
  ASSERT_TRUE(s->write_all(std::vector<std::uint8_t>(200 * 1024, 'x'), Wait::within(5s)));
  ASSERT_TRUE(s->write_all("abc", Wait::within(5s)));
  ASSERT_TRUE(s->finish());
  // Refused on the sending side, so the reader's count of the bytes after the body stays at 3.
  EXPECT_FALSE(s->write_all("late", Wait::within(5s)).ok()) << "nothing after finish";
  EXPECT_EQ(read_all(*s, Wait::within(5s)), "line\n");
  conn->close(7, "bye");
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"exact:HEAD", "body:204800 largest<=64KiB:true",
                                                  "the stream ended after 3 of 8 bytes", "end",
                                                  "closed by the peer (code 7): bye"}));
}

TEST(TransportStreams, StopAsksThePeerToStopSending) {
  std::promise<std::string> server_note;
  Router router(listen_on(), [&](Connection c) {
    auto s = c.accept_bi(Wait::within(5s));
    if (!s) return;
    std::uint8_t head[2];
    (void)s->read_exact(head, Wait::within(5s));
    s->stop(0);
    // After its own stop the reader gets an error at once, even though the peer keeps sending.
    auto after = s->read_chunk(kMaxChunk, Wait::within(5s));
    server_note.set_value(after ? "read after stop" : after.error().message());
    (void)s->write_all("error\n", Wait::within(5s));
    (void)s->finish();
    (void)c.wait_closed(Wait::within(5s));
  });
  auto c = client();
  auto conn = dial(*c, router.endpoint());
  ASSERT_TRUE(conn.ok());
  auto s = conn->open_bi(Wait::within(5s));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->write_all("hi", Wait::within(5s)));
  // The upload keeps going until the peer's stop arrives.
  Status upload;
  std::vector<std::uint8_t> piece(kMaxChunk, 'a');
  // The loop could send 2000 pieces of 64 KiB, 125 MiB in all, far more than a stalled reader
  // would take in. It is expected to end early, when a write reports the peer's stop.
  for (int i = 0; i < 2000 && upload.ok(); ++i) upload = s->write_all(piece, Wait::within(5s));
  ASSERT_FALSE(upload.ok());
  EXPECT_EQ(upload.error().message(), "the peer stopped the stream");
  EXPECT_EQ(read_all(*s, Wait::within(5s)), "error\n") << "the reply direction still works";
  EXPECT_EQ(server_note.get_future().get(), "the stream was stopped");
}

TEST(TransportStreams, WaitsEndAtTheirDeadlineOrOnCancel) {
  Router router(listen_on(), [](Connection c) { (void)c.wait_closed(Wait::within(5s)); });
  auto c = client();
  auto conn = dial(*c, router.endpoint());
  ASSERT_TRUE(conn.ok());
  auto s = conn->open_bi(Wait::within(5s));
  ASSERT_TRUE(s.ok());
  // The handler never writes, so this read can end only through its deadline. The same stream is
  // read again below: a timed-out read does not spoil it.
  auto timed = s->read_chunk(kMaxChunk, Wait::within(100ms));
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().message(), "reading: timed out");

  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&]() -> std::string {
    // A Wait with a token alone has no deadline, so the cancel is the only thing that can end this
    // read.
    auto r = s->read_chunk(kMaxChunk, Wait{stop.get_token()});
    return r.ok() ? "read something" : r.error().message();
  });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "reading: cancelled");
}

TEST(TransportIdle, IdleTimeoutAndKeepAlive) {
  Limits limits = quick_limits();
  limits.idle_timeout = 600ms;
  std::atomic<int> next{0};
  Router router(listen_on(limits), [&](Connection c) {
    // The increment gives the old value, so the first peer sees 0 and the second sees 1. Only the
    // server's side of the second connection turns keep-alive on.
    if (next++ == 1) c.set_keep_alive(true);  // the second peer is "authorized"
    c.header_received();
    (void)c.wait_closed(Wait::within(10s));
  });
  auto c = client(limits);
  auto quiet = dial(*c, router.endpoint());
  ASSERT_TRUE(quiet.ok());
  // The quiet peer must have been counted before the next one dials; otherwise the two handlers
  // could take their numbers in the other order and keep-alive would go to the wrong connection.
  ASSERT_TRUE(eventually([&] { return next.load() == 1; }));
  auto kept = dial(*c, router.endpoint());
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(quiet->wait_closed(Wait::within(3s)));
  EXPECT_EQ(quiet->close_reason(), "idle timeout");
  // Waiting for timers costs no CPU to speak of (no busy loop in the I/O threads).
  timespec cpu0{}, cpu1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  // Two and a half idle timeouts, so without keep-alive the second connection would be gone by the
  // check below.
  std::this_thread::sleep_for(1500ms);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  EXPECT_FALSE(kept->is_closed()) << kept->close_reason();
  // Process time covers every thread, including those of both endpoints. A thread spinning through
  // the sleep would add about 1.5 seconds, well above the 0.2 allowed.
  double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
               static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 0.2) << "CPU seconds while idle";
}

// The router's lifecycle.

TEST(TransportIdle, DestroyingAnEndpointTellsItsPeersAtOnce) {
  auto server = listen_on();
  auto c = client();
  auto conn = dial(*c, *server);
  ASSERT_TRUE(conn.ok()) << conn.error().chain_text();
  auto accepted = server->accept(Wait::within(5s));
  ASSERT_TRUE(accepted.ok()) << accepted.error().chain_text();
  // The accepted connection is still held here. Its handle outlives the endpoint and reports the
  // close locally, while the client learns of it through the network.
  server.reset();
  EXPECT_EQ(accepted->close_reason(), "the endpoint was closed");
  // Well before the idle timeout: the close went out on the wire.
  ASSERT_TRUE(conn->wait_closed(Wait::within(quick_limits().idle_timeout / 2)));
  // No reason text follows the code here, whereas Router::shutdown sends "shutting down" with the
  // same code.
  EXPECT_EQ(conn->close_reason(), "closed by the peer (code 18)");
}

TEST(TransportRouter, ShutdownClosesLiveConnections) {
  std::atomic<int> reading{0}, returned{0};
  auto router = std::make_unique<Router>(listen_on(), [&](Connection c) {
    auto s = c.accept_bi(Wait::within(10s));
    std::uint8_t two[2];
    ++reading;
    // The clients send a single byte, so a read of two stays blocked with the stream open.
    if (s) (void)s->read_exact(two, Wait::within(10s));  // blocks until the shutdown
    ++returned;
  });
  auto c = client();
  std::vector<Connection> conns;
  for (int i = 0; i < 3; ++i) {
    auto conn = dial(*c, router->endpoint());
    ASSERT_TRUE(conn.ok());
    auto s = conn->open_bi(Wait::within(5s));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->write_all("x", Wait::within(5s)));
    // Keeps a handle to each connection past the loop, so that its close reason can be read after
    // the shutdown.
    conns.push_back(*conn);
  }
  ASSERT_TRUE(eventually([&] { return reading.load() == 3; }));
  auto started = Clock::now();
  ASSERT_TRUE(router->shutdown());
  // Well under the 10 seconds the handlers would wait by themselves, so they were woken and did
  // not time out. All three have returned by the time shutdown() does.
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(returned.load(), 3);
  for (auto& conn : conns) {
    ASSERT_TRUE(conn.wait_closed(Wait::within(3s)));
    EXPECT_EQ(conn.close_reason(), "closed by the peer (code 18): shutting down");
  }
  // Shut down, nobody else gets in.
  EXPECT_FALSE(dial(*c, router->endpoint()).ok());
  // Destroying a router that was already shut down has to work as well.
  router.reset();
}

TEST(TransportRouter, DroppingWithoutShutdownDoesNotHang) {
  std::atomic<int> waiting{0}, returned{0};
  auto router = std::make_unique<Router>(listen_on(), [&](Connection c) {
    ++waiting;
    auto s = c.accept_bi(Wait{});
    std::uint8_t two[2];
    if (s) (void)s->read_exact(two, Wait{});  // no deadline at all
    ++returned;
  });
  auto c = client();
  auto conn = dial(*c, router->endpoint());
  ASSERT_TRUE(conn.ok());
  auto s = conn->open_bi(Wait::within(5s));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->write_all("x", Wait::within(5s)));
  // Leaves its handler blocked in accept_bi while the first connection's handler blocks in
  // read_exact, so the destructor has to wake both kinds of wait.
  auto idle = dial(*c, router->endpoint());  // never opens a stream
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(eventually([&] { return waiting.load() == 2; }));
  // The counter rises before the handlers block, so this gives them time to get into their endless
  // waits.
  std::this_thread::sleep_for(50ms);
  auto started = Clock::now();
  router.reset();
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(returned.load(), 2);
  ASSERT_TRUE(conn->wait_closed(Wait::within(3s)));
  ASSERT_TRUE(idle->wait_closed(Wait::within(3s)));
}

// The test peer program, as the suites of the handoff will drive it.

namespace {

// Runs the peer with `args`, its stderr appended to its stdout after a "--" line.
test::PeerRun run_peer(const std::string& args, const std::string& prefix = "") {
  // The prefix goes in front of the command, for example to run it in another network namespace.
  // The "--" line lets one string comparison cover both outputs and still tell them apart.
  auto run = test::run_peer(args, prefix);
  run.out += "--\n" + run.err;
  return run;
}

// Reads a 4-byte length and that many header bytes, then everything up to the
// end, and answers with lines describing what it got.
void line_handler(Connection c) {
  auto s = c.accept_bi(Wait::within(5s));
  if (!s) return;
  std::uint8_t len[4];
  if (!s->read_exact(len, Wait::within(5s))) return;
  // The length comes with its most significant byte first: 00 00 00 02 is 2.
  std::uint32_t n = std::uint32_t{len[0]} << 24 | std::uint32_t{len[1]} << 16 |
                    std::uint32_t{len[2]} << 8 | len[3];
  // Checked before the header is allocated, so the peer's number cannot ask for up to 4 GiB. An
  // oversized header gets no answer.
  if (n > 8192) return;
  std::vector<std::uint8_t> header(n);
  if (!s->read_exact(header, Wait::within(5s))) return;
  // Called before the body is read, so that only the header has to arrive within the deadline and
  // a long upload may take longer.
  c.header_received();
  (void)s->write_all(fmt::format("{{\"header\":{}}}\n", text_of(header)), Wait::within(5s));
  std::string body = read_all(*s, Wait::within(5s));
  (void)s->write_all(fmt::format("{{\"body\":{}}}\n", body.size()), Wait::within(5s));
  (void)s->finish();
  (void)c.wait_closed(Wait::within(5s));
}

}  // namespace

TEST(TransportTestPeer, PlaysThePhoneAndItsMisbehaviours) {
  Limits limits = quick_limits();
  // Much shorter than the 3 seconds of the "stall" case, so the server closes first and the peer
  // reports that close.
  limits.header_deadline = 700ms;
  Router router(listen_on(limits), line_handler);
  std::string audio = fmt::format("{}/peer-audio-{}.bin", testing::TempDir(), ::getpid());
  {
    // The inner block closes the file, so all of its bytes are written before the peer program
    // opens it.
    std::ofstream f(audio, std::ios::binary);
    f << std::string(300 * 1024, 'a');
  }
  std::string base = fmt::format("--address 127.0.0.1:{} --id {} --timeout 5",
                                 router.endpoint().port(), id_text(router.endpoint().id()));
  struct Case {
    const char* name;
    // Appended to the common address, id and timeout. In "raw bytes" the frame is spelled out by
    // hand: 00000002 is the length and 7b7d the two bytes of "{}".
    std::string args;
    int status;
    // Standard output, the "--" line, then standard error. PORT stands for the router's port and
    // is filled in by the loop. The body of 307200 is the 300 KiB audio file.
    std::string out;
  } cases[] = {
      {"request", "--header '{\"op\":\"daverizezi\"}' --audio " + audio, 0,
       "{\"header\":{\"op\":\"daverizezi\"}}\n{\"body\":307200}\n--\nconnected\nend of stream\n"},
      {"raw bytes", "--raw-hex 000000027b7d", 0,
       "{\"header\":{}}\n{\"body\":0}\n--\nconnected\nend of stream\n"},
      {"wrong id", "--wrong-id --header '{}'", 2,
       "--\nconnect failed: cannot connect to 127.0.0.1:PORT: TLS handshake failed: the peer's key "
       "does not match the expected endpoint id\n"},
      {"wrong alpn", "--alpn other/0 --header '{}'", 2,
       "--\nconnect failed: cannot connect to 127.0.0.1:PORT: the peer failed the TLS handshake "
       "(No supported application protocol could be negotiated)\n"},
      {"stall", "--stall 3 --header '{}'", 3,
       "--\nconnected\nclosed: closed by the peer (code 17): header deadline passed\n"},
      {"second stream", "--second-stream --header '{}'", 0,
       "{\"header\":{}}\n{\"body\":0}\n--\nconnected\nsecond stream: refused: the peer allows no "
       "further stream\nend of stream\n"},
      {"close early", "--close-early --header '{}'", 0, "--\nconnected\nclosed early\n"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto run = run_peer(base + " " + k.args);
    std::string expected = k.out;
    if (auto at = expected.find("PORT"); at != std::string::npos)
      expected.replace(at, 4, std::to_string(router.endpoint().port()));
    EXPECT_EQ(run.status, k.status);
    EXPECT_EQ(run.out, expected);
  }
  // "no fin": the header is answered, the body never ends, the handler's read
  // gives up and the reply ends early.
  auto run = run_peer(base + " --no-fin --timeout 1 --header '{}'");
  EXPECT_EQ(run.status, 3);
  // Only the standard output is compared in this case.
  EXPECT_EQ(run.out.substr(0, run.out.find("--")), "{\"header\":{}}\n");
  EXPECT_TRUE(eventually([&] { return router.endpoint().connection_count() == 0; }, 8000ms));
  std::remove(audio.c_str());
}

// Two hosts: network namespaces made by the test, joined by a veth pair.

namespace {

class VethHosts {
 public:
  VethHosts() {
    // Without root nothing is made, and the empty names keep the destructor from deleting
    // anything.
    if (::geteuid() != 0) return;
    auto pid = ::getpid();
    // The process id keeps runs side by side apart. Each name serves both for the namespace and
    // for the interface inside it, which is why the commands below use it twice.
    a_ = fmt::format("nbz{}a", pid);
    b_ = fmt::format("nbz{}b", pid);
    made_ = run(fmt::format("ip netns add {}", a_)) && run(fmt::format("ip netns add {}", b_));
    ok_ = made_ &&
          run(fmt::format("ip link add {0} netns {0} type veth peer name {1} netns {1}", a_, b_)) &&
          run(fmt::format("ip -n {0} addr add 10.77.0.1/30 dev {0}", a_)) &&
          run(fmt::format("ip -n {0} addr add 10.77.0.2/30 dev {0}", b_)) &&
          run(fmt::format("ip -n {0} link set {0} up", a_)) &&
          run(fmt::format("ip -n {0} link set {0} up", b_));
    // A second address of host A that is not the source its routes choose
    // towards B (that stays 10.77.0.1 / fd77::1).
    second_ = ok_ && run(fmt::format("ip -n {0} addr add 10.77.1.1/32 dev {0}", a_)) &&
              run(fmt::format("ip -n {0} route add 10.77.1.1/32 dev {0}", b_)) &&
              run(fmt::format("ip -n {} link set lo up", b_));  // B's probe talks to itself
    // Each flag requires the one before it, so v6() implies second_address(), which implies ok().
    // The nodad option skips duplicate address detection; without it a fresh IPv6 address stays
    // tentative for a while and cannot be bound yet.
    v6_ = second_ && run(fmt::format("ip -n {0} addr add fd77::1/64 dev {0} nodad", a_)) &&
          run(fmt::format("ip -n {0} addr add fd77:1::1/128 dev {0} nodad", a_)) &&
          run(fmt::format("ip -n {0} addr add fd77::2/64 dev {0} nodad", b_)) &&
          run(fmt::format("ip -n {0} route add fd77:1::1/128 via fd77::1 dev {0}", b_));
  }
  ~VethHosts() {
    // Deleting a namespace removes its end of the veth pair, and with it the pair.
    if (!a_.empty()) run(fmt::format("ip netns del {}", a_));
    if (!b_.empty()) run(fmt::format("ip netns del {}", b_));
  }
  bool ok() const { return ok_; }
  bool second_address() const { return second_; }
  bool v6() const { return v6_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // An endpoint bound inside host A.
  std::unique_ptr<Endpoint> listen_in_a(const std::string& address = "10.77.0.1") {
    return inside(a_, [&] { return listen_on(quick_limits(), 3, address); });
  }

  // What `fn` returns, run on a thread inside host `ns`; the sockets it opens
  // stay in that host.
  template <class F>
  static std::invoke_result_t<F> inside(const std::string& ns, F fn) {
    // This value-initialised result is what the caller gets when the namespace cannot be opened or
    // entered: null for the pointers used here.
    std::invoke_result_t<F> out{};
    // setns changes the network namespace of the calling thread only, so a short-lived thread does
    // the work and the test's own thread stays where it was. A socket keeps the namespace it was
    // created in after the thread has ended.
    std::thread([&] {
      int fd = ::open(fmt::format("/var/run/netns/{}", ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (::setns(fd, CLONE_NEWNET) == 0) out = fn();
      ::close(fd);
    }).join();
    return out;
  }

 private:
  static bool run(const std::string& cmd) {
    // True only when the command exits with status 0. Its output is thrown away, so a missing tool
    // or right shows up as false and the tests skip.
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string a_, b_;
  bool made_ = false;
  bool ok_ = false;
  bool second_ = false;
  bool v6_ = false;
};

}  // namespace

TEST(TransportTwoHosts, PeerInAnotherNamespaceOverVeth) {
  VethHosts hosts;
  if (!hosts.ok()) GTEST_SKIP() << "needs root and network namespaces";
  auto ep = hosts.listen_in_a();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->local_address(), fmt::format("10.77.0.1:{}", ep->port()));
  Router router(std::move(ep), line_handler);
  auto run = run_peer(
      fmt::format("--address 10.77.0.1:{} --id {} --timeout 5 --header '{{}}' --raw-hex 0102",
                  router.endpoint().port(), id_text(router.endpoint().id())),
      fmt::format("ip netns exec {}", hosts.b()));
  EXPECT_EQ(run.status, 0);
  // The two raw bytes 01 and 02 follow the header and are counted as the body.
  EXPECT_EQ(run.out, "{\"header\":{}}\n{\"body\":2}\n--\nconnected\nend of stream\n");
  // The loopback address of this namespace does not reach host A's endpoint.
  auto local = run_peer(fmt::format("--address 127.0.0.1:{} --id {} --timeout 1 --header '{{}}'",
                                    router.endpoint().port(), id_text(router.endpoint().id())));
  EXPECT_EQ(local.status, 2);
}

TEST(TransportTwoHosts, RepliesLeaveFromTheAddressThePeerWroteTo) {
  VethHosts hosts;
  if (!hosts.ok()) GTEST_SKIP() << "needs root and network namespaces";
  if (!hosts.second_address()) GTEST_SKIP() << "cannot give host A a second address";
  struct Case {
    const char* name;
    const char* bind;     // host A's wildcard
    const char* target;   // the address of A that B writes to
    const char* b_local;  // B's own address, for the probe
    bool v6;
  } cases[] = {
      {"IPv4 on 0.0.0.0", "0.0.0.0", "10.77.1.1", "10.77.0.2", false},
      {"IPv6 on ::", "::", "fd77:1::1", "fd77::2", true},
      {"IPv4 on a dual-stack ::", "::", "10.77.1.1", "10.77.0.2", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Only this case is left out; GTEST_SKIP would return from the test and lose the IPv4 case
    // after it.
    if (k.v6 && !hosts.v6()) {
      std::cout << "[ SKIPPED  ] " << k.name << ": no IPv6 in the namespaces\n";
      continue;
    }
    auto ep = hosts.listen_in_a(k.bind);
    ASSERT_TRUE(ep);
    Router router(std::move(ep), line_handler);
    const auto port = router.endpoint().port();
    const auto id = router.endpoint().id();
    // The peer program's argument and the source text compared below need brackets around an IPv6
    // address to set off the port. The relay takes the bare form.
    std::string target = k.v6 ? fmt::format("[{}]", k.target) : std::string(k.target);

    // The test peer drops whatever comes from another address than the one
    // it dialled, as a phone does: the handshake completes only if the
    // replies come from the second address.
    auto run = run_peer(fmt::format("--address {}:{} --id {} --timeout 5 --header '{{}}'", target,
                                    port, id_text(id)),
                        fmt::format("ip netns exec {}", hosts.b()));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{\"header\":{}}\n{\"body\":0}\n--\nconnected\nend of stream\n");

    // And seen from B's side of the wire, the first reply's source.
    auto relay = VethHosts::inside(hosts.b(), [&] {
      return std::make_unique<FirstPacketOnly>(k.b_local, k.target, port);
    });
    auto peer =
        VethHosts::inside(hosts.b(), [&] { return client(quick_limits(), k.v6 ? "::" : "0.0.0.0"); });
    ASSERT_TRUE(relay && peer && relay->port() != 0);
    std::stop_source give_up;
    auto attempt = std::async(std::launch::async, [&] {
      return peer->connect(k.b_local, relay->port(), id, kAlpn,
                           Wait{give_up.get_token(), Clock::now() + 10s});
    });
    // The attempt above has to be running by now, since this waits for its first datagram. The
    // relay sends it on from inside host B, so the server sees B as the peer.
    ASSERT_TRUE(relay->forward_first());
    auto reply = relay->reply();
    give_up.request_stop();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, fmt::format("{}:{}", target, port));
    // The relay passes nothing back, so the connect cannot succeed. Waiting for it here also ends
    // its use of the client before that is destroyed.
    EXPECT_FALSE(attempt.get().ok());
  }
}
