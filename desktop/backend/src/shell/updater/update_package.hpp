// Update packages: the manifest the update addresses serve, the signature
// check against the build's signing key, and the install that swaps the
// program's folder by renames. No GTK here.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "shell/app_context.hpp"

namespace nembrosa::shell {

// A manifest is a few hundred bytes; anything near this is not one.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// Packages hold the program and its server.
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;
// A whole-file ("Ed") signature covers the bytes themselves, and its check
// needs them all in memory at once, so it is taken only on packages up to this
// size, cheap to hold. Larger packages carry the prehashed form (the signing
// tool's default), which is checked as the package streams.
inline constexpr std::uint64_t kMaxLegacySignedBytes = 16ull * 1024 * 1024;

// What one update address serves: {"version", "date", "notes", "url", "signature"}.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;        // the package; fetched over HTTPS only
  std::string signature;  // Base64 of the signing tool's signature file; checked before install
  static constexpr RecordFields fields{"UpdateManifest",
      field("version", &UpdateManifest::version), field("date", &UpdateManifest::date),
      field("notes", &UpdateManifest::notes), field("url", &UpdateManifest::url),
      field("signature", &UpdateManifest::signature)};
};

// Reads a manifest strictly (the package address and signature are checked
// when the package is fetched, so a bad one fails the install, not the check).
Result<UpdateManifest> parse_update_manifest(std::string_view text);

// "1.2.3" (a leading "v" allowed); anything else is an error.
Result<SemVer> parse_version(std::string_view text);
bool is_newer(const SemVer& candidate, const SemVer& current);

// The signing tool's public key: a key id and the Ed25519 key.
struct SigningKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// `file_base64` is the Base64 text of the two-line public-key file (a comment
// line, then the key in Base64), as the build carries it.
Result<SigningKey> parse_signing_key(std::string_view file_base64);

// Checks the signature (the Base64 text of the signature file) over the exact
// bytes of `file`: the key id must match, the signature must verify, and so
// must the signature over its trusted comment.
Status verify_package_signature(const SigningKey& key, std::string_view signature_base64,
                                const std::filesystem::path& file);

// Whether the program at `exe` runs from a build inside its source tree (a
// folder above it holds a CMake cache or a git checkout): such a build is not
// an installed copy and must not replace itself.
bool runs_from_source_tree(const std::filesystem::path& exe);

// Installs the package (a gzip-compressed tar of the program's folder) over
// `install_dir`: unpacks it beside that folder, checks that it holds
// `required` files, then swaps the folders by renames. On any failure the
// old folder stays in place, unchanged.
Status install_package(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                       std::initializer_list<std::string_view> required);

}  // namespace nembrosa::shell
