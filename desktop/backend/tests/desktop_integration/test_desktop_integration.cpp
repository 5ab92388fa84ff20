// The desktop integration's own logic: the indicator's placement, the flags
// and inhibitors of sleep inhibition (against fake desktop services on
// private buses), the typing guard and the agent skill file.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_integration/agent_skill.hpp"
#include "desktop_integration/dictation_indicator.hpp"
#include "desktop_integration/keep_awake.hpp"
#include "desktop_integration/typing.hpp"
#include "log_capture.hpp"
#include "shell/tray.hpp"
#include "support/temp_dir.hpp"

namespace nembrosa {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// ---- placement -------------------------------------------------------------

TEST(IndicatorPlacement, CentredAboveTheBottomEdgeInPhysicalPixels) {
  struct Case {
    // The initialisers give x, y, width, height and scale factor, in the order the failure message
    // prints them.
    shell::Monitor monitor;
    std::pair<int, int> want;
  };
  // The expected values fit an indicator 280 wide whose top edge is 112 above the monitor's
  // bottom, both multiplied by the scale. At 2.0 on 3840x2160 that gives (3840 - 560) / 2 = 1640
  // and 2160 - 224 = 1936. The monitor's own origin is added afterwards, so 1920 + 820 = 2740 on a
  // second screen. A NAN scale gives 0, 0, and sums beyond the int range stop at its ends instead
  // of wrapping: INT_MIN + 100 - 112 stays INT_MIN.
  const Case cases[] = {
      {{0, 0, 3840, 2160, 2.0}, {1640, 1936}},
      {{0, 0, 1280, 800, 1.0}, {500, 688}},
      {{1920, 0, 1920, 1080, 1.0}, {2740, 968}},
      {{-1280, -200, 1280, 1024, 1.0}, {-780, 712}},
      // 1.5: (1365 - 420) / 2 = 472.5 rounds up, 768 - 96 - 72 = 600.
      {{0, 0, 1365, 768, 1.5}, {473, 600}},
      // Halves go away from zero on the negative side too: -1001 + 0.5.
      {{-1001, 0, 281, 200, 1.0}, {-1001, 88}},
      {{0, 0, 4000, 3000, NAN}, {0, 0}},
      {{INT_MAX, INT_MIN, 1000, 100, 1.0}, {INT_MAX, INT_MIN}},
  };
  for (const auto& c : cases) {
    const auto& m = c.monitor;
    EXPECT_EQ(indicator_position_on(m), c.want)
        << m.x << "," << m.y << " " << m.width << "x" << m.height << " @" << m.scale_factor;
  }
}

// One input is stripped step by step, so each check falls to the next source in line. The return
// value has two layers: a Result for failure, and inside it an optional that is empty when the
// indicator should not be moved.
TEST(IndicatorPlacement, ThePointersMonitorThenThePrimaryThenTheMainWindow) {
  const shell::Monitor left{0, 0, 1280, 800, 1.0};
  const shell::Monitor right{1280, 0, 3840, 2160, 2.0};
  using Out = std::optional<std::pair<int, int>>;

  IndicatorPlacementInput in;
  in.pointer = std::pair{2000, 100};
  // With the pointer's monitor known, its origin counts: 1280 + (3840 - 560) / 2 = 2920. The
  // primary is set too and must lose.
  in.monitor_at_pointer = right;
  in.primary = left;
  EXPECT_EQ(*choose_indicator_position(in), Out(std::pair{2920, 1936}));

  in.monitor_at_pointer.reset();
  EXPECT_EQ(*choose_indicator_position(in), Out(std::pair{500, 688}));

  in.primary.reset();
  // The main window's position is used as it is, with no centring. It is an optional holding a
  // Result, so "no main window" and "its position could not be read" stay apart: the first is no
  // error, the second is passed on to the caller.
  in.main_position = Result<std::pair<int, int>>(std::pair{37, 41});
  EXPECT_EQ(*choose_indicator_position(in), Out(std::pair{37, 41}));

  in.main_position = Result<std::pair<int, int>>(Error("main is not realised"));
  auto failed = choose_indicator_position(in);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().short_form(), "main is not realised");

  in.main_position.reset();  // no main window: the indicator stays where it is
  EXPECT_EQ(*choose_indicator_position(in), Out());

  // A known primary does not make up for a missing pointer: the primary stands in when the
  // pointer's monitor is unknown, not when the pointer itself is.
  IndicatorPlacementInput no_pointer;
  no_pointer.primary = left;
  EXPECT_FALSE(choose_indicator_position(no_pointer).ok());
}

TEST(IndicatorPayload, WrittenInItsOrderWithAbsentTextsAsNull) {
  // The id is the largest 64-bit unsigned value, 2^64 - 1. Going through a signed integer or a
  // double would change its digits in the JSON.
  const DictationIndicatorPayload p{18446744073709551615ull, "completed", "clipboard", std::nullopt};
  EXPECT_EQ(to_json(p).dump(),
            R"({"sessionId":18446744073709551615,"status":"completed","output":"clipboard","message":null})");
  // Reading does not depend on key order, and the absent "output" becomes an empty optional rather
  // than an error.
  auto read = JsonRead<DictationIndicatorPayload>::read(json::parse(R"({"status":"recording","sessionId":7})"));
  ASSERT_TRUE(read.ok()) << read.error().short_form();
  EXPECT_EQ(read->session_id, 7u);
  EXPECT_FALSE(read->output);
  // A negative id must be rejected; converted to unsigned, -1 would turn into a huge valid-looking
  // number.
  EXPECT_FALSE(JsonRead<DictationIndicatorPayload>::read(json::parse(R"({"sessionId":-1,"status":"x"})")).ok());
}

// ---- tray --------------------------------------------------------------------

TEST(TrayIcon, WithoutAnIndicatorLibraryThereIsNoTrayAndAClearError) {
  const unsigned char pixel[4] = {0, 0, 0, 255};
  const shell::RgbaImage icon{pixel, 1, 1};
  TempDir dir;
  shell::TrayIcon::Options o;
  o.id = "main";
  o.icon = &icon;
  o.icon_dir = dir.path();
  // The two names fail in different ways: the first cannot be loaded at all, while the C library
  // loads but does not have the needed functions. Both reasons must show up in the full error,
  // while the short form stays general.
  o.libraries = {"libnembrosa-no-such-indicator.so.1", "libc.so.6"};
  auto tray = shell::TrayIcon::create(o);
  ASSERT_FALSE(tray.ok());
  EXPECT_EQ(tray.error().short_form(), "no tray indicator library could be loaded");
  const std::string why = tray.error().full_form();
  EXPECT_NE(why.find("libnembrosa-no-such-indicator.so.1"), std::string::npos) << why;
  EXPECT_NE(why.find("libc.so.6 lacks the indicator calls"), std::string::npos) << why;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing written for a tray that is not there

  // The library list is still the failing one, so getting the icon error shows that the icon is
  // checked before any library is tried.
  o.icon = nullptr;
  EXPECT_EQ(shell::TrayIcon::create(o).error().short_form(), "the app has no icon to put in the tray");
}

// ---- sleep inhibition: flags ----------------------------------------------

TEST(KeepAwakeFlags, ObjectsAndShortArrays) {
  struct Case {
    const char* text;
    std::optional<KeepAwakeFlags> want;  // none: rejected
  };
  // Objects may leave out either key, which then counts as false, and may carry unknown ones.
  // Arrays are read by position, display first and then idle, with at most two entries. Values
  // must be real booleans: 1 and null are rejected, so null is not the same as leaving the key
  // out.
  const Case cases[] = {
      {R"({"display":true})", KeepAwakeFlags{true, false}},
      {R"({"idle":true,"other":5})", KeepAwakeFlags{false, true}},
      {R"({})", KeepAwakeFlags{}},
      {R"([true])", KeepAwakeFlags{true, false}},
      {R"([false,true])", KeepAwakeFlags{false, true}},
      {R"([])", KeepAwakeFlags{}},
      {R"([true,false,true])", std::nullopt},
      {R"({"display":1})", std::nullopt},
      {R"({"display":null})", std::nullopt},
      {R"({"display":true,"idle":null})", std::nullopt},
      {R"([true,null])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"("display")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = JsonRead<KeepAwakeFlags>::read(json::parse(c.text));
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      // This has to stop the test on failure, because the next check dereferences the result.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().short_form();
      EXPECT_EQ(*r, *c.want) << c.text;
    }
  }
}

// The union is taken flag by flag. When no tag asks for anything the result is nullopt and not a
// pair of false flags, so a tag with both flags off counts the same as having no tags.
TEST(KeepAwakeFlags, TheUnionOfAllTags) {
  using Tags = std::map<std::string, KeepAwakeFlags>;
  EXPECT_EQ(KeepAwake::union_of(Tags{}), std::nullopt);
  EXPECT_EQ(KeepAwake::union_of(Tags{{"a", {false, false}}}), std::nullopt);
  EXPECT_EQ(KeepAwake::union_of(Tags{{"a", {true, false}}, {"b", {false, true}}}), (KeepAwakeFlags{true, true}));
  EXPECT_EQ(KeepAwake::union_of(Tags{{"a", {true, false}}, {"b", {false, false}}}), (KeepAwakeFlags{true, false}));
}

// ---- sleep inhibition: against fake services ------------------------------

// A child process, killed when the test is done with it.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
    // Silencing standard output keeps the bus daemon's and the fakes' chatter out of the test
    // output; their error output still comes through.
    GSubprocessLauncher* l = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE));
    // The variables are set on the launcher, so they reach the child without touching the test
    // process's own environment.
    for (const auto& [k, v] : env) g_subprocess_launcher_setenv(l, k.c_str(), v.c_str(), TRUE);
    // The array borrows the strings' buffers, so argv must outlive the spawn call, and it has to
    // end in a null pointer because no length is passed.
    std::vector<const gchar*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(l, args.data(), &error);
    g_object_unref(l);
    if (!process_) {
      // A constructor cannot use the ASSERT macros, which return from the function. The failure is
      // recorded here, process_ stays null and the destructor then has nothing to do.
      ADD_FAILURE() << "could not start " << argv[0] << ": " << error->message;
      g_clear_error(&error);
    }
  }
  ~Child() {
    if (!process_) return;
    g_subprocess_force_exit(process_);
    // The kill is only a request to the system; waiting makes sure the process is gone before the
    // destructor returns, so a test that resets a Child can rely on it having ended.
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  // The object owns one reference to the process, and a copy would release it a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  GSubprocess* process_ = nullptr;
};

// A file that does not exist yet gives an empty list, so callers can poll a log before its writer
// has created it.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits until `done` holds, for at most five seconds.
template <class F>
bool eventually(F done) {
  // The condition is tested before the deadline, so it runs at least once and success costs no
  // sleep. The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Two private buses, one standing for the session bus with a fake screen
// saver, the other for the system bus with a fake login manager; the
// process's bus variables point at them while the test runs.
class KeepAwakeBus : public ::testing::Test {
 protected:
  // The order matters: the buses must listen before the fakes connect, and the fakes must be ready
  // before KeepAwake sends its first call. A failed ASSERT in here leaves only this helper, which
  // is why the tests wrap it in ASSERT_NO_FATAL_FAILURE.
  void start(bool screensaver_fails = false) {
    session_ = std::make_unique<Child>(bus_argv("session"));
    system_ = std::make_unique<Child>(bus_argv("system"));
    for (const char* name : {"session", "system"}) {
      // Each bus creates its socket file under this name, so the file's presence shows that the
      // daemon has got as far as binding its address.
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_.path() / name); })) << name << " bus";
    }
    std::vector<std::string> ss = {NEMBROSA_FAKE_INHIBIT_SERVICE, "screensaver", ss_log_.string()};
    if (screensaver_fails) ss.push_back("--fail");
    screensaver_ = std::make_unique<Child>(ss, std::vector{std::pair{std::string("DBUS_SESSION_BUS_ADDRESS"), address("session")}});
    login1_ = std::make_unique<Child>(
        std::vector<std::string>{NEMBROSA_FAKE_INHIBIT_SERVICE, "login1", login_log_.string()},
        std::vector{std::pair{std::string("DBUS_SESSION_BUS_ADDRESS"), address("system")}});
    ASSERT_TRUE(eventually([&] { return !ss_calls().empty() && !login_calls().empty(); })) << "fake services";
    ASSERT_EQ(ss_calls(), std::vector<std::string>{"ready"});
    ASSERT_EQ(login_calls(), std::vector<std::string>{"ready"});
    // Both variables must be in place before KeepAwake starts, or it could connect to the real
    // desktop's buses. The final 1 replaces a value that is already set.
    setenv("DBUS_SESSION_BUS_ADDRESS", address("session").c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address("system").c_str(), 1);
    keep_ = std::move(KeepAwake::start()).value();
  }

  void TearDown() override {
    keep_.reset();  // joins the worker before the variables change
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Both daemons use the session configuration, the "system" one too, and --address replaces the
  // address they would listen on. With --nofork the daemon stays the very process that Child
  // started; otherwise killing the child would leave the daemon running.
  std::vector<std::string> bus_argv(const std::string& name) {
    return {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address(name)};
  }
  // Socket paths have a small fixed limit, 108 bytes on Linux, so the temporary folder's path has
  // to stay short.
  std::string address(const std::string& name) { return "unix:path=" + (dir_.path() / name).string(); }
  std::vector<std::string> ss_calls() { return lines_of(ss_log_); }
  std::vector<std::string> login_calls() { return lines_of(login_log_); }

  // Waits for both logs to read exactly so (after "ready").
  void expect_calls(std::vector<std::string> ss, std::vector<std::string> login) {
    // The logs are never emptied between steps, so the expected lists hold the calls since the
    // start, not just those of the latest step. An unexpected extra call that arrives late
    // therefore still breaks the next comparison.
    ss.insert(ss.begin(), "ready");
    login.insert(login.begin(), "ready");
    // The result is left unused on purpose: after a timeout the comparisons below fail and print
    // both lists, which says more than a bare false.
    eventually([&] { return ss_calls() == ss && login_calls() == login; });
    EXPECT_EQ(ss_calls(), ss);
    EXPECT_EQ(login_calls(), login);
  }

  // The folder is declared first because the log paths are built from it, and because members are
  // destroyed in reverse order: the folder goes last, after the processes that use it have been
  // killed.
  TempDir dir_{"nembrosa-keepawake"};
  std::filesystem::path ss_log_ = dir_.path() / "screensaver.log";
  std::filesystem::path login_log_ = dir_.path() / "login1.log";
  // Reverse destruction also ends the two fakes before the buses they are connected to.
  std::unique_ptr<Child> session_, system_, screensaver_, login1_;
  std::shared_ptr<KeepAwake> keep_;
};

// The expected log line up to the number the fake hands out for the inhibitor; tests append that
// number. Numbers count up from 1 and are not reused, so a retaken inhibitor can be told from the
// one before it.
constexpr const char* kSsInhibit = "Inhibit Nembrosa Daverizezi | Nembrosa Daverizezi is working -> ";
constexpr const char* kIdleInhibit =
    "Inhibit idle | Nembrosa Daverizezi | Nembrosa Daverizezi is working | block -> ";

TEST_F(KeepAwakeBus, InhibitorsFollowTheUnionAsTagsStartAndStop) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The display flag maps to the screen saver on the session bus and the idle flag to the login
  // manager on the system bus, so the second log gets nothing here.
  keep_->start_tag("a", {true, false});
  expect_calls({kSsInhibit + std::string("1")}, {});
  // Every message releases what is held before taking the new union.
  keep_->start_tag("b", {false, true});
  // The union is now display and idle. The screen saver was already held, yet it is released as 1
  // and taken again as 2.
  expect_calls({kSsInhibit + std::string("1"), "UnInhibit 1", kSsInhibit + std::string("2")},
               {kIdleInhibit + std::string("1")});
  // Only idle is left in the union, so both inhibitors go and just the idle one comes back, as
  // number 2.
  keep_->stop_tag("a");
  expect_calls({kSsInhibit + std::string("1"), "UnInhibit 1", kSsInhibit + std::string("2"), "UnInhibit 2"},
               {kIdleInhibit + std::string("1"), "Released 1", kIdleInhibit + std::string("2")});
  keep_->stop_tag("b");
  expect_calls({kSsInhibit + std::string("1"), "UnInhibit 1", kSsInhibit + std::string("2"), "UnInhibit 2"},
               {kIdleInhibit + std::string("1"), "Released 1", kIdleInhibit + std::string("2"), "Released 2"});
}

TEST_F(KeepAwakeBus, RepeatsReleaseAndRetakeAndNothingAskedHoldsNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A tag with both flags off, and the stop of an unknown tag while nothing is held, lead to no
  // call on either bus.
  keep_->start_tag("quiet", {false, false});
  keep_->stop_tag("never-started");
  keep_->start_tag("a", {true, false});
  // The same request again still releases 1 and takes 2, and the stop of an unknown tag below
  // releases 2 and takes 3. So a message that changes nothing in the union still renews what is
  // held.
  keep_->start_tag("a", {true, false});
  keep_->stop_tag("never-started");
  expect_calls({kSsInhibit + std::string("1"), "UnInhibit 1", kSsInhibit + std::string("2"), "UnInhibit 2",
                kSsInhibit + std::string("3")},
               {});
  keep_.reset();  // the end of the process releases what is held
  expect_calls({kSsInhibit + std::string("1"), "UnInhibit 1", kSsInhibit + std::string("2"), "UnInhibit 2",
                kSsInhibit + std::string("3"), "UnInhibit 3"},
               {});
}

TEST_F(KeepAwakeBus, AFailingServiceLogsOneErrorPerMessageAndHoldsNothing) {
  test::captured_log();
  // Collects the messages of this target's error entries. The log may already hold entries from
  // earlier tests, so the checks compare against the count taken before the first request.
  const auto errors = [] {
    std::vector<std::string> out;
    for (const auto& l : test::logged_json()) {
      if (l["level"] == "ERROR" && l["target"] == "nembrosa_daverizezi::keepawake") {
        out.push_back(l["fields"]["message"]);
      }
    }
    return out;
  };
  const std::size_t before = errors().size();
  ASSERT_NO_FATAL_FAILURE(start(/*screensaver_fails=*/true));
  // Both flags are asked for, but the login manager's log must stay empty: the screen saver is
  // asked first, and its refusal ends the attempt.
  keep_->start_tag("a", {true, true});
  ASSERT_TRUE(eventually([&] { return errors().size() == before + 1; }));
  const std::string line = errors().back();
  EXPECT_TRUE(line.starts_with("could not keep the machine awake: inhibit the screen saver: ")) << line;
  EXPECT_NE(line.find("inhibiting is not allowed here"), std::string::npos) << line;
  // Nothing was held; without the display the next message succeeds.
  keep_->stop_tag("a");
  // Stopping "a" empties the union, so this is the first idle request to reach the login manager
  // and gets number 1.
  keep_->start_tag("b", {false, true});
  expect_calls({"Refused"}, {kIdleInhibit + std::string("1")});
  EXPECT_EQ(errors().size(), before + 1);
  // Asking for the display again fails again: what was held goes, nothing is held.
  keep_->start_tag("a", {true, false});
  expect_calls({"Refused", "Refused"}, {kIdleInhibit + std::string("1"), "Released 1"});
  // The refusal reaches the service before the error is logged.
  EXPECT_TRUE(eventually([&] { return errors().size() == before + 2; })) << errors().size();
}

TEST_F(KeepAwakeBus, NoServiceOnTheBusIsAnErrorNotAHang) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Resetting the pointer kills the fake and waits for its end, while the bus itself keeps running
  // with nobody left to answer for the screen saver.
  screensaver_.reset();
  test::captured_log();
  const auto count = [] {
    std::size_t n = 0;
    for (const auto& l : test::logged_json()) n += l["target"] == "nembrosa_daverizezi::keepawake";
    return n;
  };
  const std::size_t before = count();
  keep_->start_tag("a", {true, false});
  // The wait lasts about five seconds at most, so a call that sits waiting longer for a reply
  // fails the test.
  EXPECT_TRUE(eventually([&] { return count() == before + 1; }));
}

// ---- typing guard ------------------------------------------------------------

using Clock = LastDictationFinished::Clock;

// Turns a success into a text no error uses, so a comparison with an expected error fails readably
// instead of reading an error that is not there.
std::string error_of(const Result<std::u32string>& r) { return r.ok() ? "<ok>" : r.error().short_form(); }

TEST(TypingGuard, OneFinishedRecordingAllowsOneTypingWithinHalfAnHour) {
  // The time is taken once and passed in, so the ages below are exact to the second however slowly
  // the test runs.
  const Clock::time_point now = Clock::now();
  constexpr const char* kRefused = "Refusing to type: no dictation recording finished recently";
  LastDictationFinished last;
  EXPECT_EQ(error_of(check_typing_request("hi", last, now)), kRefused);  // nothing recorded

  last.store(now - 1799s);
  // A successful check consumes the stored time, so an identical request right after it is
  // refused.
  EXPECT_EQ(*check_typing_request("hi", last, now), U"hi");
  EXPECT_EQ(error_of(check_typing_request("hi", last, now)), kRefused);  // used up

  last.store(now - 1801s);
  EXPECT_EQ(error_of(check_typing_request("hi", last, now)), kRefused);
  // The limit itself still counts: 1800 seconds is accepted, 1801 is not.
  last.store(now - 1800s);
  EXPECT_TRUE(check_typing_request("hi", last, now).ok());
  last.store(now + 5s);  // later than now: no time has passed
  EXPECT_TRUE(check_typing_request("hi", last, now).ok());
}

TEST(TypingGuard, TheLengthIsCheckedAfterFilteringAndKeepsThePermission) {
  const Clock::time_point now = Clock::now();
  LastDictationFinished last;
  last.store(now);
  // Carriage returns are dropped before counting: 50,000 letters still fit.
  std::string text;
  // This makes 100,000 bytes, of which 50,000 letters remain after filtering. The extra "b" makes
  // it 50,001, one over the limit.
  for (int i = 0; i < 50'000; ++i) text += "a\r";
  std::string longer = text + "b";
  // A text that is too long is turned down without consuming the permission, so the shorter text
  // below passes without a new store().
  EXPECT_EQ(error_of(check_typing_request(longer, last, now)), "Text is too long to type (50000 characters at most)");
  auto typed = check_typing_request(text, last, now);  // the permission is still there
  ASSERT_TRUE(typed.ok()) << typed.error().short_form();
  EXPECT_EQ(typed->size(), 50'000u);

  // The success above used up the permission, so it has to be stored again before the next check.
  last.store(now);
  EXPECT_EQ(*check_typing_request("\r\n\x01\x1b\x7f\u0085", last, now), U"\n");
  last.store(now);
  // Only controls: nothing to type, and the permission is used up all the same.
  EXPECT_EQ(*check_typing_request("\r\x01\x7f\u009f", last, now), U"");
  EXPECT_FALSE(check_typing_request("x", last, now).ok());
}

TEST(TypingGuard, TheFilterKeepsTabsNewlinesAndPrintableText) {
  EXPECT_EQ(filter_typed_text("a\r\nb"), U"a\nb");
  // U+00A0 is the first character after the control range U+0080 to U+009F, so it marks the edge
  // where keeping starts again.
  EXPECT_EQ(filter_typed_text("\tx~ \u00a0\u00c4\u4e2d\U0001f600"), U"\tx~ \u00a0\u00c4\u4e2d\U0001f600");
  // These are the edges of what is dropped: the last control below the space, delete, and both
  // ends of the upper control range.
  EXPECT_EQ(filter_typed_text("\x1f\x7f\u0080\u009f"), U"");
  // 0xC3 opens a two-byte character, but "(" cannot continue it. Just the broken byte goes, and
  // the "(" after it must not be swallowed.
  EXPECT_EQ(filter_typed_text("ok\xff\xc3(end"), U"ok(end");  // bytes that are not UTF-8 go too
}

// ---- agent skill ---------------------------------------------------------------

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a
  // mismatch in the comparisons.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AgentSkill, WrittenUnderTheAgentsFolderAndReplacedOnTheSecondCall) {
  TempDir home;
  // The home folder starts empty, so the call also has to create the folders along the way.
  auto file = install_agent_skill(home.path(), "claude", "# first\n");
  ASSERT_TRUE(file.ok()) << file.error().full_form();
  EXPECT_EQ(*file, home.path() / ".claude" / "skills" / "nembrosa-transcribe" / "SKILL.md");
  EXPECT_EQ(read_file(*file), "# first\n");
  file = install_agent_skill(home.path(), "claude", "# second\n");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(read_file(*file), "# second\n");
  // Nothing else is left in the folder (no temporary file).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file->parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"SKILL.md"});

  auto codex = install_agent_skill(home.path(), "codex", "c");
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(*codex, home.path() / ".codex" / "skills" / "nembrosa-transcribe" / "SKILL.md");
}

TEST(AgentSkill, OtherTargetsAndRedirectedFoldersAreRefused) {
  TempDir home;
  // Targets are matched exactly, including case, and the text is not used as a path before that:
  // "../claude" gets the same error as an unknown name.
  for (const char* target : {"Claude", "CODEX", "", "../claude"}) {
    auto r = install_agent_skill(home.path(), target, "x");
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(r.error().short_form(), std::string("unknown agent target: ") + target);
  }
  // The refusal comes before any folder is created.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));

  // A linked agent folder is the user's choice and is followed ...
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), home.path() / ".claude");
  auto linked = install_agent_skill(home.path(), "claude", "linked");
  ASSERT_TRUE(linked.ok()) << linked.error().full_form();
  // Read through the link's destination rather than the returned path, which shows that the file
  // really landed there.
  EXPECT_EQ(read_file(elsewhere.path() / "skills" / "nembrosa-transcribe" / "SKILL.md"), "linked");

  // ... a link below it would send the file somewhere else, and is not.
  TempDir target;
  std::filesystem::create_directories(home.path() / ".codex");
  // Here the agent folder is real and the link sits one level lower, at "skills".
  std::filesystem::create_directory_symlink(target.path(), home.path() / ".codex" / "skills");
  auto redirected = install_agent_skill(home.path(), "codex", "x");
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().short_form(), "create the agent skill folder");
  // The error alone would not prove enough: nothing may have been created through the link before
  // the call gave up.
  EXPECT_TRUE(std::filesystem::is_empty(target.path()));
}

TEST(AgentSkill, AFailedWriteKeepsTheOldFile) {
  TempDir home;
  auto file = install_agent_skill(home.path(), "claude", "old");
  ASSERT_TRUE(file.ok());
  // The temporary file's name is taken by a folder: the write fails before the rename.
  std::filesystem::create_directories(file->parent_path() / ".SKILL.md.tmp" / "inside");
  // The folder in the way is not empty, so a plain remove could not clear it either. The old file
  // survives because the new text goes to the temporary name first and replaces SKILL.md only by
  // the rename.
  auto failed = install_agent_skill(home.path(), "claude", "new");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().short_form(), "write the agent skill file");
  EXPECT_EQ(read_file(*file), "old");
}

}  // namespace
}  // namespace nembrosa
