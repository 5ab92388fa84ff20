// The phone-handoff endpoint: its key file, starting and shutting it down,
// the persisted switch and the restore at start-up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "handoff/host.hpp"
#include "transport/transport.hpp"

namespace nembrosa::handoff {

inline constexpr std::string_view kHandoffAlpn = "nembrosa/handoff/0";
inline constexpr std::string_view kEnabledKey = "handoff.enabled";
inline constexpr std::string_view kKeyFileName = "endpoint.key";

// A watch channel without a value: a send wakes every watcher; closing it
// (the endpoint going away) ends their watch.
class AuthorizationChanges {
 public:
  void send();
  void close();
  std::uint64_t version() const;
  bool closed() const;
  // Returns once the version differs from `seen` (true) or the channel closed (false).
  bool wait_changed(std::uint64_t seen, const transport::Wait& wait);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

// A running endpoint. Dropping it closes the endpoint at once.
struct HandoffEndpoint {
  std::string endpoint_id;  // 64 lowercase hex digits of the Ed25519 public key
  std::unique_ptr<transport::Router> router;
  std::shared_ptr<AuthorizationChanges> authorization_changes;

  HandoffEndpoint() = default;
  HandoffEndpoint(const HandoffEndpoint&) = delete;
  HandoffEndpoint& operator=(const HandoffEndpoint&) = delete;
  ~HandoffEndpoint();
};

// The endpoint's secret key from "endpoint.key": created (mode 0600,
// atomically) when missing or not 32 bytes long; an existing file readable
// by others is tightened. Wiped when the holder goes away.
class EndpointKey {
 public:
  EndpointKey() = default;
  EndpointKey(const EndpointKey&) = delete;
  EndpointKey& operator=(const EndpointKey&) = delete;
  ~EndpointKey();
  transport::Seed& seed() { return seed_; }

 private:
  transport::Seed seed_{};
};
Status load_or_create_endpoint_key(const HandoffHost& host, EndpointKey& key);

// Binds a new endpoint and starts accepting phones; touches no slot.
Result<std::shared_ptr<HandoffEndpoint>> start_handoff_endpoint(const HandoffHost& host);
// The orderly shutdown: stops accepting, closes every connection, waits for
// the sessions. Never fails (failures are logged).
void shutdown_handoff_router(std::shared_ptr<HandoffEndpoint> endpoint);

// "ADDRESS:PORT", or "[ADDRESS]:PORT" for IPv6; none for anything else.
std::optional<std::pair<std::string, std::uint16_t>> parse_listen_address(std::string_view text);

// "handoff.enabled" holds the JSON value true.
bool handoff_enabled(const HandoffHost& host);
void persist_handoff_enabled(const HandoffHost& host, bool enabled);

}  // namespace nembrosa::handoff

namespace nembrosa {

// The managed slot: a running endpoint or none. The lock is held across a
// whole start or shutdown; commands run on runtime threads that may block,
// so a plain mutex does what an asynchronous one would.
struct HandoffState {
  std::mutex mutex;
  std::shared_ptr<handoff::HandoffEndpoint> endpoint;
};

namespace handoff {
// Restores the endpoint in the background when the switch is set.
void restore_handoff(const HandoffHost& host, std::shared_ptr<HandoffState> slot);
// The restore task itself (what restore_handoff spawns).
void restore_handoff_in_background(const HandoffHost& host, const std::shared_ptr<HandoffState>& slot);
}  // namespace handoff

}  // namespace nembrosa
