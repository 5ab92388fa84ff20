// The record of which phones may use this desktop: the current pairing code
// and the paired phones, each with the SHA-256 of its device token, stored
// under "handoff.pairing". Every read-modify-write holds pairing_lock().
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "handoff/host.hpp"

namespace nembrosa::handoff {

inline constexpr std::string_view kPairingKey = "handoff.pairing";
inline constexpr std::string_view kLegacyTokenFile = "token";
inline constexpr std::size_t kMaxPairedDevices = 100;
inline constexpr std::size_t kMaxDeviceNameChars = 80;
inline constexpr std::size_t kTokenChars = 32;
inline constexpr std::size_t kHashChars = 64;

struct DeviceCredential {
  std::string id;
  std::string name;
  std::string paired_at;
  std::string token_hash;
  static constexpr RecordFields fields{"DeviceCredential", field("id", &DeviceCredential::id),
                                       field("name", &DeviceCredential::name),
                                       field("pairedAt", &DeviceCredential::paired_at),
                                       field("tokenHash", &DeviceCredential::token_hash)};
};

struct PairingConfig {
  std::string invitation_token;
  std::vector<DeviceCredential> devices;
  static constexpr RecordFields fields{"PairingConfig",
                                       field("invitationToken", &PairingConfig::invitation_token),
                                       field("devices", &PairingConfig::devices)};
};

// A paired phone as the interface sees it: no token hash.
struct PairedDevice {
  std::string id;
  std::string name;
  std::string paired_at;
  static constexpr RecordFields fields{"PairedDevice", field("id", &PairedDevice::id),
                                       field("name", &PairedDevice::name),
                                       field("pairedAt", &PairedDevice::paired_at)};
};
PairedDevice paired_device(const DeviceCredential& device);

// The record and what the store held under the key (none: the key was absent).
struct LoadedPairing {
  PairingConfig config;
  std::optional<nlohmann::json> stored;
};

// Held for the whole of every read-modify-write of the record, never across a network wait.
std::mutex& pairing_lock();
// Takes pairing_lock(); "Phone pairing store lock failed" when the lock refuses.
Result<std::unique_lock<std::mutex>> lock_pairing();

// 16 bytes from the operating system's secure generator, as 32 lowercase hex digits.
std::string random_hex_id();
// SHA-256 of the bytes, as 64 lowercase hex digits.
std::string sha256_hex(std::string_view text);
// sha256_hex of the token exactly as received (letter case matters).
std::string token_hash(std::string_view token);
// False at once for different lengths; otherwise every byte is compared.
bool constant_time_eq(std::string_view a, std::string_view b);
bool is_valid_utf8(std::string_view text);
// Exactly `n` hexadecimal digits of either case.
bool is_hex_of_length(std::string_view text, std::size_t n);
// Control characters dropped, whitespace trimmed, at most 80 code points; "Phone" when empty.
std::string clean_device_name(std::string_view name);
// RFC 3339 date-time: date, "T", "t" or space, time with an optional fraction, an offset.
bool is_rfc3339(std::string_view text);
// Now in UTC: "T", the fewest of 3, 6 or 9 fraction digits (none for a whole second), "+00:00".
std::string rfc3339_utc_now();

// The handoff folder, created with its parents.
Result<std::filesystem::path> handoff_data_dir(const HandoffHost& host);
// The legacy code file's code, or a fresh one when the file is missing or malformed.
Result<std::string> read_legacy_pairing_code(const HandoffHost& host);

Status validate_pairing_config(const PairingConfig& config);
// The caller holds pairing_lock().
Result<LoadedPairing> load_pairing_config(const HandoffHost& host);
// Writes only a changed record (or one whose key was absent), puts the store
// back on a failed save, and retires the legacy file once the key exists.
// The caller holds pairing_lock().
Status save_pairing_config(const HandoffHost& host, const PairingConfig& config,
                           const std::optional<nlohmann::json>& stored);

// A fresh code that differs from the current one and from every phone's token.
std::string rotate_invitation_token(PairingConfig& config);
std::optional<std::string> find_device_by_token(const std::vector<DeviceCredential>& devices,
                                                std::string_view token);
// The paired phone the token belongs to, or none. Takes pairing_lock() itself.
Result<std::optional<std::string>> authorize_phone_device(const HandoffHost& host, std::string_view token);

}  // namespace nembrosa::handoff
