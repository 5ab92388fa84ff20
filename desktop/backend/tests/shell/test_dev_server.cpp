// The development server's address rules, and that release builds have none.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/dev_server.hpp"

using namespace nembrosa::shell;

namespace {

// A launch environment holding `vars`, which remembers every name asked for.
struct RecordingEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> asked;
  nembrosa::EnvLookup lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      const auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

}  // namespace

TEST(ShellDevServer, LoopbackAddressesGiveTheirOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:1420", "http://localhost:1420"},
      {"http://localhost:1420/", "http://localhost:1420"},
      {"http://LocalHost:1420", "http://localhost:1420"},
      {"http://127.0.0.1:1420", "http://127.0.0.1:1420"},
      {"http://127.10.20.30:8080/", "http://127.10.20.30:8080"},
      {"http://[::1]:1420", "http://[::1]:1420"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:80/", "http://localhost"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
  };
  for (const auto& [url, origin] : cases) {
    const auto r = dev_server_origin(url);
    ASSERT_TRUE(r.ok()) << url << ": " << r.error().short_form();
    EXPECT_EQ(*r, origin) << url;
  }
}

TEST(ShellDevServer, RefusesEveryOtherAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "http://"},
      {"localhost:1420", "http://"},
      {"https://localhost:1420", "http://"},
      {"HTTP://localhost:1420", "http://"},
      {"ws://localhost:1420", "http://"},
      {"http://192.168.1.20:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://example.com:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://localhost.example.com:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://127.0.0.1.example.com:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://0177.0.0.1:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://127.0.0.256:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://127.0.1:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://[::2]:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://[::ffff:192.168.1.20]:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://:1420", "localhost, 127.x.x.x or [::1]"},
      {"http://[::1:1420", "not closed"},
      {"http://[::1]1420", "\":\""},
      {"http://localhost:", "port is empty"},
      {"http://localhost:0", "1 to 65535"},
      {"http://localhost:65536", "1 to 65535"},
      {"http://localhost:01420", "1 to 65535"},
      {"http://localhost:+1420", "1 to 65535"},
      {"http://localhost:51a3", "1 to 65535"},
      {"http://localhost:1420/index.html", "nothing may follow"},
      {"http://localhost:1420//", "nothing may follow"},
      {"http://localhost:1420?window=main", "nothing may follow"},
      {"http://localhost:1420#top", "nothing may follow"},
      {"http://evil.example@localhost:1420", "nothing may follow"},
      {"http://localhost:1420@evil.example", "nothing may follow"},
      {"http://localhost\\@evil.example", "nothing may follow"},
  };
  for (const auto& [url, reason] : cases) {
    const auto r = dev_server_origin(url);
    ASSERT_FALSE(r.ok()) << url << " was accepted as " << *r;
    EXPECT_NE(r.error().short_form().find(reason), std::string::npos)
        << url << ": " << r.error().short_form();
  }
}

#ifdef NEMBROSA_DEV_UI

TEST(ShellDevServer, DevelopmentBuildsTakeTheLaunchSettingOverTheBuildAddress) {
  RecordingEnv unset;
  const auto built_in = dev_server_for_launch(unset.lookup());
  ASSERT_TRUE(built_in.ok()) << built_in.error().full_form();
  ASSERT_TRUE(built_in->has_value());
  EXPECT_TRUE((*built_in)->starts_with("http://")) << **built_in;

  RecordingEnv empty{{{"NEMBROSA_DEV_UI_URL", ""}}, {}};
  EXPECT_EQ(*dev_server_for_launch(empty.lookup()), *built_in);

  RecordingEnv given{{{"NEMBROSA_DEV_UI_URL", "http://127.0.0.1:4000/"}}, {}};
  EXPECT_EQ(*dev_server_for_launch(given.lookup()), std::optional<std::string>("http://127.0.0.1:4000"));
}

TEST(ShellDevServer, DevelopmentBuildsRefuseALaunchSettingOffThisMachine) {
  RecordingEnv env{{{"NEMBROSA_DEV_UI_URL", "http://192.168.1.20:1420"}}, {}};
  const auto r = dev_server_for_launch(env.lookup());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().short_form(),
            "the launch setting NEMBROSA_DEV_UI_URL does not name a development server on this machine");
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_NE(r.error().causes()[0].find("\"http://192.168.1.20:1420\""), std::string::npos);
}

#else

TEST(ShellDevServer, ReleaseBuildsHaveNoneAndNeverReadTheLaunchSetting) {
  RecordingEnv env{{{"NEMBROSA_DEV_UI_URL", "http://127.0.0.1:1420"}}, {}};
  const auto r = dev_server_for_launch(env.lookup());
  ASSERT_TRUE(r.ok()) << r.error().full_form();
  EXPECT_FALSE(r->has_value()) << **r;
  EXPECT_TRUE(env.asked.empty());
}

#endif
