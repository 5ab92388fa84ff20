// Runs the test peer program (NEMBROSA_TEST_PEER) with the given arguments,
// behind `prefix` if any (another network namespace), and collects what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nembrosa::test {

struct PeerRun {
  int status = -1;
  std::vector<nlohmann::json> lines;  // what the desktop wrote, one JSON value per line
  std::string out;                    // the same, as it came
  std::string err;
};

inline PeerRun run_peer(const std::string& args, const std::string& prefix = "") {
  static std::atomic<int> runs{0};
  const std::string errfile = fmt::format("{}/peer-{}-{}.txt", testing::TempDir(), ::getpid(), runs++);
  const std::string cmd = prefix + " " + NEMBROSA_TEST_PEER + " " + args + " 2>" + errfile;
  PeerRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  const int rc = ::pclose(p);
  run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  {
    std::ifstream err(errfile);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
  }
  std::remove(errfile.c_str());
  std::size_t start = 0;
  for (auto nl = run.out.find('\n'); nl != std::string::npos; nl = run.out.find('\n', start)) {
    run.lines.push_back(nlohmann::json::parse(run.out.substr(start, nl - start), nullptr, false));
    start = nl + 1;
  }
  return run;
}

}  // namespace nembrosa::test
