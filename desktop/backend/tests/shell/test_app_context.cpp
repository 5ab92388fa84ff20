// The application context and the plugin order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "shell/acl.hpp"
#include "shell/app_context.hpp"

using namespace nembrosa::shell;

// Pins the fixed data of the application context and the lists that tie pages to plugins.
// build_app_context joins built-in identity and settings with the assets and icon of the caller;
// tests of the built-in part pass an empty asset list. The last test checks the plugin names, the
// page namespaces and the commands the resolver knows against each other, so a change to one list
// may have to be carried to the others.
TEST(ShellAppContext, IdentityAndPackage) {
  const auto c = build_app_context({});
  EXPECT_EQ(c.identity.product_name, "Nembrosa Daverizezi");
  EXPECT_EQ(c.identity.version, "1.2.1");
  EXPECT_EQ(c.identity.semver, (SemVer{1, 2, 1}));
  EXPECT_EQ(c.identity.identifier, "com.nembrosa.daverizezi");
  EXPECT_EQ(c.package.name, "Nembrosa Daverizezi");
  EXPECT_EQ(c.package.version, (SemVer{1, 2, 1}));
  EXPECT_EQ(c.package.authors, "Nembrosa");
  EXPECT_EQ(c.package.description, "Nembrosa Daverizezi");
  EXPECT_EQ(c.package.package_name, "nembrosa-transcribe");
  EXPECT_EQ(c.asset_scope, std::vector<std::string>{"**"});
  EXPECT_FALSE(c.default_icon.has_value());
}

TEST(ShellAppContext, PluginSettings) {
  const auto c = build_app_context({});
  EXPECT_EQ(c.plugin_settings.size(), 2u);
  ASSERT_NE(c.plugin_config("deep-link"), nullptr);
  EXPECT_EQ(*c.plugin_config("deep-link"),
            nlohmann::json::parse(R"({"desktop": {"schemes": ["nembrosa"]}, "mobile": []})"));
  // store is a registered plugin without settings, and the lookup answers with a null pointer, so
  // callers must test the result before reading it.
  EXPECT_EQ(c.plugin_config("store"), nullptr);

  const auto* updater = c.plugin_config("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_TRUE(updater->contains("pubkey") && (*updater)["pubkey"].is_string());
  // The flag must follow whether the key text is empty; either state passes.
  EXPECT_EQ(c.updates_configured(), !(*updater)["pubkey"].get<std::string>().empty());
  const auto& endpoints = updater->at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 2u);
  // The order of the endpoints is checked too, as each path is compared by index.
  const std::array<std::string, 2> paths = {"/daverizezi/desktop/update.json", "/latest.json"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto url = endpoints[i].get<std::string>();
    EXPECT_TRUE(url.starts_with("https://")) << url;
    const auto path_start = url.find('/', 8);
    ASSERT_NE(path_start, std::string::npos) << url;
    // A slash at position 8 itself would mean that the host is empty.
    EXPECT_GT(path_start, 8u) << "no host in " << url;
    EXPECT_EQ(url.substr(path_start), paths[i]);
  }
}

TEST(ShellAppContext, CarriesTheCallersAssetsAndIcon) {
  static const unsigned char kBytes[] = {1, 2, 3};
  static const unsigned char kPixels[32 * 32 * 4] = {};
  const EmbeddedAsset assets[] = {{"/index.html", "text/html", kBytes, 10}};
  const auto c = build_app_context(assets, RgbaImage{kPixels, 32, 32});
  ASSERT_EQ(c.assets.size(), 1u);
  EXPECT_EQ(c.assets[0].path, "/index.html");
  // The same address means that the context refers to the caller's array and holds no copy, so the
  // array has to outlive the context.
  EXPECT_EQ(c.assets.data(), assets);
  ASSERT_TRUE(c.default_icon);
  // 32 by 32 pixels of 4 bytes each make 4096.
  EXPECT_EQ(c.default_icon->rgba.size(), 4096u);
}

TEST(ShellAppContext, PluginOrderAndPageNamespaces) {
  const auto plugins = registered_plugin_names();
  // The order is part of the check, not just the members.
  const std::vector<std::string_view> expected = {
      "opener", "http", "clipboard-manager", "single-instance", "window-state",
      "store", "deep-link", "fs", "os", "dialog",
      "updater", "process", "global-shortcut", "notification", "autostart",
      "credentials"};
  EXPECT_EQ(std::vector<std::string_view>(plugins.begin(), plugins.end()), expected);

  std::vector<std::string_view> ns;
  for (const auto& p : page_namespaces()) {
    ns.push_back(p.ns);
    // Every namespace calls a registered plugin that some window may call.
    EXPECT_NE(std::find(plugins.begin(), plugins.end(), p.plugin), plugins.end()) << p.plugin;
    // The bar belongs to the prefix; without it a plugin could pass on the commands of another one
    // whose name merely begins the same way.
    const std::string prefix = "plugin:" + std::string(p.plugin) + "|";
    const auto granted = [&](std::span<const std::string_view> cmds) {
      return std::any_of(cmds.begin(), cmds.end(), [&](std::string_view c) { return c.starts_with(prefix); });
    };
    // The credentials commands are not in the shared table, so that namespace passes through the
    // second list alone.
    EXPECT_TRUE(granted(allowed_plugin_commands()) || granted(main_window_only_commands())) << p.plugin;
  }
  const std::vector<std::string_view> expected_ns = {
      "autostart", "clipboardManager", "credentials", "deepLink", "dialog", "fs", "globalShortcut", "http",
      "notification", "opener", "os", "process", "store", "updater", "windowState"};
  EXPECT_EQ(ns, expected_ns);
}
