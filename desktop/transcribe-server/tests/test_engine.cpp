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
  const long vm_kb = proc_status_kb(s.pid(), "VmSize");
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

TEST(Memory, ResidentMemoryStaysFlatAcrossJobs) {
  Server s;
  load_model(s, data("multi.bin"));
  long after_first = 0;
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(finished_with_result(transcribe(s, data("speech.wav"), pinned()))) << "job " << i;
    if (i == 1) after_first = proc_status_kb(s.pid(), "VmRSS");
  }
  const long after_last = proc_status_kb(s.pid(), "VmRSS");
  // Each of the server's HTTP worker threads touches some stack the first
  // time it serves, which is bounded and levels off; a job that kept its
  // memory would add megabytes each time.
  EXPECT_LT(after_last - after_first, 10 * 1024) << "RSS after the first job " << after_first << " kB, after the 50th "
                                                << after_last << " kB";
}

// A job's compute, as its client sees it: from its first progress event to
// its last.
struct Span {
  Clock::time_point first, last;
  bool seen = false;
  std::string result;
};

Span timed_job(const Server& s, const std::string& wav) {
  Span span;
  const std::string boundary = "nembrosa-timed-job";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n\r\n" +
                     wav + "\r\n";
  for (const auto& [k, v] : pinned())
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  body += "--" + boundary + "--\r\n";
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/transcriptions";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = std::move(body);
  // The answer arrives in pieces as the server writes it.
  std::string pending;
  req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
    pending.append(d, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const json e = json::parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (e.at("type") == "progress") {
        const auto now = Clock::now();
        if (!span.seen) span.first = now;
        span.last = now;
        span.seen = true;
      } else if (e.at("type") == "result") {
        span.result = e.dump();
      }
    }
    return true;
  };
  httplib::Client c("127.0.0.1", s.port());
  c.set_read_timeout(300, 0);
  httplib::Response res;
  httplib::Error err;
  EXPECT_TRUE(c.send(req, res, err)) << httplib::to_string(err);
  return span;
}

TEST(Threads, JobsBeyondTheCpusWaitTheirTurn) {
  // The server may use two CPUs; three jobs ask for two threads each, so
  // they must run one after the other, never side by side.
  cpu_set_t mine, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  ASSERT_EQ(CPU_COUNT(&two), 2) << "needs two CPUs";
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  std::optional<Server> server;
  try {
    server.emplace();
  } catch (...) {
    sched_setaffinity(0, sizeof mine, &mine);
    throw;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
  Server& s = *server;
  load_model(s, data("multi.bin"));

  const std::string wav = read_file(data("speech.wav"));
  std::vector<Span> spans(3);
  std::vector<std::thread> jobs;
  for (auto& span : spans) jobs.emplace_back([&] { span = timed_job(s, wav); });
  for (auto& t : jobs) t.join();

  std::set<std::string> results;
  for (const auto& span : spans) {
    ASSERT_TRUE(span.seen);
    ASSERT_FALSE(span.result.empty());
    results.insert(span.result);
  }
  EXPECT_EQ(results.size(), 1u) << "same input, same threads: the same transcript";
  // Events of different jobs reach the client on different connections: a
  // few milliseconds of skew are delivery, not overlap.
  for (size_t a = 0; a < spans.size(); ++a)
    for (size_t b = a + 1; b < spans.size(); ++b) {
      const auto overlap = std::min(spans[a].last, spans[b].last) - std::max(spans[a].first, spans[b].first);
      EXPECT_LT(overlap, 50ms) << "jobs " << a << " and " << b << " computed side by side for "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(overlap).count() << " ms";
    }
  EXPECT_NE(s.stderr_text().find("job waits for 2 compute threads"), std::string::npos);
}

TEST(CpuBuild, AutoPicksTheBestBuildThisCpuRuns) {
  const std::string best = best_build_for_this_cpu();
  if (best.empty()) GTEST_SKIP() << "this CPU has no AVX2";
  for (const char* unset : {"", "fast"}) {  // unset, or a value the server does not know
    const auto r = run_cli({"devices"}, {{"SERVER_CPU_VARIANT", unset}});
    EXPECT_NE(r.err.find("CPU build: " + best + " "), std::string::npos) << r.err;
  }
  // Asking for AVX2 keeps the AVX-512 builds out.
  const auto r = run_cli({"devices"}, {{"SERVER_CPU_VARIANT", "avx2"}});
  EXPECT_NE(r.err.find("CPU build: haswell "), std::string::npos) << r.err;
  // Every AVX-512 build ships beside the executable, the AMX one never.
  const auto bin = server_binary().parent_path();
  for (const char* v : {"zen4", "cooperlake", "icelake", "cascadelake", "cannonlake", "skylakex", "haswell"})
    EXPECT_TRUE(std::filesystem::exists(bin / (std::string("libggml-cpu-") + v + ".so"))) << v;
  EXPECT_FALSE(std::filesystem::exists(bin / "libggml-cpu-sapphirerapids.so"));
}

TEST(CommandLine, DaverizeziFailsWhenTheTranscriptCannotBeWritten) {
  const std::vector<std::string> args = {"daverizezi", "--model", data("multi.bin").string(), "--threads", "2",
                                         "--no-fallback", data("speech.wav").string()};
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Case {
    const char* name;
    int fd;
    const char* message;
  };
  const Case cases[] = {
      {"standard output full", full, "failed to write the transcript to standard output: No space left on device"},
      {"standard output closed", -1, "standard output is closed"},
  };
  for (const auto& c : cases) {
    const auto r = run_cli_writing_to(args, c.fd);
    ASSERT_TRUE(WIFEXITED(r.status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(r.status), 5) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  close(full);
  const auto help = run_cli({"--help"});
  EXPECT_NE(help.out.find("5 the\ntranscript could not be written to standard output"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace nembrosa::test
