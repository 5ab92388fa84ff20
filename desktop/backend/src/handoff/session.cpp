#include "handoff/session.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/logging.hpp"
#include "handoff/activity.hpp"
#include "handoff/pairing.hpp"

namespace nembrosa::handoff {

namespace {

// The transport closes a quiet connection long before these: they only keep
// a broken one from holding its thread for ever.
constexpr auto kStreamWait = std::chrono::seconds(60);
constexpr auto kIoWait = std::chrono::seconds(120);
constexpr auto kCloseWait = std::chrono::seconds(60);

constexpr std::string_view kStalePairingCode =
    "This pairing code is no longer valid. Scan a new code from Nembrosa Daverizezi.";

class StreamReader final : public PhoneReader {
 public:
  explicit StreamReader(transport::Stream& s) : stream_(s) {}
  Status read_exact(std::span<std::uint8_t> out) override {
    return stream_.read_exact(out, transport::Wait::within(kIoWait));
  }

 private:
  transport::Stream& stream_;
};

class StreamWriter final : public PhoneWriter {
 public:
  explicit StreamWriter(transport::Stream& s) : stream_(s) {}
  Status write_all(std::string_view bytes) override {
    return stream_.write_all(bytes, transport::Wait::within(kIoWait));
  }

 private:
  transport::Stream& stream_;
};

HandoffError pairing_failed(const Error& e) { return {"pairing_failed", e.short_form()}; }

// Steps under pairing_lock: the device the phone ends up as, or why not.
Result<DeviceCredential> pair_under_lock(const HandoffHost& host, const HandoffHeader& header) {
  auto lock = NEMBROSA_TRY(lock_pairing());
  auto loaded = NEMBROSA_TRY(load_pairing_config(host));
  auto& config = loaded.config;
  const std::string& device_token = *header.device_token;
  if (!is_hex_of_length(device_token, kTokenChars)) return Error("Invalid phone credential");
  const auto hash = token_hash(device_token);
  std::optional<DeviceCredential> device;
  for (const auto& d : config.devices) {
    if (constant_time_eq(hash, d.token_hash)) {
      device = d;
      break;
    }
  }
  if (!device) {
    if (!is_hex_of_length(header.token, kTokenChars) || !constant_time_eq(header.token, config.invitation_token))
      return Error(std::string(kStalePairingCode));
    if (constant_time_eq(header.token, device_token))
      return Error("Phone credential must differ from its pairing code");
    if (config.devices.size() >= kMaxPairedDevices)
      return Error("Too many paired phones. Revoke a phone before pairing another.");
    DeviceCredential fresh;
    for (bool taken = true; taken;) {
      fresh.id = random_hex_id();
      taken = false;
      for (const auto& d : config.devices) taken = taken || d.id == fresh.id;
    }
    fresh.name = clean_device_name(header.device_name.value_or("Phone"));
    fresh.paired_at = rfc3339_utc_now();
    fresh.token_hash = hash;
    config.devices.push_back(fresh);
    rotate_invitation_token(config);
    device = std::move(fresh);
  }
  NEMBROSA_TRY(save_pairing_config(host, config, loaded.stored));
  return *device;
}

}  // namespace

std::optional<HandoffError> handoff_pair_op(const HandoffHost& host, const HandoffHeader& header, PhoneWriter& out) {
  if (!header.device_token) return HandoffError{"invalid_request", "Missing device credential"};
  auto device = pair_under_lock(host, header);
  if (!device.ok()) return pairing_failed(device.error());
  if (auto failed = write_handoff_event(out, event::Paired{device->id})) return failed;
  nlohmann::ordered_json payload;
  payload["pairingId"] = sha256_hex(header.token);
  payload["device"] = to_json(paired_device(*device));
  log_shell_error(host.emit_to_main(kPairedEvent, payload.dump(-1, ' ', false,
                                                               nlohmann::ordered_json::error_handler_t::replace)));
  return std::nullopt;
}

std::optional<HandoffError> handoff_session(const HandoffHandler& handler, transport::Connection& connection,
                                            PhoneReader& in, PhoneWriter& out) {
  auto read = read_handoff_header(in);
  if (auto* failed = std::get_if<HandoffError>(&read)) return *failed;
  connection.header_received();
  const auto& header = std::get<HandoffHeader>(read);
  if (header.op && *header.op == "pair") return handoff_pair_op(handler.host, header, out);
  // Authorized requests (capabilities, transcription) are not served by this build.
  const std::string op = header.op.value_or("daverizezi");
  return HandoffError{"internal_error",
                      fmt::format("This desktop cannot serve the '{}' request: its version handles only pairing", op)};
}

void handoff_accept(const HandoffHandler& handler, transport::Connection connection) {
  auto stream = connection.accept_bi(transport::Wait::within(kStreamWait));
  if (!stream.ok()) return;
  StreamReader in(*stream);
  StreamWriter out(*stream);
  if (auto failed = handoff_session(handler, connection, in, out)) {
    log::error(kTransferTarget, "handoff transfer failed: [{}] {}", failed->code, failed->message);
    emit_handoff_state(handler.host, "error", failed->message);
    (void)write_handoff_event(out, event::Failed{failed->code, failed->message});
    stream->stop(0);
  }
  (void)stream->finish();
  (void)connection.wait_closed(transport::Wait::within(kCloseWait));
}

}  // namespace nembrosa::handoff
