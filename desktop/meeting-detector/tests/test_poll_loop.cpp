// The poll loop's debounce on an injected clock: every wait moves the clock
// on by exactly what the loop asked for.
#include <gtest/gtest.h>

#include "meeting_detector/meeting_detector.hpp"

namespace nembrosa::meeting_detector {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// The source is set only together with the recording flag, so an idle state has none to read.
const MeetingState kIdle{false, std::nullopt};
const MeetingState kZoom{true, MeetingSource::Zoom};
const MeetingState kTeams{true, MeetingSource::Teams};
const MeetingState kMeet{true, MeetingSource::Meet};

MeetingDetection nothing() { return {}; }
MeetingDetection zoom() { return {true, MeetingSource::Zoom, true, false}; }
MeetingDetection teams() { return {true, MeetingSource::Teams, true, false}; }
// No meeting is recognised but the third flag says something still captures. This is the answer
// that stretches the end of a call from 600 ms to 5 seconds.
MeetingDetection capturing_other() { return {false, std::nullopt, true, false}; }

// A state with the simulated time at which it was received, so one comparison checks both the
// value and the delay.
struct Sent {
  long long at_ms;
  MeetingState state;
  bool operator==(const Sent&) const = default;
};
// Lets gtest print readable values on a mismatch. The source is dereferenced only while recording,
// because an idle state holds none.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << s.at_ms << " ms, " << (s.state.recording ? source_name(*s.state.source) : "idle") << "}";
}

struct Pass {
  long long at_ms;
  bool scan_titles;
  bool operator==(const Pass&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Pass& p) {
  return os << "{" << p.at_ms << " ms, " << (p.scan_titles ? "scan" : "no scan") << "}";
}

// Runs the loop until the clock reaches `until`; the world answers each pass
// from the time and whether titles are scanned.
struct Simulation {
  std::function<MeetingDetection(long long t_ms, bool scan_titles)> world;
  // The last time at which a pass can still run. The loop is stopped by the first wait that moves
  // the clock beyond it.
  long long until_ms = 10'000;
  std::chrono::nanoseconds poll_interval = 500ms;

  std::vector<Sent> sent;
  std::vector<Pass> passes;
  std::vector<long long> waits_ms;

  // Everything runs on the calling thread: the loop calls the seams below and returns when the
  // wait says so. No real time passes, so the recorded times are exact.
  void run() {
    // A start far from the clock's epoch keeps a zero time point well in the past instead of equal
    // to the start.
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    auto now = start;
    const auto elapsed = [&] { return std::chrono::duration_cast<ms>(now - start).count(); };
    auto [state_tx, state_rx] = make_channel<MeetingState>();
    auto [stop_tx, stop_rx] = make_channel<StopSignal>();
    // The last three durations are the confirmation of a start, the confirmation of an end, and
    // the longer one for an end while something still captures.
    MeetingDetectorConfig config{std::move(state_tx), std::move(stop_rx), poll_interval, 400ms, 600ms, 5s};
    const auto drain = [&] {
      for (auto r = state_rx.try_recv(); r.status == RecvStatus::Value; r = state_rx.try_recv()) {
        sent.push_back({elapsed(), *r.value});
      }
    };
    PollSeams seams;
    seams.now = [&] { return now; };
    seams.pass = [&](bool scan) {
      passes.push_back({elapsed(), scan});
      return world(elapsed(), scan);
    };
    seams.wait = [&](std::chrono::nanoseconds d) {
      // Draining must come before the clock moves: a state sent by the pass at 1450 ms is then
      // stamped 1450 and not with the time of the next pass.
      drain();
      waits_ms.push_back(std::chrono::duration_cast<ms>(d).count());
      now += d;
      // True ends the loop. The comparison is strict, so a pass at exactly `until_ms` still
      // happens.
      return elapsed() > until_ms;
    };
    meeting_detector_poll_loop(std::move(config), std::move(seams));
    // Collects what was sent after the last wait, if anything.
    drain();
  }
};

// The first result is reported without confirmation, whether idle or in a call, and an unchanged
// state is not sent again.
TEST(PollLoop, FirstStateAtOnceEvenWhenIdle) {
  using Detect = MeetingDetection (*)();
  for (auto [detect, state] : {std::pair<Detect, MeetingState>{nothing, kIdle}, std::pair<Detect, MeetingState>{zoom, kZoom}}) {
    Simulation sim;
    sim.world = [detect = detect](long long, bool) { return detect(); };
    sim.until_ms = 2000;
    sim.run();
    EXPECT_EQ(sim.sent, (std::vector<Sent>{{0, state}}));
  }
}

// Zoom appears at the 1000 ms pass, and waits drop from 500 to 150 ms while it is unconfirmed. At
// 1300 only 300 ms have passed, at 1450 it is 450, which meets the 400 ms. The waits then return
// to 500.
TEST(PollLoop, ActiveAfter400MsThenHurriedWaitsAndTitleScans) {
  Simulation sim;
  sim.world = [](long long t, bool) { return t >= 1000 ? zoom() : nothing(); };
  sim.until_ms = 2500;
  sim.run();
  EXPECT_EQ(sim.sent, (std::vector<Sent>{{0, kIdle}, {1450, kZoom}}));
  EXPECT_EQ(sim.waits_ms, (std::vector<long long>{500, 500, 150, 150, 150, 500, 500, 500}));
  // Titles at the start, at most once a second when calm, and in every hurried cycle.
  EXPECT_EQ(sim.passes, (std::vector<Pass>{{0, true}, {500, false}, {1000, true}, {1150, true},
                                           {1300, true}, {1450, true}, {1950, false}, {2450, true}}));
}

// The call ends at 3000, but the first pass to notice is the one at 3450.
TEST(PollLoop, InactiveAfter600MsIdleBut5SecondsWhileSomethingStillCaptures) {
  Simulation idle;
  idle.world = [](long long t, bool) { return t >= 1000 && t < 3000 ? zoom() : nothing(); };
  idle.run();
  // Four hurried waits of 150 ms make exactly 600, so the idle state goes out at 4050.
  EXPECT_EQ(idle.sent, (std::vector<Sent>{{0, kIdle}, {1450, kZoom}, {4050, kIdle}}));

  Simulation busy;
  busy.world = [](long long t, bool) {
    if (t < 1000) return nothing();
    return t < 3000 ? zoom() : capturing_other();
  };
  busy.run();
  // From 3450 the 5 seconds are up at 8450, between two passes: 33 waits reach 8400 and the 34th
  // reaches 8550.
  EXPECT_EQ(busy.sent, (std::vector<Sent>{{0, kIdle}, {1450, kZoom}, {8550, kIdle}}));
}

// Zoom is seen at 1000 and 1150, teams from 1300. Counting restarts there, so teams is confirmed
// at 1750 and zoom is never reported. Without the restart something would go out at 1450.
TEST(PollLoop, AChangingCandidateRestartsItsConfirmation) {
  Simulation sim;
  // Zoom for two cycles, then teams: teams needs its own 400 ms.
  sim.world = [](long long t, bool) {
    if (t < 1000) return nothing();
    return t < 1300 ? zoom() : teams();
  };
  sim.until_ms = 3000;
  sim.run();
  EXPECT_EQ(sim.sent, (std::vector<Sent>{{0, kIdle}, {1750, kTeams}}));
}

// Once Meet is confirmed, the browser's capture alone keeps the call alive, so switching to
// another tab does not end it. The capture is found gone at 5450, and 600 ms later the idle state
// follows.
TEST(PollLoop, MeetHoldKeepsTheCallWhileTheBrowserCaptures) {
  Simulation sim;
  // The title names Meet only from 1000 to 2000 ms; the browser captures until 5000 ms.
  sim.world = [](long long t, bool scan) -> MeetingDetection {
    if (t < 1000 || t >= 5000) return nothing();
    if (scan && t < 2000) return {true, MeetingSource::Meet, true, true};
    return {false, std::nullopt, true, true};
  };
  sim.until_ms = 7000;
  sim.run();
  EXPECT_EQ(sim.sent, (std::vector<Sent>{{0, kIdle}, {1450, kMeet}, {6050, kIdle}}));
  // While held, no pass looks at titles.
  for (const auto& p : sim.passes) {
    // The pass at 5450 is included because its scan choice was made before it could see that the
    // capture had ended.
    if (p.at_ms > 1450 && p.at_ms <= 5450) {
      EXPECT_FALSE(p.scan_titles) << p;
    }
  }
}

// An interval of 10 ms is raised to 50. The hurried wait never exceeds the interval, so it is 50
// here and 100 below instead of 150.
TEST(PollLoop, IntervalFloorAndShortHurriedWait) {
  Simulation floor;
  floor.poll_interval = 10ms;
  floor.world = [](long long t, bool) { return t >= 200 ? zoom() : nothing(); };
  floor.until_ms = 1000;
  floor.run();
  for (long long w : floor.waits_ms) EXPECT_EQ(w, 50);
  // Zoom is first seen at 200, and eight waits of 50 ms complete the 400.
  EXPECT_EQ(floor.sent, (std::vector<Sent>{{0, kIdle}, {600, kZoom}}));

  Simulation short_interval;
  short_interval.poll_interval = 100ms;
  short_interval.world = [](long long t, bool) { return t >= 300 ? zoom() : nothing(); };
  short_interval.until_ms = 1000;
  short_interval.run();
  for (long long w : short_interval.waits_ms) EXPECT_EQ(w, 100);
  EXPECT_EQ(short_interval.sent, (std::vector<Sent>{{0, kIdle}, {700, kZoom}}));
}

// Two ways to end without a simulated wait: the first state cannot be delivered, or the stop
// channel closes. Neither cuts short a pass that has begun.
TEST(PollLoop, EndsWhenTheOwnerIsGoneOrStopsItDuringAPass) {
  {
    auto [state_tx, state_rx] = make_channel<MeetingState>();
    auto [stop_tx, stop_rx] = make_channel<StopSignal>();
    { auto gone = std::move(state_rx); }
    int passes = 0;
    PollSeams seams;
    seams.pass = [&](bool) {
      ++passes;
      return nothing();
    };
    meeting_detector_poll_loop(MeetingDetectorConfig{std::move(state_tx), std::move(stop_rx)}, seams);
    EXPECT_EQ(passes, 1);
  }
  {
    // The real wait: closing the stop channel mid-pass ends the loop after that pass.
    auto [state_tx, state_rx] = make_channel<MeetingState>();
    auto [stop_tx, stop_rx] = make_channel<StopSignal>();
    int passes = 0;
    PollSeams seams;
    seams.pass = [&](bool) {
      // Closing the channel is enough to stop, with no signal sent. The count must then stay at 3.
      if (++passes == 3) stop_tx.close();
      return nothing();
    };
    const auto started = std::chrono::steady_clock::now();
    meeting_detector_poll_loop(MeetingDetectorConfig{std::move(state_tx), std::move(stop_rx), 50ms}, seams);
    EXPECT_EQ(passes, 3);
    // Three passes need only two waits of 50 ms, so 2 seconds leaves ample slack for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

// Runs the real detector on its own thread, so only the arrival of a state is checked, not its
// content.
TEST(PollLoop, SpawnedDetectorReportsAndJoinsOnStop) {
  auto [state_tx, state_rx] = make_channel<MeetingState>();
  auto [stop_tx, stop_rx] = make_channel<StopSignal>();
  auto thread = spawn_meeting_detector(MeetingDetectorConfig{std::move(state_tx), std::move(stop_rx)});
  ASSERT_TRUE(thread.ok()) << thread.error().short_form();
  // Whatever this machine captures, the first state comes at once.
  const auto first = state_rx.recv_until(std::chrono::steady_clock::now() + 20s);
  EXPECT_EQ(first.status, RecvStatus::Value);
  // The stop has to come before the join, which would otherwise wait for a loop that has no reason
  // to end.
  stop_tx.send(StopSignal{});
  thread->join();
}

}  // namespace
}  // namespace nembrosa::meeting_detector
