// Classification of capturing programs, Meet titles, and whole passes over
// scripted sources (no sound server, no display).
#include <gtest/gtest.h>

#include <map>

#include "meeting_detector/meeting_detector.hpp"

namespace nembrosa::meeting_detector {
namespace {

MicrophoneClient named(std::string name, std::optional<std::string> exe = std::nullopt,
                       std::optional<std::string> bundle = std::nullopt) {
  return MicrophoneClient{std::nullopt, std::move(name), std::move(exe), std::move(bundle)};
}

TEST(Classify, NamesExecutablesAndBundles) {
  struct Case {
    MicrophoneClient client;
    MeetingAppKind kind;
  };
  const Case cases[] = {
      {named("zoom"), MeetingAppKind::Zoom},
      {named("  ZoOm  "), MeetingAppKind::Zoom},
      {named("Zoom Meetings"), MeetingAppKind::Zoom},
      {named("zoom.us"), MeetingAppKind::Zoom},
      // Exact names only: containing one is not enough.
      {named("ZOOM VoiceEngine"), MeetingAppKind::Other},
      {named("zoomer"), MeetingAppKind::Other},
      {named("Microsoft Teams classic"), MeetingAppKind::Teams},
      {named("teams-for-linux"), MeetingAppKind::Other},
      {named("WEBRTC VoiceEngine", "/opt/google/chrome/google-chrome-stable"), MeetingAppKind::Browser},
      {named("x", "C:\\Program Files\\Zoom\\Zoom.exe"), MeetingAppKind::Zoom},
      {named("x", "/usr/lib/firefox/"), MeetingAppKind::Other},
      {named("x", " ms-teams "), MeetingAppKind::Teams},
      {named("Mozilla Firefox"), MeetingAppKind::Browser},
      {named("Brave-Browser-Stable"), MeetingAppKind::Browser},
      {named("arc.exe"), MeetingAppKind::Browser},
      // Zoom wins over teams and browser whichever key holds it.
      {named("firefox", "zoom"), MeetingAppKind::Zoom},
      {named("teams", "chrome"), MeetingAppKind::Teams},
      {named("x", std::nullopt, " US.ZOOM.XOS "), MeetingAppKind::Zoom},
      {named("firefox", std::nullopt, "com.microsoft.teams2"), MeetingAppKind::Teams},
      {named("x", std::nullopt, "MSTeams_1.2_8wekyb3d8bbwe"), MeetingAppKind::Teams},
      {named("x", std::nullopt, "msteams_x_8wekyb3d8bbwf"), MeetingAppKind::Other},
      {named("x", std::nullopt, "company.thebrowser.browser"), MeetingAppKind::Browser},
      // An unknown identifier falls through to the names.
      {named("zoom", std::nullopt, "org.example.app"), MeetingAppKind::Zoom},
      {named("microphone client"), MeetingAppKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_meeting_app(c.client), c.kind)
        << c.client.name << " / " << c.client.executable.value_or("-") << " / " << c.client.bundle_id.value_or("-");
  }
}

TEST(MeetTitles, EnDashHyphenAndExactGoogleMeet) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Meet \xE2\x80\x93 abc-defg-hij", true},
      {"Meet - abc-defg-hij", true},
      {"  Meet - x \xE2\x80\x94 Mozilla Firefox", true},
      {"\xE3\x80\x80Google Meet\xC2\xA0", true},
      {"Google Meet", true},
      {"Google Meet - Google Chrome", false},
      {"Google Meetings", false},
      {"Meet \xE2\x80\x94 abc", false},  // EM DASH
      {"Meet -abc", false},
      {"meet - abc", false},
      {"Meet", false},
      {"", false},
  };
  for (const auto& [title, meet] : cases) EXPECT_EQ(is_meet_title(title), meet) << title;
}

// Sources answering from tables; `calls` counts what the pass asked for.
struct Scripted {
  std::optional<CommandOutput> json;
  std::optional<CommandOutput> text;
  std::vector<ProcessEntry> processes;
  std::map<std::uint32_t, std::vector<std::string>> titles;
  std::map<std::string, std::string> env;
  int pactl_calls = 0, process_reads = 0, title_scans = 0;
  std::vector<std::uint32_t> asked_pids;

  DetectionSources sources() {
    DetectionSources s;
    s.run_pactl = [this](const std::vector<std::string>& args) {
      ++pactl_calls;
      return args.front() == "-f" ? json : text;
    };
    s.processes = [this] {
      ++process_reads;
      return processes;
    };
    s.window_titles = [this](std::span<const std::uint32_t> pids) {
      ++title_scans;
      std::vector<std::string> out;
      for (auto pid : pids) {
        asked_pids.push_back(pid);
        for (const auto& t : titles[pid]) out.push_back(t);
      }
      return out;
    };
    s.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
};

CommandOutput ok(std::string text) { return CommandOutput{0, std::move(text)}; }

std::string stream(std::string_view app, std::string_view pid) {
  return R"({"corked": false, "properties": {"application.name": ")" + std::string(app) +
         R"(", "application.process.id": ")" + std::string(pid) + R"("}})";
}

MeetingDetection detection(bool recording, std::optional<MeetingSource> source, bool mic, bool browser) {
  return MeetingDetection{recording, source, mic, browser};
}

TEST(DetectPass, ZoomBeatsAnyBrowserAndTeams) {
  Scripted s;
  s.json = ok("[" + stream("Firefox", "10") + "," + stream("Teams", "11") + "," + stream("zoom", "12") + "]");
  s.titles[10] = {"Meet - abc"};
  EXPECT_EQ(detect_meeting_pass(true, s.sources()), detection(true, MeetingSource::Zoom, true, true));
  EXPECT_EQ(s.title_scans, 0);
  s.json = ok("[" + stream("Firefox", "10") + "," + stream("Teams", "11") + "]");
  EXPECT_EQ(detect_meeting_pass(true, s.sources()), detection(true, MeetingSource::Teams, true, true));
}

TEST(DetectPass, MeetNeedsTheCapturingBrowsersOwnWindowAndTitleScans) {
  Scripted s;
  s.json = ok("[" + stream("Google Chrome", "10") + "]");
  s.titles[10] = {"Inbox", "Meet \xE2\x80\x93 abc-defg-hij"};
  s.titles[99] = {"Meet - other"};
  EXPECT_EQ(detect_meeting_pass(true, s.sources()), detection(true, MeetingSource::Meet, true, true));
  EXPECT_EQ(s.asked_pids, std::vector<std::uint32_t>{10});
  // Without a title scan the same browser is only a browser holding the microphone.
  EXPECT_EQ(detect_meeting_pass(false, s.sources()), detection(false, std::nullopt, true, true));
  EXPECT_EQ(s.title_scans, 1);
  // The Meet window belongs to another process.
  s.titles[10] = {"Inbox"};
  EXPECT_EQ(detect_meeting_pass(true, s.sources()), detection(false, std::nullopt, true, true));
}

TEST(DetectPass, NoTitlesOnWayland) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, bool> cases[] = {
      {Env{{"XDG_SESSION_TYPE", "Wayland"}, {"DISPLAY", ":0"}}, false},
      {Env{{"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {Env{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}}, false},
      {Env{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true},
      {Env{{"WAYLAND_DISPLAY", ""}}, true},
      {Env{{"XDG_SESSION_TYPE", "x11"}}, true},
  };
  for (const auto& [env, meet] : cases) {
    Scripted s;
    s.env = env;
    s.json = ok("[" + stream("firefox", "10") + "]");
    s.titles[10] = {"Google Meet"};
    EXPECT_EQ(detect_meeting_pass(true, s.sources()).source,
              meet ? std::optional(MeetingSource::Meet) : std::nullopt);
  }
  // Zoom and Teams do not depend on titles.
  Scripted zoom;
  zoom.env = {{"XDG_SESSION_TYPE", "wayland"}};
  zoom.json = ok("[" + stream("zoom", "1") + "]");
  EXPECT_EQ(detect_meeting_pass(true, zoom.sources()).source, MeetingSource::Zoom);
}

TEST(DetectPass, TextFormOnlyWhenTheJsonAttemptFails) {
  const std::string text = "Source Output #1\n Corked: no\n application.name = \"Microsoft Teams\"\n";
  struct Case {
    std::optional<CommandOutput> json;
    std::optional<MeetingSource> source;
    int calls;
  };
  const Case cases[] = {
      {std::nullopt, MeetingSource::Teams, 2},                  // could not start, or timed out
      {CommandOutput{1, "[]"}, MeetingSource::Teams, 2},        // failed
      {ok("No valid command specified."), MeetingSource::Teams, 2},
      {ok("{}"), MeetingSource::Teams, 2},
      {ok("[]"), std::nullopt, 1},                              // an empty array is an answer
  };
  for (const auto& c : cases) {
    Scripted s;
    s.json = c.json;
    s.text = ok(text);
    EXPECT_EQ(detect_meeting_pass(true, s.sources()).source, c.source);
    EXPECT_EQ(s.pactl_calls, c.calls);
  }
  Scripted failing;
  failing.text = CommandOutput{1, text};
  EXPECT_EQ(detect_meeting_pass(true, failing.sources()), MeetingDetection{});
}

TEST(DetectPass, UnnamedStreamsFallBackToTheProcessTable) {
  Scripted s;
  s.json = ok(R"([{"corked": false}])");
  s.processes = {{1, "systemd", "/usr/lib/systemd/systemd"},
                 {200, "Isolated Web Co", std::nullopt},
                 {300, "x", "/usr/lib/firefox/firefox"},
                 {400, "Teams", std::nullopt}};
  s.titles[300] = {"Meet - abc"};
  EXPECT_EQ(detect_meeting_pass(true, s.sources()), detection(true, MeetingSource::Teams, true, true));
  EXPECT_EQ(s.process_reads, 1);
  s.processes.pop_back();
  EXPECT_EQ(detect_meeting_pass(true, s.sources()), detection(true, MeetingSource::Meet, true, true));
  s.processes = {{1, "systemd", std::nullopt}};
  EXPECT_EQ(detect_meeting_pass(true, s.sources()), detection(false, std::nullopt, true, false));
  // Named streams never read the table.
  Scripted named_stream;
  named_stream.json = ok("[" + stream("obs", "5") + "]");
  EXPECT_EQ(detect_meeting_pass(true, named_stream.sources()), detection(false, std::nullopt, true, false));
  EXPECT_EQ(named_stream.process_reads, 0);
}

}  // namespace
}  // namespace nembrosa::meeting_detector
