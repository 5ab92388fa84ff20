#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/command_error.hpp"
#include "core/logging.hpp"
#include "support/temp_dir.hpp"

using nembrosa::test::TempDir;

using namespace nembrosa;
using namespace nembrosa::log;

namespace {

EnvLookup env_with(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}


class FixedPaths : public AppPaths {
 public:
  explicit FixedPaths(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> app_data_dir() const override { return dir_; }
  Result<std::filesystem::path> app_config_dir() const override { return dir_; }
  Result<std::filesystem::path> app_cache_dir() const override { return dir_; }

 private:
  std::filesystem::path dir_;
};

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

Event make_event(Level level, std::string_view target, std::string message, Fields fields = {}) {
  return Event{std::chrono::system_clock::time_point{} + std::chrono::microseconds(1'765'000'000'123'456),
               level, target, std::source_location::current(), std::move(message),
               std::move(fields), {}};
}

}  // namespace

TEST(LogFilter, DirectivesForBothOutputs) {
  constexpr Level E = Level::Error, W = Level::Warn, I = Level::Info, D = Level::Debug,
                  T = Level::Trace;
  const std::string own = "nembrosa_daverizezi::setup";
  const std::string server = "nembrosa_daverizezi::server::process";
  const std::string lib = "webkit";
  struct Probe {
    Level level;
    std::string target;
    bool console;
    bool file;
  };
  struct Case {
    std::optional<std::string> var;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       {{D, own, false, true}, {T, own, false, false}, {E, lib, true, false},
        {I, lib, false, false}, {D, lib, false, false}, {E, own, true, true}}},
      {"info",
       {{I, lib, true, true}, {I, own, true, true}, {D, own, false, false}, {W, lib, true, true}}},
      {"nembrosa_daverizezi::server=trace,warn",
       {{T, server, true, true}, {I, own, false, false}, {W, own, true, true},
        {W, lib, true, true}, {I, lib, false, false}}},
      {"garbage", {{E, lib, true, true}, {W, own, false, false}, {E, own, true, true}}},
      {"nembrosa_daverizezi=off,error", {{E, own, false, false}, {E, lib, true, true}}},
      {"=debug, ,warn=,INFO", {{I, lib, true, true}, {D, own, false, false}}},
      {std::string("info\xff"), {{D, own, false, true}, {E, lib, true, false}}},  // not UTF-8: unset
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.var) vars["NEMBROSA_LOG"] = *c.var;
    const Filters f = filters_from_env(env_with(vars));
    for (const auto& p : c.probes) {
      SCOPED_TRACE(fmt::format("var={} level={} target={}", c.var.value_or("<unset>"),
                               level_name(p.level), p.target));
      EXPECT_EQ(f.console.enabled(p.level, p.target), p.console);
      EXPECT_EQ(f.file.enabled(p.level, p.target), p.file);
    }
  }
}

TEST(LogFormat, JsonLineWithAndWithoutSpans) {
  const Filter all = Filter::parse("trace");
  Event e = make_event(Level::Info, "nembrosa_daverizezi::setup", "hello \"you\"",
                       {{"port", 8080}, {"model", "base.bin"}});
  EXPECT_EQ(render_json_line(e, all),
            R"({"timestamp":"2025-12-06T05:46:40.123456Z","level":"INFO","fields":{"message":"hello \"you\"","port":8080,"model":"base.bin"},"target":"nembrosa_daverizezi::setup"})");

  const SpanData outer{"load_model", Level::Info, "nembrosa_daverizezi::server", {{"gpu", true}}};
  const SpanData inner{"spawn", Level::Debug, "nembrosa_daverizezi::server::process", {}};
  e.spans = {&outer, &inner};
  EXPECT_EQ(render_json_line(e, all),
            R"({"timestamp":"2025-12-06T05:46:40.123456Z","level":"INFO","fields":{"message":"hello \"you\"","port":8080,"model":"base.bin"},"target":"nembrosa_daverizezi::setup","span":{"name":"spawn"},"spans":[{"name":"load_model","gpu":true},{"name":"spawn"}]})");

  // A span the output's filter hides is not shown by that output.
  const auto info_only = Filter::parse("info");
  const auto line = nlohmann::json::parse(render_json_line(e, info_only));
  EXPECT_EQ(line["span"]["name"], "load_model");
  EXPECT_EQ(line["spans"].size(), 1u);
}

TEST(LogFormat, ConsoleLineOrderAndColours) {
  const Event e = make_event(Level::Warn, "nembrosa_daverizezi::setup", "disk low", {{"free", 3}});
  const std::string line = render_console_line(e);
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  const std::string plain = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_EQ(plain, fmt::format("2025-12-06T05:46:40.123456Z  WARN nembrosa_daverizezi::setup: "
                               "desktop/backend/tests/test_logging.cpp:{}: disk low free=3",
                               e.location.line()));
}

TEST(LogOutput, ConcurrentWritersGiveWholeLines) {
  TempDir dir;
  const auto path = dir.path() / "log.txt";
  // Two descriptors on one file stand for two processes appending to the day's log.
  auto a = Output::json_file(Filter::parse("trace"),
                             ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  auto b = Output::json_file(Filter::parse("trace"),
                             ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  const std::string payload(3000, 'x');
  constexpr int kThreads = 8, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Output& out = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < kLines; ++i) {
        out.write(make_event(Level::Info, "nembrosa_daverizezi::test", payload, {{"t", t}, {"i", i}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines) {
    const auto j = nlohmann::json::parse(l);  // throws on a torn line
    EXPECT_EQ(j["fields"]["message"], payload);
    seen.insert({j["fields"]["t"].get<int>(), j["fields"]["i"].get<int>()});
  }
  EXPECT_EQ(seen.size(), lines.size());
}

// The process-wide logger can be installed once, so these run in a child process.
TEST(LoggingSetup, AppendsToTheDayFileAndInstallsOnce) {
  TempDir dir;
  FixedPaths paths(dir.path());
  const auto file = *log_file_path(paths);
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(log_\d{4}-\d\d-\d\d\.txt)")));
  { std::ofstream(file) << "{\"earlier\":\"start-up\"}\n"; }

  EXPECT_EXIT(
      {
        if (!setup_logging(paths, env_with({})).ok()) std::_Exit(10);
        log::debug("nembrosa_daverizezi::setup", "own debug line");
        log::debug("somelib", "library debug line");
        log_error(Error("disk gone").context("could not save"));
        log::info("nembrosa_daverizezi::setup", "token {}", Secret("s3cr3t"));
        const Status again = setup_logging(paths, env_with({}));
        std::_Exit(again.ok() ? 11 : 0);
      },
      ::testing::ExitedWithCode(0), "");

  const auto lines = read_lines(file);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "{\"earlier\":\"start-up\"}");
  std::vector<std::string> messages;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto j = nlohmann::json::parse(lines[i]);
    messages.push_back(j["fields"]["message"]);
    EXPECT_FALSE(j.contains("span"));
  }
  EXPECT_EQ(messages[0], "LEVEL nembrosa_daverizezi=DEBUG");
  EXPECT_EQ(messages[1], "Setup logging to file at " + file.string());
  EXPECT_EQ(messages[2], "own debug line");
  EXPECT_TRUE(messages[3].starts_with("Error: could not save\n\nCaused by:\n    disk gone\n\nLocation:\n    desktop/backend/tests/test_logging.cpp:"));
  EXPECT_EQ(messages[4], "token [redacted]");
  EXPECT_EQ(messages.size(), 5u);  // the library's debug line went nowhere
}

TEST(LoggingSetup, UnopenableFileNamesThePath) {
  TempDir dir;
  FixedPaths paths(dir.path() / "missing" / "deeper");
  const Status s = setup_logging(paths, env_with({}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().short_form(), "failed to open file at " + log_file_path(paths)->string());
  EXPECT_EQ(s.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}
