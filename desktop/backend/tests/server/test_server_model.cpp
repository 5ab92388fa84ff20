/*
 * Tests how the server process is started, kept, replaced and stopped, and how a model is loaded
 * into it. Most tests pass a FakeHost and a ServerState to ensure_server_with_model,
 * get_model_metadata or start_api_server. The state holds the one current server between calls,
 * and the host's callbacks record what was saved, reported and published. What happened on the
 * other side is read from the fake's own log, where "spawn" and "load" entries show how many
 * processes and requests there were.
 */
#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdio>
#include <thread>

#include "../log_capture.hpp"
#include "server_fixture.hpp"

using namespace nembrosa;
using namespace nembrosa::server;
using namespace nembrosa::server::test;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Held by pointer because ScopedEnv has a destructor and no move: a vector of plain objects would
// copy them when it grows and destroy the old ones, which would put the variables back too early.
// The caller must keep the result alive for as long as the settings are needed.
std::vector<std::unique_ptr<ScopedEnv>> set_env(const Env& vars) {
  std::vector<std::unique_ptr<ScopedEnv>> out;
  for (const auto& [k, v] : vars) {
    out.push_back(std::make_unique<ScopedEnv>(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>>{{k, v}}));
  }
  return out;
}

std::vector<json> load_bodies(const fs::path& log) {
  std::vector<json> out;
  for (auto& l : log_events(log, "load")) out.push_back(l["body"]);
  return out;
}

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  // The address is zeroed, so bind is asked for port 0 and the kernel picks a free one, which
  // getsockname then reads. The socket never listens and is closed, so a connection to that port
  // is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The captured JSON log lines whose message is `message`.
std::vector<json> logged(std::string_view message) {
  // The captured log is not limited to one test. Callers therefore look at the last match or
  // compare counts from before and after.
  std::vector<json> out;
  for (auto& line : read_log(nembrosa::test::captured_log().file)) {
    if (line["fields"]["message"] == message) out.push_back(line["fields"]);
  }
  return out;
}

// What the user is told after an illegal instruction, word for word.
constexpr std::string_view kAdvice =
    "The server stopped on a CPU instruction this machine cannot run. It picks an AVX2, AVX or "
    "SSE4.2 build of its CPU backend at startup from what the CPU reports, so this usually means "
    "the CPU advertises an instruction set it cannot execute (a Hackintosh with spoofed CPUID does "
    "this), or is older than SSE4.2 (before about 2009). Choose a lower CPU instruction set in "
    "Settings \u2192 Advanced.";

}  // namespace

TEST(ModelLoading, FallbackOrderAndRequestBody) {
  // The order names the builds to try after the given one fails, from higher to lower. Auto and
  // AVX2 both continue with baseline and then SSE; after SSE nothing is left.
  EXPECT_EQ(cpu_fallback_order(CpuVariant::Auto), (std::vector{CpuVariant::Baseline, CpuVariant::Sse}));
  EXPECT_EQ(cpu_fallback_order(CpuVariant::Avx2), (std::vector{CpuVariant::Baseline, CpuVariant::Sse}));
  EXPECT_EQ(cpu_fallback_order(CpuVariant::Baseline), (std::vector{CpuVariant::Sse}));
  EXPECT_TRUE(cpu_fallback_order(CpuVariant::Sse).empty());
  // Optional members are left out instead of being sent as null or false: no_gpu appears only when
  // true, gpu_device only when a device was chosen.
  EXPECT_EQ(load_request_body("/m.bin", std::nullopt, true), json({{"path", "/m.bin"}, {"no_gpu", true}}));
  EXPECT_EQ(load_request_body("/m.bin", 2, false), json({{"path", "/m.bin"}, {"gpu_device", 2}}));
  EXPECT_EQ(load_request_body("/m.bin", std::nullopt, false), json({{"path", "/m.bin"}}));
  // The match is exact, so "SSE" in capitals is not "sse". Unknown, empty and missing settings
  // fall back to Auto instead of failing.
  for (auto [text, v] : std::vector<std::pair<std::optional<std::string>, CpuVariant>>{
           {"avx2", CpuVariant::Avx2}, {"baseline", CpuVariant::Baseline}, {"sse", CpuVariant::Sse},
           {"auto", CpuVariant::Auto}, {"SSE", CpuVariant::Auto}, {"", CpuVariant::Auto}, {std::nullopt, CpuVariant::Auto}}) {
    EXPECT_EQ(parse_cpu_variant(text), v) << text.value_or("<none>");
  }
}

TEST(ModelLoading, IllegalInstructionWalksDownTheCpuBuilds) {
  // The capture is asked for before the loads, because logged() reads the lines they write.
  nembrosa::test::captured_log();
  struct Case {
    std::string what;
    // Comma-separated names of the builds in which the fake dies with SIGILL.
    std::string sigill;
    CpuVariant setting;
    bool no_gpu;
    std::vector<std::string> spawned;
    // The setting is written only after a lower build has loaded the model. When every build dies
    // nothing is saved, and the user's choice stays.
    std::vector<CpuVariant> saved;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"auto dies, baseline loads", "auto", CpuVariant::Auto, true, {"auto", "baseline"}, {CpuVariant::Baseline}, true},
      {"avx2 and baseline die, sse loads", "avx2,baseline", CpuVariant::Avx2, true, {"avx2", "baseline", "sse"},
       {CpuVariant::Sse}, true},
      {"sse has nothing lower", "sse", CpuVariant::Sse, true, {"sse"}, {}, false},
      {"every build dies", "auto,baseline,sse", CpuVariant::Auto, true, {"auto", "baseline", "sse"}, {}, false},
  };
  for (const auto& c : cases) {
    FakeHost h;
    h.variant = c.setting;
    // SERVER_CPU_VARIANT is removed so that a value from the shell running the tests cannot reach
    // the spawned server and change the recorded variants.
    auto env = set_env({{"FAKE_SIGILL", c.sigill}, {"SERVER_CPU_VARIANT", std::nullopt}});
    ServerState state;
    auto r = ensure_server_with_model(h.host, state, {"/models/m.bin", std::nullopt, 5, c.no_gpu});
    EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? *r : r.error().chain_text());
    EXPECT_EQ(h.spawned_variants(), c.spawned) << c.what;
    EXPECT_EQ(h.saved, c.saved) << c.what;
    std::size_t fallbacks = 0;
    // The comparison adds 1 for each matching event, so this counts the fallbacks reported for
    // this host.
    for (auto& [name, props] : h.events) fallbacks += name == "server_cpu_baseline_fallback";
    const auto warned = logged("server died with an illegal instruction while loading the model; retrying on a lower CPU build");
    // "At least", because the log also keeps warnings from earlier cases. The events belong to
    // this case's own host and can be compared exactly below.
    ASSERT_GE(warned.size(), c.spawned.size() - 1) << c.what;
    // A case with one spawn made no fallback, so the last warning, if there is one, belongs to
    // another case.
    if (c.spawned.size() > 1) {
      EXPECT_EQ(warned.back()["to"], c.spawned.back()) << c.what;
    }
    // Each step down is reported once: three builds tried, as in "avx2,baseline", mean two
    // fallbacks.
    EXPECT_EQ(fallbacks, c.spawned.size() - 1) << c.what;
    if (c.ok) {
      EXPECT_EQ(*r, "/models/m.bin");
      ASSERT_TRUE(state.process && state.process->loaded_model);
      EXPECT_EQ(state.process->loaded_model->path, "/models/m.bin");
    } else {
      // The last build's death, the advice, then what it wrote before it died.
      // Whether a core was dumped is the machine's choice.
      const std::string died = "nembrosa-transcribe-server process died during model loading (killed by signal 4 (SIGILL";
      const std::string rest = "))\n\n" + std::string(kAdvice) +
                               "\n\nnembrosa-transcribe-server stderr: fake server starting\n"
                               "illegal instruction in the " + c.spawned.back() + " build";
      const std::string msg = r.error().message();
      EXPECT_TRUE(msg == died + rest || msg == died + ", core dumped" + rest) << c.what << ": " << msg;
    }
  }
}

TEST(ModelLoading, TheAdviceTextIsExact) {
  // The wording is spelled out a second time on purpose of comparison: changing the text shown to
  // users must be done in both places.
  EXPECT_EQ(kIllegalInstructionAdvice, kAdvice);
}

TEST(ModelLoading, ARefusedGpuLoadFallsBackToTheCpu) {
  struct Case {
    std::string refuse;
    std::optional<std::int32_t> device;
    bool no_gpu;
    std::vector<json> bodies;
    // The returned text, which is "gpu_fallback" when the CPU took over, or the error message when
    // the load failed.
    std::string result;
  };
  // The second request repeats the first with no_gpu added and keeps a chosen gpu_device. When the
  // first request already had no_gpu, there is nothing to fall back to and the refusal is returned
  // after one try.
  const std::vector<Case> cases = {
      {"FAKE_GPU_REFUSE", std::nullopt, false, {{{"path", "/m.bin"}}, {{"path", "/m.bin"}, {"no_gpu", true}}},
       "gpu_fallback"},
      {"FAKE_GPU_REFUSE", 1, false,
       {{{"path", "/m.bin"}, {"gpu_device", 1}}, {{"path", "/m.bin"}, {"gpu_device", 1}, {"no_gpu", true}}},
       "gpu_fallback"},
      {"FAKE_LOAD_REFUSE", std::nullopt, true, {{{"path", "/m.bin"}, {"no_gpu", true}}},
       "nembrosa-transcribe-server load_model failed: gpu init failed"},
      {"FAKE_LOAD_REFUSE", std::nullopt, false, {{{"path", "/m.bin"}}, {{"path", "/m.bin"}, {"no_gpu", true}}},
       "nembrosa-transcribe-server load_model failed: gpu init failed"},
  };
  for (const auto& c : cases) {
    FakeHost h;
    auto env = set_env({{c.refuse, "1"}});
    ServerState state;
    auto r = ensure_server_with_model(h.host, state, {"/m.bin", c.device, 5, c.no_gpu});
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.result);
    EXPECT_EQ(load_bodies(h.log), c.bodies);
    // Each load request had a server process of its own: the fallback starts a new one and does
    // not reuse the one whose GPU load was refused.
    EXPECT_EQ(log_events(h.log, "spawn").size(), c.bodies.size());
    if (r.ok()) {
      ASSERT_TRUE(state.process && state.process->loaded_model);
      // The held server must be remembered as running without the GPU, although the caller asked
      // for it.
      EXPECT_FALSE(state.process->loaded_model->gpu_enabled);
    }
  }
}

TEST(ModelLoading, ThreeSendsToAnUnreachableLiveServer) {
  FakeHost h;
  // The process stays alive and only its port is changed below. The sends therefore fail for lack
  // of a connection, which takes the retry path and not the one for a dead server.
  auto p = spawn_for(h.host, 5, CpuVariant::Auto);
  ASSERT_TRUE(p.ok()) << p.error().full_form();
  (*p)->port = closed_port();
  // The tail must hold the start-up line before the error is formed.
  std::this_thread::sleep_for(100ms);
  auto s = server_load_model(h.host, **p, "/m.bin", std::nullopt, true);
  ASSERT_FALSE(s.ok());
  // Two pauses lie between three attempts, of one and then two seconds. FakeHost records them
  // without waiting.
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
  const auto& e = s.error();
  // The stderr text is the outermost message, and the failed send stands beneath it as the first
  // cause.
  EXPECT_EQ(e.message(), "nembrosa-transcribe-server stderr: fake server starting");
  ASSERT_GE(e.causes().size(), 2u);
  EXPECT_EQ(e.causes()[0], "failed to send load_model request to server after 3 attempts");
  EXPECT_TRUE(log_events(h.log, "load").empty());
}

TEST(ModelLoading, ADeathDuringTheLoadIsReportedWithTheTail) {
  FakeHost h;
  // The fake exits with this code as soon as it is asked to load a model.
  auto env = set_env({{"FAKE_DIE_ON_LOAD", "3"}});
  ServerState state;
  auto r = ensure_server_with_model(h.host, state, {"/m.bin", std::nullopt, 5, true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "nembrosa-transcribe-server process died during model loading (exited with code 3)\n\n"
            "nembrosa-transcribe-server stderr: fake server starting\nout of memory while loading");
  EXPECT_EQ(h.sleeps.size(), 0u);  // found dead before the first pause
}

TEST(ModelLoading, ASpawnFailureIsReportedAsAUsageEvent) {
  struct Case {
    std::string what;
    Env env;
    bool binary;
    std::string message;
  };
  // One case fails before a process exists, the other after the start but before the server
  // reports that it is ready. In the second, the exit status and the stderr text become part of
  // the message.
  const std::vector<Case> cases = {
      {"no binary", {}, false, "nembrosa-transcribe-server binary not found"},
      {"exits at start", {{"FAKE_EXIT", "1"}}, true,
       "nembrosa-transcribe-server exited before reporting it was ready (server exited with code 1)\n\n"
       "nembrosa-transcribe-server stderr: fatal: cannot start"},
  };
  for (const auto& c : cases) {
    FakeHost h;
    auto env = set_env(c.env);
    // Replaces the lookup from the fixture, so this case fails without touching the file system.
    if (!c.binary) h.host.find_binary = [] { return Result<fs::path>(Error("nembrosa-transcribe-server binary not found")); };
    ServerState state;
    auto r = ensure_server_with_model(h.host, state, {"/m.bin", std::nullopt, 5, false});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // Exactly one event, carrying the same text that the caller gets as the error.
    ASSERT_EQ(h.events.size(), 1u) << c.what;
    EXPECT_EQ(h.events[0].first, "dreb_spawn_failed");
    EXPECT_EQ(h.events[0].second, json({{"error_message", c.message}})) << c.what;
    // A failed start must leave no half-started server in the state, or the next call would find
    // it there.
    EXPECT_FALSE(state.process);
  }
}

TEST(ServerLocking, ConcurrentLoadsEndWithOneServer) {
  FakeHost h;
  ServerState state;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Four threads share one host and one state. They all ask for the same settings, so whichever
  // gets in first starts the server and the others must find and reuse it.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (ensure_server_with_model(h.host, state, {"/m.bin", std::nullopt, 5, true}).ok()) ++ok;
    });
  }
  // Joined before the checks, since the threads use h, state and ok by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(log_events(h.log, "spawn").size(), 1u);
  EXPECT_EQ(log_events(h.log, "load").size(), 4u);  // a loaded model is loaded again
}

TEST(ServerLocking, DevicesTakeNoLock) {
  ServerState state;
  // The mutex is held for the whole test, as a long model load would hold it. The listing still
  // finishes, because it gets only the path of the binary and runs a process of its own.
  std::lock_guard busy(state.mutex);
  auto env = set_env({{"FAKE_DEVICES", R"([{"index":0,"name":"gpu0","description":"First","type":"discrete"}])"}});
  auto d = run_server_devices(NEMBROSA_FAKE_SERVER);
  ASSERT_TRUE(d.ok()) << d.error().full_form();
  ASSERT_EQ(d->size(), 1u);
}

TEST(ServerLocking, MetadataServerIsReusedAndOtherSettingsRestartIt) {
  FakeHost h;
  ServerState state;
  auto m = get_model_metadata(h.host, state, "/m.bin");
  ASSERT_TRUE(m.ok()) << m.error().full_form();
  EXPECT_EQ(m->capabilities.languages, (std::vector<std::string>{"en", "de"}));
  ASSERT_EQ(log_events(h.log, "spawn").size(), 1u);
  // FakeHost sets no read_unload_timeout, and the server then starts with five minutes.
  EXPECT_EQ(log_events(h.log, "spawn")[0]["env"]["ZELK_SERVER_UNLOAD_TIMEOUT"], "5m");

  // Five minutes and the same CPU setting match the running server, so the model is loaded into it
  // without a second spawn.
  ASSERT_TRUE(ensure_server_with_model(h.host, state, {"/m.bin", std::nullopt, 5, true}).ok());
  EXPECT_EQ(log_events(h.log, "spawn").size(), 1u);

  nembrosa::test::captured_log();
  // Only the unload time differs, 10 instead of 5. It is given to the server at its start, through
  // the environment, so a change needs a new process.
  ASSERT_TRUE(ensure_server_with_model(h.host, state, {"/m.bin", std::nullopt, 10, true}).ok());
  EXPECT_EQ(log_events(h.log, "spawn").size(), 2u);
  const auto restarts = logged("restarting server to apply settings");
  ASSERT_FALSE(restarts.empty());
  EXPECT_EQ(restarts.back()["unload_timeout_minutes"], 10);
  EXPECT_EQ(restarts.back()["cpu_variant"], "auto");

  // A dead held server is replaced.
  kill_server_process(*state.process);
  // Counted before the call, so that such warnings from other tests do not matter.
  const auto warned_before = logged("cached server process is no longer running; restarting it").size();
  ASSERT_TRUE(ensure_server_with_model(h.host, state, {"/m.bin", std::nullopt, 10, true}).ok());
  EXPECT_EQ(log_events(h.log, "spawn").size(), 3u);
  EXPECT_EQ(logged("cached server process is no longer running; restarting it").size(), warned_before + 1);
}

TEST(ServerLocking, MetadataServerStartsWithTheStoredUnloadTimeSoTheFirstLoadKeepsIt) {
  FakeHost h;
  // The stored time must already be used for the metadata server. With the default of five
  // minutes, the first load, which asks for 60, would have to restart it.
  h.host.read_unload_timeout = [] { return std::uint32_t{60}; };
  ServerState state;
  ASSERT_TRUE(get_model_metadata(h.host, state, "/m.bin").ok());
  ASSERT_EQ(log_events(h.log, "spawn").size(), 1u);
  EXPECT_EQ(log_events(h.log, "spawn")[0]["env"]["ZELK_SERVER_UNLOAD_TIMEOUT"], "60m");
  const pid_t started = state.process->child->pid();

  ASSERT_TRUE(ensure_server_with_model(h.host, state, {"/m.bin", std::nullopt, 60, true}).ok());
  EXPECT_EQ(log_events(h.log, "spawn").size(), 1u);
  // The same process id shows that the server was kept and not replaced by an equal one.
  EXPECT_EQ(state.process->child->pid(), started);
}

TEST(ApiServer, StartReusesRestartsAndNeverHandsOutADeadServer) {
  FakeHost h;
  ServerState state;
  EXPECT_EQ(get_api_base_url(state), std::nullopt);
  auto a = start_api_server(h.host, state, 5);
  ASSERT_TRUE(a.ok()) << a.error().full_form();
  EXPECT_TRUE(a->starts_with("http://127.0.0.1:"));
  // The same settings return the same address without a spawn; other settings, as with 7 below,
  // give a new process and a new address.
  EXPECT_EQ(start_api_server(h.host, state, 5).value(), *a);
  EXPECT_EQ(get_api_base_url(state), *a);
  EXPECT_EQ(log_events(h.log, "spawn").size(), 1u);

  auto b = start_api_server(h.host, state, 7);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*b, *a);
  EXPECT_EQ(log_events(h.log, "spawn").size(), 2u);

  kill_server_process(*state.process);
  EXPECT_EQ(get_api_base_url(state), std::nullopt);  // a query: no spawn
  EXPECT_EQ(log_events(h.log, "spawn").size(), 2u);
  // The address of the killed server is not handed out again: starting notices the death and
  // spawns a third process, although the settings are unchanged.
  auto c = start_api_server(h.host, state, 7);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(*c, *b);
  EXPECT_EQ(log_events(h.log, "spawn").size(), 3u);

  // Model loading that replaces the published server rewrites the address.
  ASSERT_TRUE(ensure_server_with_model(h.host, state, {"/m.bin", std::nullopt, 9, true}).ok());
  const std::string d = state.process->base_url();
  EXPECT_NE(d, *c);

  // Read before the stop, because the state is expected to let go of the process there.
  const pid_t pid = state.process->child->pid();
  EXPECT_TRUE(stop_api_server(h.host, state));
  EXPECT_FALSE(process_alive(pid));
  // Nothing is left to stop, so the answer is false.
  EXPECT_FALSE(stop_api_server(h.host, state));
  // The full trace: the reused start publishes its address again, the model load publishes the new
  // server's address, and both stops publish "none", even the second one that had nothing to stop.
  // Killing the process and asking for the address publish nothing.
  EXPECT_EQ(h.published, (std::vector<std::optional<std::string>>{*a, *a, *b, *c, d, std::nullopt, std::nullopt}));
}

TEST(GpuDevices, ListingAndItsFailures) {
  struct Case {
    std::string what;
    Env env;
    std::optional<std::vector<GpuDevice>> devices;
    std::string error;
  };
  // A device may be an object with members in any order, where unknown ones such as "x" are
  // ignored, or an array in the order index, name, description, type. A missing member is an error
  // that names the element and fails the whole list.
  const std::vector<Case> cases = {
      {"empty", {{"FAKE_DEVICES", " [] "}}, std::vector<GpuDevice>{}, ""},
      {"object and array forms",
       {{"FAKE_DEVICES", R"([{"type":"igpu","index":0,"name":"a","description":"A","x":1},[1,"b","B","dgpu"]])"}},
       std::vector<GpuDevice>{{0, "a", "A", "igpu"}, {1, "b", "B", "dgpu"}}, ""},
      {"nothing printed", {{"FAKE_DEVICES", ""}}, std::nullopt, "failed to parse server devices output: "},
      {"missing member", {{"FAKE_DEVICES", R"([{"index":0,"name":"a","description":"A"}])"}}, std::nullopt,
       "failed to parse server devices output: element 0: missing field `type`"},
      {"exit 1", {{"FAKE_DEVICES_EXIT", "1"}}, std::nullopt,
       "nembrosa-transcribe-server devices failed: no device backend available"},
  };
  for (const auto& c : cases) {
    auto env = set_env(c.env);
    auto r = run_server_devices(NEMBROSA_FAKE_SERVER);
    if (c.devices) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().chain_text();
      EXPECT_EQ(*r, *c.devices) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      // Compared as a prefix, since some of the expected texts end where the parser's own wording
      // begins.
      EXPECT_TRUE(r.error().chain_text().starts_with(c.error)) << c.what << ": " << r.error().chain_text();
    }
  }
}

TEST(GpuDevices, AHangingListingIsKilledAfterTheLimit) {
  auto env = set_env({{"FAKE_DEVICES_HANG", "1"}});
  const auto started = std::chrono::steady_clock::now();
  // The limit is passed in to keep the test short. The bound of five seconds below leaves room for
  // killing the process on a slow machine, yet still shows that the call did not hang.
  auto r = run_server_devices(NEMBROSA_FAKE_SERVER, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain_text(), "failed to run server devices: timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The real server with a generated model, when both have been built.
TEST(RealServer, LoadsAGeneratedModelAndAnswersMetadata) {
  // Skipped rather than failed, so the suite can run in a tree where only the fake was built.
  if (!fs::exists(NEMBROSA_REAL_SERVER) || !fs::exists(NEMBROSA_MODELGEN)) {
    GTEST_SKIP() << "the transcription server or its model generator is not built in this tree";
  }
  FakeHost h;
  h.host.find_binary = [] { return Result<fs::path>(fs::path(NEMBROSA_REAL_SERVER)); };
  // A real start takes longer than the fake's, so the short limits from FakeHost are raised. This
  // must come before the first call that uses the host.
  h.host.ready_timeout = 60s;
  h.host.died_wait = 2s;
  const fs::path model = h.dir.path() / "model.bin";
  const std::string cmd = std::string(NEMBROSA_MODELGEN) + " whisper " + model.string() + " --seed 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ServerState state;
  auto r = ensure_server_with_model(h.host, state, {model.string(), std::nullopt, 5, true});
  ASSERT_TRUE(r.ok()) << r.error().full_form();
  EXPECT_EQ(*r, model.string());
  auto m = get_model_metadata(h.host, state, model.string());
  ASSERT_TRUE(m.ok()) << m.error().full_form();
  EXPECT_FALSE(m->format.empty());
  EXPECT_FALSE(m->capabilities.engine.empty());
  auto d = run_server_devices(NEMBROSA_REAL_SERVER);
  ASSERT_TRUE(d.ok()) << d.error().full_form();
  EXPECT_TRUE(d->empty());
  // The file does not exist, and no_gpu is already set, so there is no CPU retry and the server's
  // refusal comes back directly.
  auto refused = ensure_server_with_model(h.host, state, {(h.dir.path() / "none.bin").string(), std::nullopt, 5, true});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("nembrosa-transcribe-server load_model failed: "))
      << refused.error().message();
  // True means a server was still held: the refused load did not leave the state empty.
  EXPECT_TRUE(stop_api_server(h.host, state));
}
