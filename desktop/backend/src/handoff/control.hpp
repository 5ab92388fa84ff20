// What the six handoff commands do: the status a phone needs to pair, and
// starting, stopping, regenerating and revoking under the slot's lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "handoff/endpoint.hpp"
#include "handoff/host.hpp"
#include "handoff/pairing.hpp"

namespace nembrosa::handoff {

inline constexpr std::string_view kCommandTarget = "nembrosa_daverizezi::cmd::handoff_cmd";
inline constexpr std::string_view kOriginVariable = "PWA_ORIGIN";

struct HandoffStatus {
  bool enabled = false;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> pairing_url;
  std::optional<std::string> pairing_id;
  std::vector<PairedDevice> devices;
  static constexpr RecordFields fields{"HandoffStatus", field("enabled", &HandoffStatus::enabled),
                                       field("endpointId", &HandoffStatus::endpoint_id),
                                       field("pairingUrl", &HandoffStatus::pairing_url),
                                       field("pairingId", &HandoffStatus::pairing_id),
                                       field("devices", &HandoffStatus::devices)};
};

// The phone application's origin: "PWA_ORIGIN" when it is set, valid UTF-8 and
// not blank (used as it is), else the built-in one; trailing "/" removed.
std::string handoff_origin(const char* variable, std::string_view built_in);
// origin + "/#" + endpoint id + ":" + code.
std::string pairing_url(std::string_view origin, std::string_view endpoint_id, std::string_view code);

// Usage events of the commands.
using TrackEvent = std::function<void(std::string_view name, std::optional<nlohmann::json> props)>;

struct HandoffControl {
  HandoffHost host;
  std::shared_ptr<HandoffState> slot;
  TrackEvent track;
  // The built-in phone application origin (a build setting).
  std::string built_in_origin;
};

// The caller holds the slot's lock.
Result<HandoffStatus> load_handoff_status(const HandoffControl& c, const HandoffEndpoint* running);

Result<HandoffStatus> handoff_status(const HandoffControl& c);
Result<HandoffStatus> handoff_start(const HandoffControl& c);
void handoff_stop(const HandoffControl& c);
Result<HandoffStatus> handoff_regenerate_token(const HandoffControl& c);
Result<HandoffStatus> handoff_revoke_device(const HandoffControl& c, const std::string& device_id);
Result<HandoffStatus> handoff_revoke_all(const HandoffControl& c);

}  // namespace nembrosa::handoff
