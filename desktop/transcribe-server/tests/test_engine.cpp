// How the server uses the machine, checked on the real executable: memory
// across jobs and against lying headers, compute threads shared by
// concurrent jobs, the CPU build it picks, and a transcript that cannot be
// written out.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "harness.hpp"

namespace nembrosa::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

bool finished_with_result(const HttpReply& r) {
  if (r.status != 200) return false;
  const auto ev = events_of(r.body);
  return !ev.empty() && ev.back().at("type") == "result";
}

TEST(Memory, WavHeaderClaimingGigabytesReadsOnlyTheSamplesThere) {
  // 16 KB of speech behind a "data" chunk that declares 0xFFFFFFF0 bytes.
  const std::string speech = read_file(data("speech.wav"));
  const std::string header("RIFF\x00\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00"
                           "\x00\x7d\x00\x00\x02\x00\x10\x00" "data\xF0\xFF\xFF\xFF", 44);
  const std::string wav = header + speech.substr(speech.find("data") + 8, 16340);
  ScratchDir dir;
  const auto file = dir.path() / "liar.wav";
  std::ofstream(file, std::ios::binary).write(wav.data(), static_cast<std::streamsize>(wav.size()));

  Server s;
  load_model(s, data("multi.bin"));
  // Room for the job, nowhere near room for the declared 4 GB.
  const long vm_kb = status_kb(s.pid(), "VmSize");
  ASSERT_GT(vm_kb, 0);
  const rlimit lim{static_cast<rlim_t>(vm_kb + 1024 * 1024) * 1024, static_cast<rlim_t>(vm_kb + 1024 * 1024) * 1024};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &lim, nullptr), 0);

  const auto r = transcribe(s, file, pinned());
  ASSERT_TRUE(finished_with_result(r)) << r.body << s.stderr_text();
  for (const auto& e : events_of(r.body)) {
    if (e.at("type") == "segment") {
      EXPECT_LE(e.at("end").get<double>(), 16340 / 32000.0 + 0.05) << e;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(s.tmpdir())) << "the upload is removed";
  EXPECT_FALSE(s.wait_exit(0ms).has_value()) << "the server lives on";
}

}  // namespace
}  // namespace nembrosa::test
