// The generated application context: the fixed description of the
// application handed to the shell once at start. Read-only after it is built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/env.hpp"
#include "common/error.hpp"
#include "csp.hpp"
#include "embedded_asset.hpp"

namespace nembrosa::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemVer&) const = default;
};

struct Identity {
  std::string product_name;
  std::string version;  // as text, "1.2.1"
  SemVer semver;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A decoded image, the bytes owned by the caller (compiled into the program).
struct RgbaImage {
  std::span<const unsigned char> rgba;  // width * height * 4 bytes
  unsigned width = 0;
  unsigned height = 0;
};

struct AppContext {
  Identity identity;
  PackageInfo package;
  // Plugin name -> its settings; only "deep-link" and "updater" have any.
  std::map<std::string, nlohmann::json, std::less<>> plugin_settings;
  // Development builds: the development policy; where their pages come from
  // is decided at launch (dev_server.hpp).
  CspVariant csp_variant = CspVariant::Release;
  // What pages may load through the asset scheme: every file the user can read.
  std::vector<std::string> asset_scope;
  // The embedded interface, filled by the caller from the embedding step.
  std::span<const EmbeddedAsset> assets;
  // The default window and tray icon; none when the caller has no artwork.
  std::optional<RgbaImage> default_icon;

  // The settings of `plugin`, or null when it has none.
  const nlohmann::json* plugin_config(std::string_view plugin) const;
  // Whether this build carries an update-signing key; without one the
  // updater has nothing to verify packages against and checks nothing.
  bool updates_configured() const;
};

AppContext build_app_context(std::span<const EmbeddedAsset> assets,
                             std::optional<RgbaImage> default_icon = std::nullopt);

// The launch setting that points a development build at another address.
inline constexpr std::string_view kDevUiUrlVariable = "NEMBROSA_DEV_UI_URL";

// The origin windows load their pages from in a development build: the
// launch setting's when it is set, else the build's address; an address that
// is not a loopback one (dev_server.hpp) is an error. Release builds: none,
// without asking `env` and without the development server's code.
Result<std::optional<std::string>> dev_server_for_launch(const EnvLookup& env);

// The plugins in the order the program registers them (the shell initialises
// them in this order).
std::span<const std::string_view> registered_plugin_names();

// The plugin namespaces the page API adds to its global object, in order,
// each with the plugin whose commands it calls.
struct PageNamespace {
  std::string_view ns;      // "clipboardManager"
  std::string_view plugin;  // "clipboard-manager"
};
std::span<const PageNamespace> page_namespaces();

}  // namespace nembrosa::shell
