/*
 * Builds the fixed application description from build-time constants: the version is parsed and
 * checked by the compiler, and the plugin settings are assembled as JSON. build_app_context fills
 * the context once; its plugin_config and updates_configured then only read those settings. The
 * plugin order and the page namespaces are constant tables handed out as spans.
 * dev_server_for_launch is the one part that looks at the environment, and only in development
 * builds.
 */
#include "app_context.hpp"

#include <array>

#include <fmt/format.h>

#ifdef NEMBROSA_DEV_UI
#include "dev_server.hpp"
#endif

// Build settings (desktop/backend/CMakeLists.txt); the fallbacks keep the file
// compilable on its own.
#ifndef NEMBROSA_VERSION
#define NEMBROSA_VERSION "1.2.1"
#endif
#ifndef NEMBROSA_UPDATE_HOST_1
#define NEMBROSA_UPDATE_HOST_1 "updates.nembrosa.example"
#endif
#ifndef NEMBROSA_UPDATE_HOST_2
#define NEMBROSA_UPDATE_HOST_2 "releases.nembrosa.example"
#endif
#ifndef NEMBROSA_UPDATE_PUBKEY
#define NEMBROSA_UPDATE_PUBKEY ""
#endif
#if defined(NEMBROSA_DEV_UI) && !defined(NEMBROSA_DEV_UI_URL)
// Used when the launch setting is unset or empty; it passes through dev_server_origin like a
// launch value does.
#define NEMBROSA_DEV_UI_URL "http://localhost:1420"
#endif

namespace nembrosa::shell {

namespace {

constexpr std::string_view kVersion = NEMBROSA_VERSION;

// The version is a build constant, so a malformed one stops the build here
// instead of failing at run time.
constexpr std::optional<SemVer> parse_semver(std::string_view s) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t part = 0;
  bool digits = false;
  for (char c : s) {
    if (c == '.') {
      if (!digits || ++part == 3) return std::nullopt;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<std::uint64_t>(c - '0');
      digits = true;
    } else {
      // Suffixes are refused too, so "1.2.1-beta" does not compile as a version.
      return std::nullopt;
    }
  }
  // "1.2" ends with part at 1, and "1.2." ends with no digit after its last dot.
  if (part != 2 || !digits) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}
static_assert(parse_semver(kVersion).has_value(), "NEMBROSA_VERSION must be MAJOR.MINOR.PATCH");
constexpr SemVer kSemVer = *parse_semver(kVersion);

constexpr auto kPluginOrder = std::to_array<std::string_view>({
    "opener", "http", "clipboard-manager", "single-instance", "window-state",
    "store", "deep-link", "fs", "os", "dialog",
    "updater", "process", "global-shortcut", "notification", "autostart",
    "credentials",
});

// The plugin names must match kPluginOrder letter for letter. "single-instance" is registered
// there but has no page namespace.
constexpr auto kPageNamespaces = std::to_array<PageNamespace>({
    {"autostart", "autostart"},
    {"clipboardManager", "clipboard-manager"},
    {"credentials", "credentials"},
    {"deepLink", "deep-link"},
    {"dialog", "dialog"},
    {"fs", "fs"},
    {"globalShortcut", "global-shortcut"},
    {"http", "http"},
    {"notification", "notification"},
    {"opener", "opener"},
    {"os", "os"},
    {"process", "process"},
    {"store", "store"},
    {"updater", "updater"},
    {"windowState", "window-state"},
});

}  // namespace

// The pointer leads into plugin_settings, so it must not outlive this context.
const nlohmann::json* AppContext::plugin_config(std::string_view plugin) const {
  const auto it = plugin_settings.find(plugin);
  return it == plugin_settings.end() ? nullptr : &it->second;
}

bool AppContext::updates_configured() const {
  const auto* updater = plugin_config("updater");
  if (updater == nullptr) return false;
  const auto key = updater->find("pubkey");
  // The type is tested before get_ref, which throws on a JSON value that is not a string.
  return key != updater->end() && key->is_string() && !key->get_ref<const std::string&>().empty();
}

AppContext build_app_context(std::span<const EmbeddedAsset> assets,
                             std::optional<RgbaImage> default_icon) {
  AppContext c;
  // The text and the numbers both come from NEMBROSA_VERSION, so they cannot disagree.
  c.identity = Identity{"Nembrosa Daverizezi", std::string(kVersion), kSemVer, "com.nembrosa.daverizezi"};
  c.package = PackageInfo{"Nembrosa Daverizezi", kSemVer, "Nembrosa", "Nembrosa Daverizezi",
                          "nembrosa-transcribe"};
  c.plugin_settings.emplace(
      "deep-link", nlohmann::json{{"desktop", {{"schemes", nlohmann::json::array({"nembrosa"})}}},
                     {"mobile", nlohmann::json::array()}});
  c.plugin_settings.emplace(
      "updater",
      nlohmann::json{
          {"endpoints",
           nlohmann::json::array({std::string("https://") + NEMBROSA_UPDATE_HOST_1 + "/daverizezi/desktop/update.json",
            std::string("https://") + NEMBROSA_UPDATE_HOST_2 + "/latest.json"})},
          {"pubkey", NEMBROSA_UPDATE_PUBKEY},
      });
#ifdef NEMBROSA_DEV_UI
  c.csp_variant = CspVariant::Development;
#endif
  c.asset_scope = {"**"};
  // Only the view is copied; the asset memory must outlive the context.
  c.assets = assets;
  c.default_icon = default_icon;
  return c;
}

Result<std::optional<std::string>> dev_server_for_launch([[maybe_unused]] const EnvLookup& env) {
#ifdef NEMBROSA_DEV_UI
  const auto given = env(kDevUiUrlVariable);
  // An empty variable counts as unset and falls back to the build's address.
  const bool from_launch = given && !given->empty();
  auto origin = dev_server_origin(from_launch ? std::string_view(*given) : std::string_view(NEMBROSA_DEV_UI_URL));
  if (!origin.ok())
    return std::move(origin).error().context(fmt::format(
        "the {} setting {} does not name a development server on this machine",
        from_launch ? "launch" : "build", kDevUiUrlVariable));
  return std::optional<std::string>(std::move(*origin));
#else
  return std::optional<std::string>();
#endif
}

std::span<const std::string_view> registered_plugin_names() { return kPluginOrder; }

std::span<const PageNamespace> page_namespaces() { return kPageNamespaces; }

}  // namespace nembrosa::shell
