/*
 * Keeps the phone pairing record in the settings store: one invitation code, and the paired
 * devices with their tokens held as SHA-256 hashes. load_pairing_config reads and validates the
 * record, or begins one from the legacy code file, and returns it with the JSON it came from;
 * save_pairing_config compares against that JSON and writes only a real change. Neither takes the
 * pairing lock, so a caller that loads, changes and saves has to hold lock_pairing throughout, as
 * authorize_phone_device does. The remaining functions make and check the ids, hashes, names and
 * timestamps that validation demands.
 */
#include "handoff/pairing.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "common/fs_util.hpp"
#include "core/logging.hpp"

namespace nembrosa::handoff {

namespace {

constexpr std::string_view kInvalidConfig = "Invalid saved phone pairing configuration";
constexpr std::string_view kInvalidDevice = "Invalid saved phone device record";
// Far above 32 hex digits and a line feed: a bigger legacy file is not a code.
constexpr std::size_t kMaxLegacyFileBytes = 4096;

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

// Code points of UTF-8 text; a byte that starts no valid sequence reads as U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four,
    // and a stray continuation byte gives 0. For E2 82 AC the first byte leaves 2, the second
    // makes it 0x82 and the third 0x20AC, the euro sign.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Only one byte is skipped, so a good character after a broken start survives: C3 41 reads
      // as U+FFFD followed by "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The reverse of decode_utf8, six bits to each continuation byte. U+00E9 becomes C3 A9: 0xE9 >> 6
// is 3, and its low six bits are 0x29.
std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

void trim_end(std::u32string& s) {
  while (!s.empty() && is_unicode_space(s.back())) s.pop_back();
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Reads exactly n decimal digits at pos. The length check comes first, so callers may ask past the
// end and get false; out is meaningful only when the result is true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Going through text turns the ordered JSON into the type the store returns, so
// save_pairing_config can compare the two without key order making a difference.
nlohmann::json plain(const nlohmann::ordered_json& v) { return nlohmann::json::parse(v.dump()); }

}  // namespace

PairedDevice paired_device(const DeviceCredential& device) {
  return PairedDevice{device.id, device.name, device.paired_at};
}

std::mutex& pairing_lock() {
  // One mutex for the whole process, created on first use. It is not recursive, so a thread that
  // holds it must not call authorize_phone_device, which takes it too.
  static std::mutex m;
  return m;
}

Result<std::unique_lock<std::mutex>> lock_pairing() {
  // Locking a std::mutex can throw std::system_error; it is turned into an Error here so that
  // callers see an ordinary failed Result.
  try {
    return std::unique_lock(pairing_lock());
  } catch (const std::system_error& e) {
    return Error::from_exception(e).context("Phone pairing store lock failed");
  }
}

std::string random_hex_id() {
  // 16 random bytes give 32 hex digits. The result serves as an invitation code, which validation
  // holds to kTokenChars, so the two sizes have to change together.
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return to_hex(bytes, sizeof bytes);
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return to_hex(digest, sizeof digest);
}

std::string token_hash(std::string_view token) { return sha256_hex(token); }

bool constant_time_eq(std::string_view a, std::string_view b) {
  // Differing lengths return early, so the length itself is not hidden; the time for equal lengths
  // does not depend on where the texts differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_valid_utf8(std::string_view text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool is_hex_of_length(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Cleaning a cleaned name must change nothing, because validate_pairing_config accepts a stored
// name only if this function returns it as it is. Control characters are dropped, not replaced by
// a space, so "My<tab>Phone" becomes "MyPhone".
std::string clean_device_name(std::string_view name) {
  std::u32string kept;
  for (char32_t c : decode_utf8(name)) {
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    kept.push_back(c);
  }
  std::size_t start = 0;
  while (start < kept.size() && is_unicode_space(kept[start])) ++start;
  kept.erase(0, start);
  trim_end(kept);
  // The limit counts code points, not bytes, so no character is cut in half. The cut can leave a
  // space at the end, hence the second trim.
  if (kept.size() > kMaxDeviceNameChars) kept.resize(kMaxDeviceNameChars);
  trim_end(kept);
  if (kept.empty()) return "Phone";
  return encode_utf8(kept);
}

bool is_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the size test for 19 characters, the length of "2024-01-31T10:20:30", comes
  // before the first fixed index is read, and the later ones rely on it.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  // Second 60 is let through for leap seconds, whatever the date or time.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t first = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot needs at least one digit after it, but any number of digits is accepted.
    if (i == first) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  int oh = 0, om = 0;
  // What is left must be exactly six characters such as "+02:00". The length is tested first, so
  // the indexes after it stay inside the text.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' ||
      !digits(s, i + 4, 2, om))
    return false;
  return oh <= 23 && om <= 59;
}

std::string rfc3339_utc_now() {
  const auto now = std::chrono::system_clock::now();
  // Rounding down, not towards zero, keeps the remainder from being negative even for a clock set
  // before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  // The fraction takes the shortest of no, 3, 6 or 9 digits that loses nothing: 120,000,000 ns
  // gives ".120" and 120,500,000 ns gives ".120500". The result passes is_rfc3339, as a stored
  // paired_at must.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

Result<std::filesystem::path> handoff_data_dir(const HandoffHost& host) {
  auto base = host.app_data_dir();
  if (!base.ok()) return std::move(base).error().context("failed to resolve app data dir");
  auto dir = *base / "handoff";
  std::error_code ec;
  // A folder that already exists is not an error, so this can run on every call.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(ec.message()).context(fmt::format("failed to create {}", dir.string()));
  return dir;
}

// Keeps a well-formed legacy code, and makes a random one when the file is missing or holds
// something else. A file that cannot be read, or is not valid UTF-8, is an error instead, so the
// old code is not silently replaced.
Result<std::string> read_legacy_pairing_code(const HandoffHost& host) {
  const auto dir = NEMBROSA_TRY(handoff_data_dir(host));
  auto text = read_regular_file_if_exists(dir / kLegacyTokenFile, kMaxLegacyFileBytes);
  if (!text.ok()) return std::move(text).error().context("Failed to read existing phone pairing code");
  if (!*text) return random_hex_id();
  if (!is_valid_utf8(**text)) return Error("Failed to read existing phone pairing code");
  const auto code = trim_ascii(**text);
  if (is_hex_of_length(code, kTokenChars)) return std::string(code);
  return random_hex_id();
}

Status validate_pairing_config(const PairingConfig& config) {
  if (!is_hex_of_length(config.invitation_token, kTokenChars) || config.devices.size() > kMaxPairedDevices)
    return Error(std::string(kInvalidConfig));
  for (std::size_t i = 0; i < config.devices.size(); ++i) {
    const auto& d = config.devices[i];
    bool ok = is_hex_of_length(d.id, kTokenChars) && is_hex_of_length(d.token_hash, kHashChars) &&
              clean_device_name(d.name) == d.name && is_rfc3339(d.paired_at);
    // Each device is compared with those before it, which covers every pair once. Ids and token
    // hashes must both be unique, so a token can match one device at most.
    for (std::size_t j = 0; ok && j < i; ++j) {
      if (config.devices[j].id == d.id || constant_time_eq(config.devices[j].token_hash, d.token_hash)) ok = false;
    }
    if (!ok) return Error(std::string(kInvalidDevice));
  }
  return {};
}

Result<LoadedPairing> load_pairing_config(const HandoffHost& host) {
  auto store = NEMBROSA_TRY(host.open_store());
  LoadedPairing out;
  out.stored = store->get(kPairingKey);
  // With no record and no usable legacy file the code is random and differs on each call until one
  // is saved, so callers follow the load with save_pairing_config.
  if (!out.stored) {
    out.config.invitation_token = NEMBROSA_TRY(read_legacy_pairing_code(host));
  } else {
    auto read = from_json<PairingConfig>(*out.stored);
    if (!read.ok()) return std::move(read).error().context(std::string(kInvalidConfig));
    out.config = std::move(read).value();
  }
  NEMBROSA_TRY(validate_pairing_config(out.config));
  return out;
}

// The stored argument must be what load_pairing_config returned under the same hold of the lock:
// it decides whether to write, what to put back on failure, and whether the legacy file is
// retired.
Status save_pairing_config(const HandoffHost& host, const PairingConfig& config,
                           const std::optional<nlohmann::json>& stored) {
  const nlohmann::json value = plain(to_json(config));
  if (stored && *stored == value) return {};
  auto store = NEMBROSA_TRY(host.open_store());
  store->set(std::string(kPairingKey), value);
  if (auto saved = store->save(); !saved.ok()) {
    // The store already holds the new value in memory, so a failed save restores the old one, or
    // removes the key if there was none; later reads then agree with what the caller was told.
    if (stored) {
      store->set(std::string(kPairingKey), *stored);
    } else {
      store->remove(kPairingKey);
    }
    return std::move(saved).error().context("Failed to save phone pairing configuration");
  }
  // The legacy file goes only after the first successful save, so an interruption before that
  // still finds the old code. Failing to remove it is just a warning, because a stored record is
  // read in its place from now on.
  if (!stored) {
    auto dir = handoff_data_dir(host);
    std::error_code ec;
    if (!dir.ok()) {
      log::warn(kDevicesTarget, "could not retire legacy phone pairing token: {}", dir.error().chain_text());
    } else if (!std::filesystem::remove(*dir / kLegacyTokenFile, ec) && ec) {
      log::warn(kDevicesTarget, "could not retire legacy phone pairing token: {}", ec.message());
    }
  }
  return {};
}

// Changes only the config passed in; the caller saves it. The loop draws again if the code equals
// the current invitation or a paired device's token, so one code never stands for both.
std::string rotate_invitation_token(PairingConfig& config) {
  for (;;) {
    auto code = random_hex_id();
    if (constant_time_eq(code, config.invitation_token)) continue;
    if (find_device_by_token(config.devices, code)) continue;
    config.invitation_token = code;
    return code;
  }
}

std::optional<std::string> find_device_by_token(const std::vector<DeviceCredential>& devices,
                                                std::string_view token) {
  // Text of the wrong shape is refused before any hashing. The hash is taken over the token as
  // written, so the same digits in another letter case do not match.
  if (!is_hex_of_length(token, kTokenChars)) return std::nullopt;
  const auto hash = token_hash(token);
  for (const auto& d : devices) {
    if (constant_time_eq(hash, d.token_hash)) return d.id;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> authorize_phone_device(const HandoffHost& host, std::string_view token) {
  auto lock = NEMBROSA_TRY(lock_pairing());
  auto loaded = NEMBROSA_TRY(load_pairing_config(host));
  auto found = find_device_by_token(loaded.config.devices, token);
  // Saving even on a lookup keeps a record that was just begun from the legacy file or a random
  // code. It writes nothing when the record is unchanged, but a failed save fails the
  // authorization too.
  NEMBROSA_TRY(save_pairing_config(host, loaded.config, loaded.stored));
  return found;
}

}  // namespace nembrosa::handoff
