/*
 * Carries out the handoff commands, each under the slot's mutex for its whole run, and builds the
 * status they report. The slot's endpoint pointer decides whether handoff counts as running: when
 * it is null, the status holds only the devices. The pairing record has a lock of its own, taken
 * while the slot's mutex is held, so new code must keep that order: slot first, pairing second.
 */
#include "handoff/control.hpp"

#include <cstdlib>

#include "core/logging.hpp"

namespace nembrosa::handoff {

namespace {

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// A read-modify-write of the pairing record under its lock.
template <class Change>
Status change_pairing(const HandoffHost& host, Change&& change) {
  // The lock lives until the return, so load, change and save are one unit for everyone who takes
  // it. A failed load returns before `change` runs.
  auto lock = NEMBROSA_TRY(lock_pairing());
  auto loaded = NEMBROSA_TRY(load_pairing_config(host));
  change(loaded.config);
  return save_pairing_config(host, loaded.config, loaded.stored);
}

void signal_changes(const HandoffState& slot) {
  if (slot.endpoint && slot.endpoint->authorization_changes) slot.endpoint->authorization_changes->send();
}

}  // namespace

std::string handoff_origin(const char* variable, std::string_view built_in) {
  std::string origin(built_in);
  if (variable != nullptr) {
    const std::string_view v(variable);
    // An empty, blank or non-UTF-8 value leaves the built-in origin. A kept value is not trimmed
    // of spaces; "app//" ends as "app".
    if (!v.empty() && !blank(v) && is_valid_utf8(v)) origin = v;
  }
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string pairing_url(std::string_view origin, std::string_view endpoint_id, std::string_view code) {
  // What follows "#" is a URL fragment, which browsers do not send in requests, so the code stays
  // out of them.
  return fmt::format("{}/#{}:{}", origin, endpoint_id, code);
}

Result<HandoffStatus> load_handoff_status(const HandoffControl& c, const HandoffEndpoint* running) {
  HandoffStatus status;
  std::string code;
  {
    auto lock = NEMBROSA_TRY(lock_pairing());
    auto loaded = NEMBROSA_TRY(load_pairing_config(c.host));
    // Saved before the code is used: if saving fails, the call ends and no status shows a code
    // that could not be stored.
    NEMBROSA_TRY(save_pairing_config(c.host, loaded.config, loaded.stored));
    for (const auto& d : loaded.config.devices) status.devices.push_back(paired_device(d));
    code = loaded.config.invitation_token;
  }
  if (running) {
    status.enabled = true;
    status.endpoint_id = running->endpoint_id;
    const auto origin = handoff_origin(std::getenv(std::string(kOriginVariable).c_str()), c.built_in_origin);
    status.pairing_url = pairing_url(origin, running->endpoint_id, code);
    // Depends on the code alone, so it changes with a new code but not with the endpoint.
    status.pairing_id = sha256_hex(code);
  }
  return status;
}

Result<HandoffStatus> handoff_status(const HandoffControl& c) {
  std::lock_guard lock(c.slot->mutex);
  return load_handoff_status(c, c.slot->endpoint.get());
}

Result<HandoffStatus> handoff_start(const HandoffControl& c) {
  std::lock_guard lock(c.slot->mutex);
  // Starting twice is a plain status read: no second endpoint and no second usage event.
  if (c.slot->endpoint) return load_handoff_status(c, c.slot->endpoint.get());
  auto started = NEMBROSA_TRY(start_handoff_endpoint(c.host));
  log::info(kCommandTarget, "handoff started: {}", started->endpoint_id);
  if (c.track) c.track("handoff_enabled", std::nullopt);
  persist_handoff_enabled(c.host, true);
  c.slot->endpoint = std::move(started);
  return load_handoff_status(c, c.slot->endpoint.get());
}

void handoff_stop(const HandoffControl& c) {
  std::lock_guard lock(c.slot->mutex);
  // Comes before the check for a running endpoint, so a stop while stopped still stores the
  // setting as off.
  persist_handoff_enabled(c.host, false);
  auto running = std::move(c.slot->endpoint);
  c.slot->endpoint.reset();
  if (!running) return;
  shutdown_handoff_router(std::move(running));
  log::info(kCommandTarget, "handoff stopped");
  if (c.track) c.track("handoff_disabled", std::nullopt);
}

Result<HandoffStatus> handoff_regenerate_token(const HandoffControl& c) {
  std::lock_guard lock(c.slot->mutex);
  NEMBROSA_TRY(change_pairing(c.host, [](PairingConfig& config) { rotate_invitation_token(config); }));
  if (c.track) c.track("handoff_pairing_regenerated", nlohmann::json{{"was_running", c.slot->endpoint != nullptr}});
  return load_handoff_status(c, c.slot->endpoint.get());
}

Result<HandoffStatus> handoff_revoke_device(const HandoffControl& c, const std::string& device_id) {
  std::lock_guard lock(c.slot->mutex);
  NEMBROSA_TRY(change_pairing(c.host, [&](PairingConfig& config) {
    std::erase_if(config.devices, [&](const DeviceCredential& d) { return d.id == device_id; });
  }));
  // Sent only after a successful save, so a listener that rereads the record finds the device
  // gone. An unknown id removes nothing and is no error.
  signal_changes(*c.slot);
  return load_handoff_status(c, c.slot->endpoint.get());
}

Result<HandoffStatus> handoff_revoke_all(const HandoffControl& c) {
  std::lock_guard lock(c.slot->mutex);
  NEMBROSA_TRY(change_pairing(c.host, [](PairingConfig& config) {
    // One save both drops the devices and replaces the invitation they could have paired with.
    config.devices.clear();
    rotate_invitation_token(config);
  }));
  signal_changes(*c.slot);
  return load_handoff_status(c, c.slot->endpoint.get());
}

}  // namespace nembrosa::handoff
