#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "log_capture.hpp"
#include "app/navigation.hpp"

using namespace nembrosa;

namespace {

struct Case {
  const char* url;
  std::optional<std::string> dev_origin;
  bool allowed;
  // The WARN line's "scheme://host" of a refusal.
  const char* blocked_as;
};

const std::optional<std::string> kNoDev;
const std::optional<std::string> kDev = "http://localhost:1420";

const Case kCases[] = {
    // Our own pages, any port, path, query or fragment.
    {"app://localhost/index.html", kNoDev, true, ""},
    {"app://localhost", kNoDev, true, ""},
    {"app://localhost:8080/a/b?x=1#top", kNoDev, true, ""},
    {"app://evil.example/index.html", kNoDev, false, "app://evil.example"},
    {"app://localhost@evil.example/", kNoDev, false, "app://evil.example"},
    {"app://localhost.evil.example/", kNoDev, false, "app://localhost.evil.example"},
    {"app://localhost/a%00b?q=%zz", kNoDev, true, ""},
    // No http alias host in our shell: localhost over https is someone else.
    {"https://localhost/index.html", kNoDev, false, "https://localhost"},
    {"http://localhost:1420/", kNoDev, false, "http://localhost"},
    {"about:blank", kNoDev, true, ""},
    {"about:blank#frame", kNoDev, true, ""},
    {"about:srcdoc", kNoDev, false, "about://"},
    {"https://example.com/login", kNoDev, false, "https://example.com"},
    {"data:text/html,<p>hi</p>", kNoDev, false, "data://"},
    {"javascript:alert(1)", kNoDev, false, "javascript://"},
    {"not a url", kNoDev, false, "://"},
    // The development server's origin: scheme, host and port must all match.
    {"http://localhost:1420/index.html", kDev, true, ""},
    {"http://localhost:1420", kDev, true, ""},
    {"http://localhost:1421/", kDev, false, "http://localhost"},
    {"https://localhost:1420/", kDev, false, "https://localhost"},
    {"http://127.0.0.1:1420/", kDev, false, "http://127.0.0.1"},
    {"about:srcdoc", kDev, false, "about://"},
    {"app://localhost/index.html", kDev, true, ""},
    {"http://localhost/", std::string("http://localhost:80"), true, ""},
    // Opaque origins are never equal to a configured one.
    {"data:text/html,x", std::string("data:text/html,x"), false, "data://"},
};

}  // namespace

TEST(Navigation, RulesAndTheirWarnings) {
  test::captured_log();
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " dev=" + c.dev_origin.value_or("none"));
    EXPECT_EQ(is_allowed_navigation(c.url, c.dev_origin), c.allowed);

    const std::size_t before = test::logged_json().size();
    EXPECT_EQ(check_navigation(c.url, c.dev_origin), c.allowed);
    const auto lines = test::logged_json();
    if (c.allowed) {
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    const auto& line = lines.back();
    EXPECT_EQ(line["level"], "WARN");
    EXPECT_EQ(line["target"], "nembrosa_daverizezi::setup");
    EXPECT_EQ(line["fields"]["message"], std::string("blocked navigation to ") + c.blocked_as);
  }
}

TEST(Navigation, GuardIgnoresTheWindowLabel) {
  test::captured_log();
  const auto guard = navigation_guard(std::nullopt);
  for (const char* label : {"main", "dictation-indicator", "meeting-prompt"}) {
    EXPECT_TRUE(guard(label, "app://localhost/index.html")) << label;
    EXPECT_FALSE(guard(label, "https://example.com/")) << label;
  }
}
