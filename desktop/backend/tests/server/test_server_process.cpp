/*
 * Tests how the server child process is launched, watched and killed, from helpers that need no
 * process (ready-line parsing, environment building, working folder) up to real children running
 * the fake server binary. Tests that spawn pass settings from fake_settings to
 * spawn_server_process, then check the exit status, the stderr tail or whether the pid is alive.
 * What a child saw is read back from the "spawn" events in the FakeHost log. ScopedEnv variables
 * must be set before the spawn, as they steer the fake or pass into the child. The last test runs
 * this same binary again, to see what happens when the starting program vanishes.
 */
#include <fcntl.h>

#include <thread>

#include "server_fixture.hpp"

using namespace nembrosa;
using namespace nembrosa::server;
using namespace nembrosa::server::test;

namespace {

// Spawn settings for the fake server. The ten-second ready timeout is an upper bound for a normal
// start; a test that expects a failed start changes the returned copy.
SpawnSettings fake_settings(const fs::path& tmpdir, std::uint32_t minutes = 5,
                            CpuVariant variant = CpuVariant::Auto) {
  SpawnSettings s;
  s.exe = NEMBROSA_FAKE_SERVER;
  s.unload_timeout_minutes = minutes;
  s.cpu_variant = variant;
  s.tmpdir = tmpdir;
  s.ready_timeout = 10s;
  return s;
}

}  // namespace

TEST(ServerProcess, ReadsTheReadySignal) {
  // A set port means the line must parse to that value; an unset one means it must be refused with
  // error_part somewhere in the error chain. An empty error_part matches every text, so those rows
  // check only the refusal.
  struct Case {
    std::string line;
    std::optional<int> port;
    std::string error_part;
  };
  // Accepted are an object with its keys in either order, extra keys included, and a two-element
  // array of status and port. Port 0 passes, while 70000, above the 16-bit range, and -1 do not. A
  // repeated key or text after the value is refused as well.
  const std::vector<Case> cases = {
      {R"({"status":"ready","port":41234})", 41234, ""},
      {R"({"port":41234,"status":"ready","pid":77})", 41234, ""},
      {R"(["ready", 8080])", 8080, ""},
      {R"({"status":"ready","port":0})", 0, ""},
      {R"({"port":41234})", std::nullopt, "missing field `status`"},
      {R"({"status":"ready","port":70000})", std::nullopt, "port"},
      {R"({"status":"ready","port":-1})", std::nullopt, "port"},
      {R"({"status":"ready","port":1,"port":2})", std::nullopt, "duplicate field `port`"},
      {R"({"status":"ready","port":1} trailing)", std::nullopt, ""},
      {"loading backends...", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_ready_signal(c.line);
    if (c.port) {
      ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().chain_text();
      EXPECT_EQ(r->port, *c.port);
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_NE(r.error().chain_text().find(c.error_part), std::string::npos) << r.error().chain_text();
    }
  }
}

TEST(ServerProcess, ChildEnvironment) {
  // The entries get different treatment: PATH is kept, GGML_BACKEND_PATH dropped, TMPDIR replaced,
  // and SERVER_CPU_VARIANT survives only when the setting is Auto.
  const std::vector<std::string> parent = {"PATH=/bin", "GGML_BACKEND_PATH=/x/libggml.so", "TMPDIR=/tmp",
                                           "SERVER_CPU_VARIANT=sse"};
  struct Case {
    std::uint32_t minutes;
    CpuVariant variant;
    std::optional<fs::path> ffmpeg;
    std::vector<std::string> extra_parent;
    std::map<std::string, std::optional<std::string>> expect;  // none: absent
  };
  // Zero minutes is written as a bare "0", other values with an "m" suffix. The largest 32-bit
  // value comes out as "4294967295m", so the number must not overflow on the way. NEMBROSA_LOG
  // becomes "warn" only if the parent has no value of its own.
  const std::vector<Case> cases = {
      {0, CpuVariant::Auto, std::nullopt, {},
       {{"ZELK_SERVER_UNLOAD_TIMEOUT", "0"}, {"SERVER_CPU_VARIANT", "sse"}, {"NEMBROSA_LOG", "warn"},
        {"ZELK_SERVER_FFMPEG_PATH", std::nullopt}}},
      {5, CpuVariant::Avx2, std::nullopt, {}, {{"ZELK_SERVER_UNLOAD_TIMEOUT", "5m"}, {"SERVER_CPU_VARIANT", "avx2"}}},
      {4294967295u, CpuVariant::Baseline, std::nullopt, {"NEMBROSA_LOG=debug"},
       {{"ZELK_SERVER_UNLOAD_TIMEOUT", "4294967295m"}, {"SERVER_CPU_VARIANT", "baseline"}, {"NEMBROSA_LOG", "debug"}}},
      {1, CpuVariant::Sse, std::nullopt, {}, {{"SERVER_CPU_VARIANT", "sse"}}},
      // The bundled ffmpeg, also over one the program itself was given.
      {5, CpuVariant::Auto, "/opt/nembrosa/resources/ffmpeg", {},
       {{"ZELK_SERVER_FFMPEG_PATH", "/opt/nembrosa/resources/ffmpeg"}}},
      {5, CpuVariant::Auto, "/opt/nembrosa/resources/ffmpeg", {"ZELK_SERVER_FFMPEG_PATH=/usr/bin/ffmpeg"},
       {{"ZELK_SERVER_FFMPEG_PATH", "/opt/nembrosa/resources/ffmpeg"}}},
  };
  for (const auto& c : cases) {
    auto p = parent;
    p.insert(p.end(), c.extra_parent.begin(), c.extra_parent.end());
    const auto env = server_child_environment({p, c.minutes, c.variant, c.ffmpeg, "/stage"});
    std::map<std::string, std::string> m;
    for (const auto& e : env) {
      // Splits at the first '=', so a value may hold further ones. emplace returns false for a
      // name already present, which catches an inherited entry left beside its replacement, such
      // as two TMPDIR lines.
      const auto eq = e.find('=');
      EXPECT_TRUE(m.emplace(e.substr(0, eq), e.substr(eq + 1)).second) << "twice: " << e;
    }
    // Absence has to be tested with count, because operator[] on a map inserts a missing name with
    // an empty value.
    EXPECT_EQ(m.count("GGML_BACKEND_PATH"), 0u);
    EXPECT_EQ(m["GGML_NO_BACKTRACE"], "1");
    EXPECT_EQ(m["TMPDIR"], "/stage");
    EXPECT_EQ(m["PATH"], "/bin");
    for (const auto& [k, v] : c.expect) {
      if (v) {
        EXPECT_EQ(m[k], *v) << k << " for minutes " << c.minutes;
      } else {
        EXPECT_EQ(m.count(k), 0u) << k << " for minutes " << c.minutes;
      }
    }
  }
}

TEST(ServerProcess, TheFakeSeesItsEnvironmentFolderAndNoOtherDescriptor) {
  FakeHost h;
  // The two unset variables keep the developer's own shell out of the result: without this, an
  // inherited SERVER_CPU_VARIANT would reach the Auto case, which expects none, and NEMBROSA_LOG
  // would hide the "warn" default.
  ScopedEnv env{{"GGML_BACKEND_PATH", "/somewhere/libggml-cpu.so"}, {"NEMBROSA_LOG", std::nullopt},
                {"SERVER_CPU_VARIANT", std::nullopt}};
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  struct Case {
    std::uint32_t minutes;
    CpuVariant variant;
    std::string timeout;
    std::optional<std::string> cpu;
  };
  const std::vector<Case> cases = {
      {0, CpuVariant::Auto, "0", std::nullopt},
      {5, CpuVariant::Baseline, "5m", "baseline"},
      {4294967295u, CpuVariant::Sse, "4294967295m", "sse"},
      {7, CpuVariant::Avx2, "7m", "avx2"},
  };
  for (const auto& c : cases) {
    auto p = spawn_server_process(fake_settings(h.dir.path(), c.minutes, c.variant));
    ASSERT_TRUE(p.ok()) << p.error().full_form();
    kill_server_process(**p);
  }
  ::close(leaky);
  const auto spawns = log_events(h.log, "spawn");
  // Children are started one after another, so event i belongs to case i. The sizes must agree
  // before the loop indexes both lists.
  ASSERT_EQ(spawns.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& env_seen = spawns[i]["env"];
    EXPECT_EQ(env_seen["ZELK_SERVER_UNLOAD_TIMEOUT"], cases[i].timeout);
    EXPECT_EQ(env_seen["GGML_NO_BACKTRACE"], "1");
    EXPECT_EQ(env_seen["NEMBROSA_LOG"], "warn");
    EXPECT_EQ(env_seen["TMPDIR"], h.dir.path().string());
    EXPECT_FALSE(env_seen.contains("GGML_BACKEND_PATH"));
    if (cases[i].cpu) {
      EXPECT_EQ(env_seen["SERVER_CPU_VARIANT"], *cases[i].cpu);
    } else {
      EXPECT_FALSE(env_seen.contains("SERVER_CPU_VARIANT"));
    }
    EXPECT_EQ(spawns[i]["cwd"], fs::path(NEMBROSA_FAKE_SERVER).parent_path().string());
    // Just stdin, stdout and stderr may be open in the child, so the leaky descriptor would show
    // up here as an extra number.
    EXPECT_EQ(spawns[i]["fds"], json::array({0, 1, 2})) << spawns[i]["fds"];
  }
}

// Inherited values win where the settings have no opinion: an existing NEMBROSA_LOG replaces the
// "warn" default, and Auto leaves SERVER_CPU_VARIANT as it was.
TEST(ServerProcess, TheAppsOwnLogFilterAndCpuVariantPassThrough) {
  FakeHost h;
  ScopedEnv env{{"NEMBROSA_LOG", "trace"}, {"SERVER_CPU_VARIANT", "sse"}};
  auto p = spawn_server_process(fake_settings(h.dir.path(), 5, CpuVariant::Auto));
  ASSERT_TRUE(p.ok()) << p.error().full_form();
  const auto spawns = log_events(h.log, "spawn");
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0]["env"]["NEMBROSA_LOG"], "trace");
  EXPECT_EQ(spawns[0]["env"]["SERVER_CPU_VARIANT"], "sse");
}

TEST(ServerProcess, WorkingFolderIsTheExecutablesOwnWhenAbsolute) {
  EXPECT_EQ(server_working_dir("/opt/x/nembrosa-transcribe-server"), fs::path("/opt/x"));
  // A relative path gives no folder, even with a directory part. A child moved into bin first
  // would look for the same relative path below bin and not find it.
  EXPECT_EQ(server_working_dir("bin/nembrosa-transcribe-server"), std::nullopt);
  EXPECT_EQ(server_working_dir("nembrosa-transcribe-server"), std::nullopt);
}

TEST(ServerProcess, ReadinessFailuresCarryTheExitAndTheTail) {
  FakeHost h;
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string starts;
    std::optional<std::string> contains;
    // True only for the child that ended by itself. The other failures must not mention an exit
    // status.
    bool has_exit_part;
  };
  const std::vector<Case> cases = {
      {"exit with 2", {{"FAKE_EXIT", "2"}},
       "nembrosa-transcribe-server exited before reporting it was ready (server exited with code 2)",
       "\n\nnembrosa-transcribe-server stderr: fatal: cannot start", true},
      {"junk first line", {{"FAKE_JUNK", "1"}}, "failed to parse server ready signal: ",
       "\n\nnembrosa-transcribe-server stderr: fake server starting", false},
      {"hang", {{"FAKE_HANG", "1"}}, "timed out after 1s waiting for server to report it was ready",
       std::nullopt, false},
      {"endless first line", {{"FAKE_LONG_LINE", "1"}},
       "failed to read server ready signal: line longer than 65536 bytes", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Holds the FAKE_ variables until the end of this loop turn, so that one case's failure mode
    // does not carry over into the next.
    std::vector<std::unique_ptr<ScopedEnv>> envs;
    for (const auto& [k, v] : c.env) envs.push_back(std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{{k, v}}));
    auto s = fake_settings(h.dir.path());
    // Must agree with "timed out after 1s" in the table; the hang case waits this long in full.
    s.ready_timeout = 1s;
    auto p = spawn_server_process(s);
    ASSERT_FALSE(p.ok()) << c.what;
    const std::string msg = p.error().message();
    EXPECT_TRUE(msg.starts_with(c.starts)) << c.what << ": " << msg;
    if (c.contains) {
      EXPECT_NE(msg.find(*c.contains), std::string::npos) << c.what << ": " << msg;
    }
    // The opening parenthesis matters: it matches "(server exited with code 2)" but not the plain
    // "server ready signal" in the other messages.
    EXPECT_EQ(msg.find(" (server ") != std::string::npos, c.has_exit_part) << c.what << ": " << msg;
  }
  // No child of any failed start is left running.
  for (const auto& s : log_events(h.log, "spawn")) EXPECT_FALSE(process_alive(s["pid"].get<pid_t>())) << s["pid"];
}

TEST(ServerProcess, AStartThatCannotRunIsASpawnFailure) {
  TempDir dir;
  auto s = fake_settings(dir.path());
  // The missing file makes the start itself fail. The message stays general, and the system's
  // reason is expected among the causes.
  s.exe = dir.path() / "missing-server";
  auto p = spawn_server_process(s);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "failed to spawn server binary");
  ASSERT_FALSE(p.error().causes().empty());
  EXPECT_NE(p.error().causes()[0].find("No such file"), std::string::npos) << p.error().chain_text();
}

TEST(ServerProcess, AStderrFloodWithInvalidUtf8DoesNotBlockTheServer) {
  FakeHost h;
  ScopedEnv env{{"FAKE_FLOOD", "1"}};
  // Without draining, a megabyte on a full pipe would stall the server before it is ready.
  auto p = spawn_server_process(fake_settings(h.dir.path()));
  ASSERT_TRUE(p.ok()) << p.error().full_form();
  // Being ready does not mean that stderr has been read to its end, so wait for the reader, five
  // seconds at most, before looking at the tail.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!stderr_reader_done(*(*p)->stderr_tail) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stderr_tail_text(*(*p)->stderr_tail), "<stderr read failed: stream did not contain valid UTF-8>");
  // No exit status means that the server still runs, although reading its stderr has failed.
  EXPECT_FALSE(poll_exit_status(**p).has_value());
}

TEST(ServerProcess, KillRecordsTheStatusAndAStoppedServerIsNotSignalledAgain) {
  TempDir dir;
  auto p = spawn_server_process(fake_settings(dir.path()));
  ASSERT_TRUE(p.ok()) << p.error().full_form();
  ServerProcess& sp = **p;
  const pid_t pid = sp.child->pid();
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(poll_exit_status(sp), std::nullopt);
  kill_server_process(sp);
  // Checked without polling: the status must be recorded and the process gone by the time
  // kill_server_process returns.
  ASSERT_TRUE(sp.exit_status.has_value());
  EXPECT_EQ(describe_exit_status(*sp.exit_status), "killed by signal 9 (SIGKILL)");
  EXPECT_FALSE(process_alive(pid));
  kill_server_process(sp);  // the recorded status stands; nothing is sent
  EXPECT_EQ(describe_exit_status(*poll_exit_status(sp)), "killed by signal 9 (SIGKILL)");
}

TEST(ServerProcess, TheExitPathKillsAServerWhoseLockIsBusy) {
  TempDir dir;
  ServerState state;
  auto p = spawn_server_process(fake_settings(dir.path()));
  ASSERT_TRUE(p.ok()) << p.error().full_form();
  const pid_t pid = (*p)->child->pid();
  state.process = std::move(p).value();
  {
    std::lock_guard busy(state.mutex);  // a transcription holds the lock
    // The join happens while this thread holds the mutex, so a stop_server_at_exit that waited for
    // the lock would hang the test here.
    std::thread([&] { stop_server_at_exit(state); }).join();
    // The status may not be there yet when the stop returns, so poll for it. This thread still
    // holds the lock while it touches state.process.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!poll_exit_status(*state.process) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(state.process->exit_status.has_value());
  }
  EXPECT_FALSE(process_alive(pid));
}

TEST(ServerProcess, AServerOutlivesTheThreadThatAskedForIt) {
  // The death signal follows the forking thread: a runtime worker that
  // leaves must not take the server with it.
  TempDir dir;
  // Declared outside the thread so that the ServerProcess is not destroyed when the lambda
  // returns.
  std::unique_ptr<ServerProcess> held;
  std::thread([&] {
    auto p = spawn_server_process(fake_settings(dir.path()));
    if (p.ok()) held = std::move(p).value();
  }).join();
  ASSERT_TRUE(held);
  // The asking thread has already ended at the join; the pause gives a wrongly sent death signal
  // time to take effect.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(poll_exit_status(*held), std::nullopt);
  EXPECT_TRUE(process_alive(held->child->pid()));
}

// Run by the test below in a process of its own: starts a server, tells its
// pid and leaves at once, with no cleanup of ours.
TEST(ServerProcessHelper, SpawnThenVanish) {
  // Without the variable the test skips, so an ordinary run of the whole suite is not ended by the
  // _Exit below.
  const char* pidfile = std::getenv("NEMBROSA_TEST_PIDFILE");
  if (pidfile == nullptr) GTEST_SKIP() << "helper of ServerProcess.TheServerDiesWithTheProgram";
  TempDir dir;
  auto p = spawn_server_process(fake_settings(dir.path()));
  if (!p.ok()) std::_Exit(3);
  // The temporary stream is closed at the end of this statement, which writes the pid out. That
  // must happen before _Exit, which is not bound to flush open streams.
  std::ofstream(pidfile) << (*p)->child->pid() << "\n";
  // _Exit runs no destructors, so nothing in this process gets to stop the server.
  std::_Exit(0);
}

TEST(ServerProcess, TheServerDiesWithTheProgram) {
  TempDir dir;
  const fs::path pidfile = dir.path() / "pid";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = "NEMBROSA_TEST_PIDFILE='" + pidfile.string() + "' '" + self +
                          "' --gtest_filter=ServerProcessHelper.SpawnThenVanish >/dev/null 2>&1";
  // A zero result means that the helper spawned its server and left through its last line; a
  // failed spawn exits with 3 and stops the test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // The server's death follows the helper's exit with some delay, so poll for up to five seconds.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (process_alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(pid)) << "server " << pid << " outlived the program that started it";
}
