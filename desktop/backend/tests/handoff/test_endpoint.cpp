// The endpoint: its key file, the commands' start, stop and pairing changes,
// the restore at start-up and its races, and phone requests from the test
// peer over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "../log_capture.hpp"
#include "handoff/control.hpp"
#include "handoff/endpoint.hpp"
#include "handoff_fixture.hpp"
#include "support/peer_run.hpp"

using namespace nembrosa;
using namespace nembrosa::handoff;
using nembrosa::test::HandoffFixture;
using nembrosa::test::PeerRun;
using nembrosa::test::run_peer;
using namespace std::chrono_literals;

namespace {

const std::string kOrigin = "https://phone.nembrosa.invalid/phone";

struct Tracked {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }
};

struct Control {
  HandoffFixture f;
  std::shared_ptr<Tracked> tracked = std::make_shared<Tracked>();
  std::shared_ptr<HandoffState> slot = std::make_shared<HandoffState>();
  HandoffControl c{f.host, slot,
                   [t = tracked](std::string_view name, std::optional<nlohmann::json> props) {
                     std::lock_guard lock(t->mutex);
                     t->events.emplace_back(std::string(name), props.value_or(nullptr));
                   },
                   kOrigin};
  std::uint16_t port() { return slot->endpoint->router->endpoint().port(); }
};

std::vector<nlohmann::json> log_lines_with(std::string_view text) {
  std::vector<nlohmann::json> out;
  for (auto& l : test::logged_json()) {
    if (l.dump().find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

std::string peer_args(Control& k, const std::string& header) {
  return fmt::format("--address 127.0.0.1:{} --id {} --timeout 10 --header '{}'", k.port(),
                     k.slot->endpoint->endpoint_id, header);
}

std::string invitation(Control& k) {
  auto status = handoff_status(k.c);
  return status->pairing_url->substr(status->pairing_url->size() - 32);
}

std::string key_of(const HandoffFixture& f) { return test::read_file(f.handoff_dir() / "endpoint.key"); }

std::string id_of_key(const std::string& bytes) {
  transport::Seed seed{};
  std::memcpy(seed.data(), bytes.data(), seed.size());
  return transport::id_text(transport::endpoint_id_of(seed));
}

}  // namespace

TEST(HandoffKey, FirstStartCreatesAPrivateKeyThatLasts) {
  test::captured_log();
  HandoffFixture f;
  auto first = start_handoff_endpoint(f.host);
  ASSERT_TRUE(first.ok()) << first.error().chain_text();
  const auto key = f.handoff_dir() / "endpoint.key";
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_match((*first)->endpoint_id, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ((*first)->endpoint_id, id_of_key(key_of(f)));
  EXPECT_FALSE(log_lines_with("handoff endpoint bound: " + (*first)->endpoint_id).empty());
  // Starting made sure a pairing record is saved.
  EXPECT_TRUE(f.store()->has("handoff.pairing"));
  const auto id = (*first)->endpoint_id;
  shutdown_handoff_router(std::move(first).value());

  auto second = start_handoff_endpoint(f.host);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->endpoint_id, id);
}

TEST(HandoffKey, MalformedFilesAreReplacedAndLooseOnesTightened) {
  test::captured_log();
  for (std::size_t size : {0u, 31u, 33u}) {
    HandoffFixture f;
    const auto key = f.handoff_dir() / "endpoint.key";
    test::write_file(key, std::string(size, '\x07'));
    auto started = start_handoff_endpoint(f.host);
    ASSERT_TRUE(started.ok()) << size;
    EXPECT_EQ(key_of(f).size(), 32u) << size;
    EXPECT_EQ((*started)->endpoint_id, id_of_key(key_of(f))) << size;
    EXPECT_FALSE(log_lines_with(fmt::format("handoff secret key at {} is malformed, regenerating", key.string())).empty())
        << size;
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << size;
  }
  // A good key readable by others keeps its bytes and loses the others' bits.
  HandoffFixture f;
  const auto key = f.handoff_dir() / "endpoint.key";
  const std::string bytes(32, '\x2a');
  test::write_file(key, bytes);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  auto started = start_handoff_endpoint(f.host);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ((*started)->endpoint_id, id_of_key(bytes));
  EXPECT_EQ(key_of(f), bytes);
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HandoffKey, AnUnreadableKeyFailsTheStart) {
  Control k;
  std::filesystem::create_directories(k.f.handoff_dir() / "endpoint.key");
  auto started = handoff_start(k.c);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().short_form(), "failed to read " + (k.f.handoff_dir() / "endpoint.key").string());
  EXPECT_FALSE(k.slot->endpoint);
  EXPECT_FALSE(k.f.store()->has("handoff.enabled"));
  EXPECT_EQ(k.tracked->count("handoff_enabled"), 0u);
}

TEST(HandoffCommands, StatusStartStop) {
  test::captured_log();
  Control k;
  auto off = handoff_status(k.c);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(to_json(*off).dump(), R"({"enabled":false,"endpointId":null,"pairingUrl":null,"pairingId":null,"devices":[]})");
  EXPECT_TRUE(k.f.store()->has("handoff.pairing")) << "a fresh profile gets its first code";

  auto on = handoff_start(k.c);
  ASSERT_TRUE(on.ok()) << on.error().chain_text();
  EXPECT_TRUE(on->enabled);
  const auto code = from_json<PairingConfig>(*k.f.store()->get("handoff.pairing"))->invitation_token;
  EXPECT_EQ(*on->pairing_url, kOrigin + "/#" + *on->endpoint_id + ":" + code);
  EXPECT_EQ(*on->pairing_id, sha256_hex(code));
  EXPECT_EQ(*k.f.store()->get("handoff.enabled"), true);
  EXPECT_EQ(k.tracked->count("handoff_enabled"), 1u);
  EXPECT_FALSE(log_lines_with("handoff started: " + *on->endpoint_id).empty());

  auto again = handoff_start(k.c);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(to_json(*again), to_json(*on));
  EXPECT_EQ(k.tracked->count("handoff_enabled"), 1u);

  handoff_stop(k.c);
  EXPECT_FALSE(k.slot->endpoint);
  EXPECT_EQ(*k.f.store()->get("handoff.enabled"), false);
  EXPECT_EQ(k.tracked->count("handoff_disabled"), 1u);
  handoff_stop(k.c);
  EXPECT_EQ(k.tracked->count("handoff_disabled"), 1u) << "nothing ran, nothing to report";
  EXPECT_EQ(*k.f.store()->get("handoff.enabled"), false);
  EXPECT_TRUE(k.f.events().empty()) << "start and stop emit no activity";
}

TEST(HandoffCommands, PairingChanges) {
  Control k;
  auto on = handoff_start(k.c);
  ASSERT_TRUE(on.ok());
  auto channel = k.slot->endpoint->authorization_changes;

  auto fresh = handoff_regenerate_token(k.c);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->endpoint_id, on->endpoint_id);
  EXPECT_NE(fresh->pairing_url, on->pairing_url);
  EXPECT_NE(fresh->pairing_id, on->pairing_id);
  EXPECT_EQ(channel->version(), 0u) << "a new code tells no session";
  {
    std::lock_guard lock(k.tracked->mutex);
    ASSERT_EQ(k.tracked->events.back().first, "handoff_pairing_regenerated");
    EXPECT_EQ(k.tracked->events.back().second, (nlohmann::json{{"was_running", true}}));
  }

  // Two paired phones, straight into the record.
  auto c = *from_json<PairingConfig>(*k.f.store()->get("handoff.pairing"));
  for (int i = 0; i < 2; ++i)
    c.devices.push_back({fmt::format("{:032x}", i + 1), "Phone", "2026-12-19T10:00:00+00:00",
                         token_hash(fmt::format("{:032x}", i + 100))});
  k.f.store()->set("handoff.pairing", nlohmann::json::parse(to_json(c).dump()));

  auto unknown = handoff_revoke_device(k.c, "not-a-device");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->devices.size(), 2u);
  EXPECT_EQ(unknown->pairing_id, fresh->pairing_id);
  EXPECT_EQ(channel->version(), 1u) << "a revocation is signalled whether or not it removed one";

  auto one = handoff_revoke_device(k.c, c.devices[0].id);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->devices.size(), 1u);
  EXPECT_EQ(one->devices[0].id, c.devices[1].id);
  EXPECT_EQ(one->pairing_id, fresh->pairing_id) << "the code stays";

  handoff_stop(k.c);
  EXPECT_FALSE(channel->wait_changed(channel->version(), transport::Wait::within(1s))) << "stopping closes the channel";
  auto all = handoff_revoke_all(k.c);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->devices.empty());
  EXPECT_FALSE(all->pairing_id) << "off: no pairing id";
  EXPECT_NE(from_json<PairingConfig>(*k.f.store()->get("handoff.pairing"))->invitation_token, c.invitation_token);
  EXPECT_TRUE(handoff_status(k.c)->devices.empty());
}

TEST(HandoffCommands, PairingFailuresRejectAndChangeNothing) {
  Control k;
  k.f.store()->set("handoff.pairing", nlohmann::json{{"invitationToken", "short"}, {"devices", nlohmann::json::array()}});
  for (auto run : {+[](const HandoffControl& c) { return handoff_status(c); },
                   +[](const HandoffControl& c) { return handoff_regenerate_token(c); },
                   +[](const HandoffControl& c) { return handoff_revoke_all(c); }}) {
    auto r = run(k.c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().short_form(), "Invalid saved phone pairing configuration");
  }
  EXPECT_EQ(k.tracked->count("handoff_pairing_regenerated"), 0u);
  auto started = handoff_start(k.c);
  ASSERT_FALSE(started.ok());
  EXPECT_FALSE(k.slot->endpoint);
}

TEST(HandoffCommands, ConcurrentStartsAndStopsLeaveAtMostOneEndpoint) {
  Control k;
  // A fixed port: a second live endpoint could not bind it.
  auto probe = handoff_start(k.c);
  ASSERT_TRUE(probe.ok());
  k.f.host.listen_port = k.port();
  handoff_stop(k.c);
  k.c.host = k.f.host;

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        if ((t + i) % 2 == 0) {
          if (!handoff_start(k.c).ok()) ++failures;
        } else {
          handoff_stop(k.c);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << "a start could not bind: an endpoint was left behind";
  handoff_stop(k.c);
  auto last = handoff_start(k.c);
  ASSERT_TRUE(last.ok()) << last.error().chain_text();
  EXPECT_EQ(k.port(), k.f.host.listen_port);
}

TEST(HandoffRestore, TheSwitchDecides) {
  test::captured_log();
  struct Case {
    const char* what;
    std::optional<nlohmann::json> value;
    bool restores;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"false", false, false},
      {"the text true", "true", false},
      {"true", true, true},
  };
  for (const auto& c : cases) {
    Control k;
    if (c.value) k.f.store()->set("handoff.enabled", *c.value);
    const auto before = log_lines_with("handoff is disabled; not restoring").size();
    restore_handoff(k.f.host, k.slot);
    k.f.join_tasks();
    EXPECT_EQ(k.slot->endpoint != nullptr, c.restores) << c.what;
    EXPECT_EQ(log_lines_with("handoff is disabled; not restoring").size(), before + (c.restores ? 0 : 1)) << c.what;
    const auto activity = k.f.events_named("handoff_activity");
    if (c.restores) {
      ASSERT_EQ(activity.size(), 1u) << c.what;
      EXPECT_EQ(k.f.events()[0].payload, R"({"state":"ready","message":null})");
      EXPECT_FALSE(log_lines_with("handoff restored: " + k.slot->endpoint->endpoint_id).empty());
    } else {
      EXPECT_TRUE(activity.empty()) << c.what;
    }
  }
}

TEST(HandoffRestore, AFailedRestoreReportsTheWholeChain) {
  test::captured_log();
  Control k;
  k.f.store()->set("handoff.enabled", true);
  std::filesystem::create_directories(k.f.handoff_dir() / "endpoint.key");
  restore_handoff(k.f.host, k.slot);
  k.f.join_tasks();
  EXPECT_FALSE(k.slot->endpoint);
  const auto activity = k.f.events_named("handoff_activity");
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0]["state"], "error");
  const std::string text = activity[0]["message"];
  EXPECT_EQ(text.rfind("failed to read " + (k.f.handoff_dir() / "endpoint.key").string() + ": ", 0), 0u) << text;
  EXPECT_FALSE(log_lines_with("failed to restore handoff endpoint: " + text).empty());
  EXPECT_EQ(*k.f.store()->get("handoff.enabled"), true) << "the next start-up tries again";
}

TEST(HandoffRestore, RacesWithTheCommands) {
  test::captured_log();
  // The restore task is held back so the commands land while it is under way.
  for (bool stop_first : {true, false}) {
    Control k;
    k.f.store()->set("handoff.enabled", true);
    std::function<void()> task;
    HandoffHost held = k.f.host;
    held.spawn = [&](std::function<void()> t) { task = std::move(t); };
    restore_handoff(held, k.slot);
    ASSERT_TRUE(task);
    std::string manual_id;
    if (stop_first) {
      handoff_stop(k.c);
    } else {
      auto started = handoff_start(k.c);
      ASSERT_TRUE(started.ok());
      manual_id = *started->endpoint_id;
    }
    const auto manual = k.slot->endpoint;
    task();
    EXPECT_EQ(k.slot->endpoint, manual) << (stop_first ? "the stop was undone" : "the command's endpoint was replaced");
    EXPECT_TRUE(k.f.events_named("handoff_activity").empty()) << "no ready for a dropped restore";
    if (!stop_first) {
      // The one left answers phones.
      auto run = run_peer(peer_args(k, R"({"token":"x","op":"capabilities"})"));
      EXPECT_EQ(run.status, 0) << run.err;
    }
  }
}

TEST(HandoffPhone, PairsOverLoopback) {
  test::captured_log();
  Control k;
  ASSERT_TRUE(handoff_start(k.c).ok());
  const std::string device_token = "00112233445566778899aabbccddeeff";
  const auto code = invitation(k);

  auto run = run_peer(peer_args(k, fmt::format(R"({{"token":"{}","deviceToken":"{}","deviceName":"Pixel","op":"pair"}})",
                                                code, device_token)));
  ASSERT_EQ(run.status, 0) << run.err;
  auto status = handoff_status(k.c);
  ASSERT_EQ(status->devices.size(), 1u);
  const auto id = status->devices[0].id;
  EXPECT_EQ(run.out, fmt::format("{{\"type\":\"paired\",\"deviceId\":\"{}\"}}\n", id));
  EXPECT_EQ(status->devices[0].name, "Pixel");
  EXPECT_NE(invitation(k), code) << "the code was not rotated";
  auto paired = k.f.events_named("handoff_paired");
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0]["pairingId"], sha256_hex(code));
  EXPECT_EQ(paired[0]["device"]["id"], id);

  // The spent code again, from another phone.
  run = run_peer(peer_args(k, fmt::format(R"({{"token":"{}","deviceToken":"{}","op":"pair"}})", code,
                                          "ffeeddccbbaa99887766554433221100")));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string stale = "This pairing code is no longer valid. Scan a new code from Nembrosa Daverizezi.";
  EXPECT_EQ(run.out, fmt::format("{{\"type\":\"error\",\"code\":\"pairing_failed\",\"message\":\"{}\"}}\n", stale));
  EXPECT_FALSE(log_lines_with(fmt::format("handoff transfer failed: [pairing_failed] {}", stale)).empty());
  auto activity = k.f.events_named("handoff_activity");
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0], (nlohmann::json{{"state", "error"}, {"message", stale}}));

  // The known device token pairs again under its id, whatever code it shows.
  run = run_peer(peer_args(k, fmt::format(R"({{"token":"{}","deviceToken":"{}","op":"pair"}})", code, device_token)));
  EXPECT_EQ(run.out, fmt::format("{{\"type\":\"paired\",\"deviceId\":\"{}\"}}\n", id));
  EXPECT_EQ(handoff_status(k.c)->devices.size(), 1u);
}

TEST(HandoffPhone, EveryFailureIsOneLineThenTheEnd) {
  test::captured_log();
  Control k;
  ASSERT_TRUE(handoff_start(k.c).ok());
  struct Case {
    const char* what;
    std::string args;
    std::string line_start;
  } cases[] = {
      {"malformed header", "--header '{}'", R"({"type":"error","code":"invalid_request","message":"malformed header: )"},
      {"length out of range", "--raw-hex 00000000", R"({"type":"error","code":"invalid_request","message":"header length 0 out of range"})"},
      {"an unknown token asking for capabilities", R"(--header '{"token":"x","op":"capabilities"}')",
       R"({"type":"error","code":"unauthorized","message":"Phone access was revoked or pairing is required. Scan a new code in Nembrosa Daverizezi."})"},
      {"an unknown token asking for a transcription", R"(--header '{"token":"x"}' --raw-hex 00ff00ff)",
       R"({"type":"error","code":"unauthorized","message":"Phone access was revoked or pairing is required. Scan a new code in Nembrosa Daverizezi."})"},
      {"pair in capitals needs authorization", R"(--header '{"token":"x","op":"PAIR"}')",
       R"({"type":"error","code":"unauthorized","message":"Phone access was revoked or pairing is required. Scan a new code in Nembrosa Daverizezi."})"},
  };
  for (const auto& c : cases) {
    auto run = run_peer(fmt::format("--address 127.0.0.1:{} --id {} --timeout 10 {}", k.port(),
                                    k.slot->endpoint->endpoint_id, c.args));
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    EXPECT_EQ(run.out.rfind(c.line_start, 0), 0u) << c.what << ": " << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << c.what << ": " << run.out;
  }
  EXPECT_EQ(k.f.events_named("handoff_activity").size(), std::size(cases));
}

TEST(HandoffPhone, StalledPhonesHoldUpNoCommand) {
  Control k;
  ASSERT_TRUE(handoff_start(k.c).ok());
  const auto args = fmt::format("--address 127.0.0.1:{} --id {} --timeout 30 --stall 20", k.port(),
                                k.slot->endpoint->endpoint_id);
  std::vector<std::thread> stalled;
  for (int i = 0; i < 4; ++i) stalled.emplace_back([args] { (void)run_peer(args); });
  ASSERT_TRUE(eventually([&] { return k.slot->endpoint->router->endpoint().connection_count() == 4; }));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(handoff_status(k.c).ok());
  ASSERT_TRUE(handoff_regenerate_token(k.c).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // Stopping ends the stalled connections at once.
  const auto stopping = std::chrono::steady_clock::now();
  handoff_stop(k.c);
  for (auto& t : stalled) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

TEST(HandoffPhone, DroppingTheEndpointEndsThePhonesConnection) {
  test::captured_log();
  Control k;
  ASSERT_TRUE(handoff_start(k.c).ok());
  PeerRun run;
  const auto args = fmt::format("--address 127.0.0.1:{} --id {} --timeout 30 --stall 25", k.port(),
                                k.slot->endpoint->endpoint_id);
  const auto established = [] { return log_lines_with(" established").size(); };
  const auto before = established();
  std::thread peer([&] { run = run_peer(args); });
  // Past the handshake on both sides: the transport says so once it is confirmed.
  ASSERT_TRUE(eventually([&] { return established() > before; }));
  // What the exit handler does: take the state out and drop it, no orderly shutdown.
  const auto dropped = std::chrono::steady_clock::now();
  k.slot->endpoint.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 3s);
  peer.join();
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("closed: "), std::string::npos) << run.err;
}

TEST(HandoffListen, AddressAndPort) {
  using Parsed = std::optional<std::pair<std::string, std::uint16_t>>;
  struct Case {
    const char* text;
    Parsed parsed;
  } cases[] = {
      {"127.0.0.1:4433", std::pair{std::string("127.0.0.1"), std::uint16_t{4433}}},
      {"0.0.0.0:0", std::pair{std::string("0.0.0.0"), std::uint16_t{0}}},
      {"[::1]:65535", std::pair{std::string("::1"), std::uint16_t{65535}}},
      {"::1:4433", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:44x", std::nullopt},
      {":4433", std::nullopt},
      {"[]:4433", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_listen_address(c.text), c.parsed) << c.text;
}
