// The command channel's gate over synthetic requests.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "shell/channel_gate.hpp"

using namespace nembrosa::shell;

namespace {

// Feeds made-up requests to the gate that guards the command channel. check_channel_request weighs
// the method, window, frame, page address, origin and key of a request against the launch key and,
// if one is given, a development server's origin. The tests start from a request that passes and
// change it, so a refusal can be traced to the change. The key below has the form that
// make_launch_key is expected to return, 64 lower-case hex digits. The last tests cover the page
// pattern and the making of keys.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Passes the gate as it stands. The page address names meeting-prompt in its query while the label
// is main, and the request is still admitted, so the two need not agree.
ChannelRequest good_request() {
  ChannelRequest r;
  r.method = "POST";
  r.origin_header = std::string(kAppOrigin);
  r.from_main_frame = true;
  r.window_label = "main";
  r.page_uri = "app://localhost/index.html?window=meeting-prompt";
  r.key_header = std::string(kKey);
  return r;
}

}  // namespace

TEST(ShellChannelGate, AdmitsOurPagesWithTheKey) {
  EXPECT_TRUE(check_channel_request(good_request(), kKey).ok());
  auto no_origin = good_request();
  no_origin.origin_header.reset();  // same-scheme requests carry none
  EXPECT_TRUE(check_channel_request(no_origin, kKey).ok());
}

TEST(ShellChannelGate, RefusesEveryOtherRequest) {
  // Each case makes one change to a good request. The message part tells which check spoke, so a
  // request refused for another reason fails the test.
  struct Case {
    const char* what;
    std::function<void(ChannelRequest&)> change;
    const char* message_part;
  };
  const Case cases[] = {
      {"GET", [](auto& r) { r.method = "GET"; }, "POST"},
      {"lower-case post", [](auto& r) { r.method = "post"; }, "POST"},
      {"OPTIONS", [](auto& r) { r.method = "OPTIONS"; }, "POST"},
      {"no window", [](auto& r) { r.window_label.reset(); }, "window"},
      {"sub-frame", [](auto& r) { r.from_main_frame = false; }, "frame"},
      {"remote page", [](auto& r) { r.page_uri = "https://evil.example/"; }, "not one of the application's pages"},
      {"look-alike host", [](auto& r) { r.page_uri = "app://localhost.evil.example/"; }, "pages"},
      {"app origin without path", [](auto& r) { r.page_uri = "app://localhost"; }, "pages"},
      {"no page", [](auto& r) { r.page_uri = ""; }, "pages"},
      {"foreign origin", [](auto& r) { r.origin_header = "https://evil.example"; }, "origin"},
      {"opaque origin", [](auto& r) { r.origin_header = "null"; }, "origin"},
      {"origin with port", [](auto& r) { r.origin_header = "app://localhost:1"; }, "origin"},
      {"empty origin", [](auto& r) { r.origin_header = ""; }, "origin"},
      {"no key", [](auto& r) { r.key_header.reset(); }, "carries no invoke key"},
      {"empty key", [](auto& r) { r.key_header = ""; }, "invoke key is wrong"},
      {"key prefix", [](auto& r) { r.key_header = std::string(kKey.substr(0, 63)); }, "invoke key is wrong"},
      {"key plus more", [](auto& r) { r.key_header = std::string(kKey) + "0"; }, "invoke key is wrong"},
      {"last digit differs",
       [](auto& r) { r.key_header = std::string(kKey.substr(0, 63)) + "0"; }, "invoke key is wrong"},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so that changes do not add up.
    auto r = good_request();
    c.change(r);
    const auto s = check_channel_request(r, kKey);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_TRUE(s.error().short_form().starts_with("refused: ")) << s.error().short_form();
    EXPECT_NE(s.error().short_form().find(c.message_part), std::string::npos)
        << c.what << ": " << s.error().short_form();
  }
}

TEST(ShellChannelGate, ADevelopmentServerOriginAdmitsItsPagesOnly) {
  constexpr std::string_view kDev = "http://localhost:5173";
  auto dev = good_request();
  dev.page_uri = "http://localhost:5173/index.html?window=meeting-prompt";
  dev.origin_header = std::string(kDev);
  EXPECT_TRUE(check_channel_request(dev, kKey, kDev).ok());
  // As with the app scheme, a page of the development server may come without an origin header.
  dev.origin_header.reset();
  EXPECT_TRUE(check_channel_request(dev, kKey, kDev).ok());

  const std::pair<std::string, std::optional<std::string>> refused[] = {
      // The embedded pages are not served beside the development server's.
      {"app://localhost/index.html", std::string(kAppOrigin)},
      {"http://localhost:51730/index.html", "http://localhost:51730"},
      {"http://localhost:5173.evil.example/", std::nullopt},
      {"http://127.0.0.1:5173/", std::nullopt},
      {"https://localhost:5173/", std::nullopt},
      {"http://localhost:5173/", std::string(kAppOrigin)},
      {"http://localhost:5173/", "http://localhost:51730"},
  };
  for (const auto& [page, origin] : refused) {
    auto r = good_request();
    r.page_uri = page;
    r.origin_header = origin;
    EXPECT_FALSE(check_channel_request(r, kKey, kDev).ok()) << page << " " << origin.value_or("(none)");
  }
  // And the app scheme's gate takes no development server page.
  EXPECT_FALSE(check_channel_request(dev, kKey).ok());
}

TEST(ShellChannelGate, ThePageApiPatternDropsThePort) {
  EXPECT_EQ(page_api_pattern(kAppOrigin), "app://localhost/*");
  // The port goes and the scheme and host stay, so this pattern no longer tells one port of the
  // host from another. The gate, which does compare the port, has to do that.
  EXPECT_EQ(page_api_pattern("http://localhost:5173"), "http://localhost/*");
  EXPECT_EQ(page_api_pattern("http://127.0.0.1"), "http://127.0.0.1/*");
  // The colons inside the brackets belong to the address; only the one after the closing bracket
  // starts a port.
  EXPECT_EQ(page_api_pattern("http://[::1]:5173"), "http://[::1]/*");
  EXPECT_EQ(page_api_pattern("http://[::1]"), "http://[::1]/*");
}

TEST(ShellChannelGate, AnEmptyLaunchKeyAdmitsNothing) {
  auto r = good_request();
  // The header equals the launch key here, so a plain comparison would find a match. The refusal
  // needs a rule of its own for an empty launch key.
  r.key_header = "";
  EXPECT_FALSE(check_channel_request(r, "").ok());
}

TEST(ShellChannelGate, LaunchKeysAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto key = make_launch_key();
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    seen.insert(key);
  }
  // The set drops repeats, so eight entries mean that each call gave a new key.
  EXPECT_EQ(seen.size(), 8u);
}
