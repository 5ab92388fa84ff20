// Whole passes against the real system: a fake `pactl` first on PATH, real X
// windows on a private Xvfb under an EWMH window manager (openbox keeps
// _NET_CLIENT_LIST), the process table of /proc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "meeting_detector/meeting_detector.hpp"

extern char** environ;

namespace nembrosa::meeting_detector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, int keep_fd = -1) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 3s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

std::vector<xcb_window_t> property_windows(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop) {
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_ATOM_WINDOW, 0, 4096), nullptr);
  std::vector<xcb_window_t> out;
  if (r && r->format == 32) {
    auto* v = static_cast<xcb_window_t*>(xcb_get_property_value(r));
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

class LiveDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, 0), 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(xvfb_, 0) << "Xvfb is needed (scripts/setup.sh installs it)";
    std::string number;
    const auto deadline = Clock::now() + 15s;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not report its display";
    display_ = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");

    conn_ = xcb_connect(display_.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;

    openbox_ = spawn({"openbox", "--sm-disable"});
    ASSERT_GT(openbox_, 0) << "openbox is needed (scripts/setup.sh installs it)";
    // Openbox announces itself before it manages windows, and drops map
    // requests until then: it is ready once a probe window gets listed.
    const auto wm_deadline = Clock::now() + 15s;
    for (bool listed = false; !listed;) {
      ASSERT_LT(Clock::now(), wm_deadline) << "openbox did not come up";
      const xcb_window_t probe = map_window(0, std::nullopt, std::nullopt);
      listed = wait_listed(probe, 500ms);
      xcb_destroy_window(conn_, probe);
      xcb_flush(conn_);
    }

    // The fake sound-server client: its answers are files beside it.
    char tmpl[] = "/tmp/nembrosa-detector-live-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "pactl") << "#!/bin/sh\n"
                                     "dir=\"$(dirname \"$0\")\"\n"
                                     "if [ \"$1\" = -f ]; then form=json; else form=text; fi\n"
                                     "ls -l /proc/$$/fd > \"$dir/$form.fds\" 2>&1\n"
                                     "if [ -e \"$dir/$form.hang\" ]; then echo $$ > \"$dir/$form.pid\"; exec sleep 60; fi\n"
                                     "if [ -e \"$dir/$form.fail\" ]; then echo failed >&2; exit 1; fi\n"
                                     "cat \"$dir/$form.out\"\n";
    fs::permissions(dir_ / "pactl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  static void TearDownTestSuite() {
    if (conn_) xcb_disconnect(conn_);
    stop(openbox_);
    stop(xvfb_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    for (const char* name : {"json.out", "text.out", "json.fail", "text.fail", "json.hang", "text.hang"}) {
      fs::remove(dir_ / name);
    }
  }

  void TearDown() override {
    for (xcb_window_t w : windows_) xcb_destroy_window(conn_, w);
    xcb_flush(conn_);
    windows_.clear();
    ::unsetenv("XDG_SESSION_TYPE");
  }

  static void answer(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  static xcb_window_t map_window(std::uint32_t pid, std::optional<std::string> net_wm_name,
                                 std::optional<std::string> wm_name) {
    const xcb_window_t w = xcb_generate_id(conn_);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(conn_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    if (net_wm_name) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(conn_, "_NET_WM_NAME"), atom(conn_, "UTF8_STRING"),
                          8, static_cast<std::uint32_t>(net_wm_name->size()), net_wm_name->data());
    }
    if (wm_name) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(wm_name->size()), wm_name->data());
    }
    xcb_map_window(conn_, w);
    xcb_flush(conn_);
    return w;
  }

  static bool wait_listed(xcb_window_t w, std::chrono::milliseconds limit) {
    const xcb_atom_t list = atom(conn_, "_NET_CLIENT_LIST");
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto listed = property_windows(conn_, root_, list);
      if (std::find(listed.begin(), listed.end(), w) != listed.end()) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // A mapped top-level window owned (by _NET_WM_PID) by `pid`, once the window manager lists it.
  void window(std::uint32_t pid, std::optional<std::string> net_wm_name, std::optional<std::string> wm_name) {
    const xcb_window_t w = map_window(pid, std::move(net_wm_name), std::move(wm_name));
    windows_.push_back(w);
    ASSERT_TRUE(wait_listed(w, 10s)) << "the window manager never listed the window";
  }

  static std::string stream(std::string_view app, std::uint32_t pid) {
    return R"({"index": 3, "corked": false, "state": "RUNNING", "properties": {"application.name": ")" +
           std::string(app) + R"(", "application.process.id": ")" + std::to_string(pid) + R"("}})";
  }

  static std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline pid_t xvfb_ = -1, openbox_ = -1;
  static inline std::string display_;
  static inline xcb_connection_t* conn_ = nullptr;
  static inline xcb_window_t root_ = 0;
  static inline fs::path dir_;
  std::vector<xcb_window_t> windows_;
};

TEST_F(LiveDesktop, ZoomFromTheJsonForm) {
  answer("json.out", "[" + stream("zoom", 4242) + "]");
  EXPECT_EQ(detect_meeting_pass(true), (MeetingDetection{true, MeetingSource::Zoom, true, false}));
}

TEST_F(LiveDesktop, TeamsFromTheTextFormWhenJsonFails) {
  answer("json.fail", "");
  answer("text.out",
         "Source Output #12\n\tDriver: protocol-native.c\n\tCorked: no\n\tProperties:\n"
         "\t\tapplication.name = \"teams\"\n\t\tapplication.process.id = \"77\"\n");
  EXPECT_EQ(detect_meeting_pass(true), (MeetingDetection{true, MeetingSource::Teams, true, false}));
}

TEST_F(LiveDesktop, MeetFromTheCapturingBrowsersWindowOnlyOnX11) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  window(me, "Inbox - Mozilla Firefox", std::nullopt);
  window(me + 1, "Meet \xE2\x80\x93 abc-defg-hij", std::nullopt);
  answer("json.out", "[" + stream("Firefox", me) + "]");
  // The Meet window belongs to another process so far.
  EXPECT_EQ(detect_meeting_pass(true), (MeetingDetection{false, std::nullopt, true, true}));

  // An ICCCM title (Latin-1, no _NET_WM_NAME) counts as well.
  window(me, std::nullopt, "Google Meet");
  EXPECT_EQ(detect_meeting_pass(true), (MeetingDetection{true, MeetingSource::Meet, true, true}));
  EXPECT_EQ(detect_meeting_pass(false), (MeetingDetection{false, std::nullopt, true, true}));

  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(detect_meeting_pass(true), (MeetingDetection{false, std::nullopt, true, true}));
}

TEST_F(LiveDesktop, HugeTitlesAreReadOnlyUpToTheLimit) {
  // Any client can set a matching pid and a title of megabytes; the read stops at 64 KiB.
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string meet = "Meet \xE2\x80\x93 abc-defg-hij ";
  const std::string huge = meet + std::string(2 * 1024 * 1024, 'x');
  const std::string latin1 = std::string(2 * 1024 * 1024, 'y');
  // A two-byte character across the limit: the cut drops it whole, keeping valid UTF-8.
  const std::string split = std::string(kLimit - 1, 'a') + "\xC3\xA9" + std::string(1024 * 1024, 'b');
  struct Case {
    const char* what;
    std::optional<std::string> net_wm_name, wm_name;
    std::string expected;
  } cases[] = {
      {"_NET_WM_NAME", huge, std::nullopt, huge.substr(0, kLimit)},
      {"_NET_WM_NAME, a character across the limit", split, std::nullopt, split.substr(0, kLimit - 1)},
      {"WM_NAME", std::nullopt, latin1, latin1.substr(0, kLimit)},
  };
  const auto me = static_cast<std::uint32_t>(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window(me, c.net_wm_name, c.wm_name);
    const std::uint32_t pids[] = {me};
    const auto titles = x11_window_titles(pids);
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].size(), c.expected.size());
    EXPECT_TRUE(titles[0] == c.expected);
    TearDown();
  }

  // The capped title still names the call.
  window(me, huge, std::nullopt);
  answer("json.out", "[" + stream("Firefox", me) + "]");
  EXPECT_EQ(detect_meeting_pass(true), (MeetingDetection{true, MeetingSource::Meet, true, true}));
}

TEST_F(LiveDesktop, HangingPactlIsKilledReapedAndAFailedAttempt) {
  answer("json.hang", "");
  answer("text.out", "Source Output #1\n application.name = \"Zoom\"\n");
  DetectionSources sources = DetectionSources::system();
  sources.run_pactl = [](const std::vector<std::string>& args) { return run_pactl(args, 500ms); };
  const auto started = Clock::now();
  EXPECT_EQ(detect_meeting_pass(true, sources), (MeetingDetection{true, MeetingSource::Zoom, true, false}));
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2500ms);
  const pid_t hung = std::stoi(read("json.pid"));
  EXPECT_EQ(::kill(hung, 0), -1) << "the hung pactl was not reaped";
  EXPECT_EQ(errno, ESRCH);

  // Both forms hanging: no stream, after two time limits.
  answer("text.hang", "");
  const auto again = Clock::now();
  EXPECT_EQ(detect_meeting_pass(true, sources), MeetingDetection{});
  EXPECT_LT(Clock::now() - again, 3s);
}

TEST_F(LiveDesktop, PactlGetsNoDescriptorOfOurs) {
  // Opened without close-on-exec, as a careless library might.
  const fs::path marker = dir_ / "inherited-marker";
  const int fd = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  answer("json.out", "[]");
  const auto out = run_pactl({"-f", "json", "list", "source-outputs"});
  ::close(fd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_text, "[]");
  const std::string fds = read("json.fds");
  EXPECT_NE(fds.find("0 -> /dev/null"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("inherited-marker"), std::string::npos) << fds;
}

}  // namespace
}  // namespace nembrosa::meeting_detector
