/*
 * Starts the server executable as a child process, collects what it prints and sends it requests,
 * so that tests see it only from the outside. One-shot runs read both pipes to their end and then
 * reap the child, while a long-lived Server keeps a thread on standard error and learns its port
 * from the first line of standard output. Requests go through an HTTP library, or through a bare
 * socket that buffers bytes between reads. The CPU helpers work out from /proc/cpuinfo which build
 * name a test should expect.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

extern char** environ;

namespace nembrosa::test {
namespace {

// The readiness line must come quickly on this machine; the desktop program
// allows 60 s.
constexpr auto kReadyTimeout = std::chrono::seconds(20);

// Starts from the test process's own environment and lays `extra` over it. An empty value removes
// the variable instead of setting it to nothing, so {"TMPDIR", ""} starts the child with no TMPDIR
// at all.
std::vector<std::string> child_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["GGML_NO_BACKTRACE"] = "1";
  // Dropped before `extra` is applied, so a value from the surrounding shell does not reach the
  // child but a test can still set one.
  env.erase("GGML_BACKEND_PATH");
  for (const auto& [k, v] : extra) {
    if (v.empty()) env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// `stdout_to`: kStdoutPipe, kStdoutClosed or a descriptor the child writes to.
constexpr int kStdoutPipe = -2;
// Must stay -1, the value callers of run_cli_writing_to pass for a closed standard output. Both
// markers are negative, so neither can be mistaken for a real descriptor.
constexpr int kStdoutClosed = -1;

// On success the caller owns both read ends and must close them; on -1 they are left as they were.
// When standard output goes elsewhere, out_fd is still the read end of a pipe, but one without a
// writer, so reading it gives end of file at once.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int& out_fd,
            int& err_fd, int stdout_to = kStdoutPipe) {
  int out[2], err[2];
  // dup2 clears close-on-exec on its copies, so the child keeps just descriptors 1 and 2. An
  // inherited write end in some other child would hold the pipe open and delay end of file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_to == kStdoutPipe) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else if (stdout_to == kStdoutClosed) posix_spawn_file_actions_addclose(&fa, 1);
  else posix_spawn_file_actions_adddup2(&fa, stdout_to, 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s = {server_binary().string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change from here until posix_spawn returns.
  // The same holds for envp and env_s.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = child_env(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its write ends, or its reads would never reach end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return -1;
  }
  out_fd = out[0];
  err_fd = err[0];
  return pid;
}

std::string read_all(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

httplib::Client client(const Server& s) {
  httplib::Client c("127.0.0.1", s.port());
  c.set_read_timeout(300, 0);
  c.set_write_timeout(60, 0);
  return c;
}

// A transport failure marks the test as failed but still returns, with status 0, so the caller
// runs on. Of headers sent twice the last one stays, and lookups in the copied map are
// case-sensitive.
HttpReply reply_of(const httplib::Result& r) {
  HttpReply out;
  if (!r) {
    ADD_FAILURE() << "request failed: " << httplib::to_string(r.error());
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  for (const auto& [k, v] : r->headers) out.headers[k] = v;
  return out;
}

}  // namespace

// This path and the data folder come from macros that the build has to define.
std::filesystem::path server_binary() { return NEMBROSA_TEST_SERVER_BIN; }
std::filesystem::path data_dir() { return NEMBROSA_TEST_DATA_DIR; }
std::filesystem::path data(const std::string& name) { return data_dir() / name; }

ScratchDir::ScratchDir() {
  std::random_device rd;
  // The process id keeps test programs running side by side apart; the random number separates
  // folders made within one process.
  path_ = std::filesystem::path(NEMBROSA_TEST_SCRATCH_DIR) / ("s" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

ScratchDir::~ScratchDir() {
  // With an error_code the removal reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
  return out;
}

RunResult run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return run_cli_writing_to(args, kStdoutPipe, env);
}

RunResult run_cli_writing_to(const std::vector<std::string>& args, int stdout_fd,
                             const std::map<std::string, std::string>& env) {
  RunResult r;
  int out_fd = -1, err_fd = -1;
  const pid_t pid = spawn(args, env, out_fd, err_fd, stdout_fd);
  if (pid < 0) {
    ADD_FAILURE() << "could not start the server binary";
    return r;
  }
  // Both pipes are drained at the same time. Read one after the other, a child that filled the
  // second pipe would block, never close the first, and hang the test.
  std::thread err_thread([&] { r.err = read_all(err_fd); });
  r.out = read_all(out_fd);
  err_thread.join();
  close(out_fd);
  close(err_fd);
  waitpid(pid, &r.status, 0);
  return r;
}

Server::Server(std::map<std::string, std::string> env, std::vector<std::string> args) {
  // Unless a test names its own TMPDIR, the server's temporary files land in the folder that
  // tmpdir() returns.
  if (!env.count("TMPDIR")) env["TMPDIR"] = tmp_.path().string();
  if (!env.count("NEMBROSA_LOG")) env["NEMBROSA_LOG"] = "info";
  pid_ = spawn(args, env, out_fd_, err_fd_);
  if (pid_ < 0) throw std::runtime_error("could not start the server binary");
  // Runs for the whole life of the child, so a full pipe cannot stall its logging. err_ is shared
  // with stderr_text(), hence the lock around each append.
  err_reader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) {
      std::lock_guard lock(err_mutex_);
      err_.append(buf, static_cast<size_t>(n));
    }
  });
  // The first line on standard output, read byte by byte so nothing after it
  // is consumed.
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  // Polling in 100 ms slices lets the deadline be checked while the child is silent. A timeout or
  // an early exit leaves an empty or partial line, which the JSON parse below turns into an
  // exception that carries the child's standard error.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(out_fd_, &c, 1) != 1) break;
    if (c == '\n') break;
    ready_line_ += c;
  }
  try {
    port_ = json::parse(ready_line_).at("port").get<int>();
  } catch (const std::exception& e) {
    throw std::runtime_error("no readiness line: '" + ready_line_ + "'; stderr: " + stderr_text());
  }
}

// The order matters: the child's death closes its end of standard error, which ends the reader
// thread, and only after the join may the descriptors be closed. A child already reaped by
// wait_exit is not signalled, since its process id may belong to another process by now.
Server::~Server() {
  if (!exited_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (err_reader_.joinable()) err_reader_.join();
  close(out_fd_);
  close(err_fd_);
}

std::string Server::stderr_text() {
  std::lock_guard lock(err_mutex_);
  return err_;
}

// Gives nullopt if the child is still running at the limit. On success the child is reaped and the
// reader joined, so stderr_text() is complete from then on; a later call finds no child and runs
// to its limit.
std::optional<int> Server::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      if (err_reader_.joinable()) err_reader_.join();
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

long Server::cpu_ticks() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name sits in parentheses and may itself hold spaces or a ')', so splitting starts
  // after the last one. What follows is field 3, which is why the loop counts from 3 to reach user
  // time at 14 and system time at 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // A failed connect leaves -1, so connected() is false and the destructor closes nothing.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // The kernel may take just part of the data, so the loop sends the rest. Without MSG_NOSIGNAL,
    // writing after the server has closed would kill the test process with SIGPIPE instead of
    // returning false.
    const ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// False means either that time ran out or that the connection ended; closed_ tells the two apart.
// A receive error such as a reset counts as closed.
bool RawConnection::read_some(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd_, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawConnection::read_response(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const size_t head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::smatch m;
      const std::string head = pending_.substr(0, head_end);
      std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase));
      // With the head "HTTP/1.1 200 OK", a line break and "Content-Length: 5", head_end is 34 and
      // want is 34 + 4 + 5 = 43. Without that header the body counts as empty, so the response
      // ends at its head.
      const size_t want = head_end + 4 + (m.empty() ? 0 : std::stoul(m[1].str()));
      if (pending_.size() >= want) {
        std::string out = pending_.substr(0, want);
        // Bytes past this response stay buffered for the next call, so replies to pipelined
        // requests come out one at a time.
        pending_.erase(0, want);
        return out;
      }
    }
    if (!read_some(deadline)) return {};
  }
}

std::optional<std::string> RawConnection::read_until_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (read_some(deadline)) {
  }
  // On a timeout the bytes received so far stay in pending_, where a later read can still pick
  // them up.
  if (!closed_) return std::nullopt;
  return std::exchange(pending_, {});
}

int status_of(const std::string& response) {
  std::smatch m;
  if (!std::regex_search(response, m, std::regex("^HTTP/1\\.[01] ([0-9]{3}) "))) return 0;
  return std::stoi(m[1].str());
}

std::string body_of(const std::string& response) {
  const size_t head_end = response.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : response.substr(head_end + 4);
}

// Gives -1 when the process or the key is not there. The colon is part of the match, so a key
// cannot hit a longer name, and stol skips the blanks and stops before the unit: "VmRSS:  1234 kB"
// gives 1234.
long proc_status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

HttpReply post_json(const Server& s, const std::string& path, const std::string& body) {
  auto c = client(s);
  return reply_of(c.Post(path.c_str(), body, "application/json"));
}

HttpReply get(const Server& s, const std::string& path, const std::map<std::string, std::string>& headers) {
  auto c = client(s);
  httplib::Headers h(headers.begin(), headers.end());
  return reply_of(c.Get(path.c_str(), h));
}

HttpReply transcribe(const Server& s, const std::filesystem::path& file,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  httplib::MultipartFormDataItems items = {{"file", content, file.filename().string(), "application/octet-stream"}};
  // An empty file name makes this a plain form field rather than a second file.
  for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
  auto c = client(s);
  return reply_of(c.Post("/v1/audio/transcriptions", items));
}

// Extras are appended, not merged: pinned({{"n_threads", "4"}}) sends n_threads twice, first 2 and
// then 4.
std::vector<std::pair<std::string, std::string>> pinned(std::vector<std::pair<std::string, std::string>> extra) {
  std::vector<std::pair<std::string, std::string>> f = {{"stream", "true"}, {"n_threads", "2"}, {"temperature_inc", "0"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// A failed ASSERT returns from this function alone, so the calling test goes on unless it checks
// for the failure itself.
void load_model(const Server& s, const std::filesystem::path& model) {
  auto r = post_json(s, "/v1/models/load", json{{"path", model.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

// Failures are recorded without stopping. A line that does not parse is left out of the result, so
// there can be fewer events than lines, and a last line without its line feed is still parsed.
std::vector<json> events_of(const std::string& body) {
  std::vector<json> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "the stream must end each event with a line feed";
    if (nl == std::string::npos) nl = body.size();
    const std::string line = body.substr(pos, nl - pos);
    pos = nl + 1;
    EXPECT_TRUE(valid_utf8(line)) << "not UTF-8: " << line;
    try {
      out.push_back(json::parse(line));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << line;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte calls for: 0xC3 >> 5 is 6, so 1; 0xE2 >>
    // 4 is 14, so 2; 0xF0 >> 3 is 30, so 3. A stray continuation byte gives -1.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // 0xC0 and 0xC1 could only spell ASCII in two bytes, so they are refused. A sequence cut off
    // by the end fails too: a lone 0xC3 has i + n = 1, which is not below the size of 1.
    if (n < 0 || (n == 1 && c < 0xC2) || i + static_cast<size_t>(n) >= s.size() + (n == 0 ? 1 : 0)) return false;
    for (int k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) >> 6) != 2) return false;
    i += static_cast<size_t>(n) + 1;
  }
  return true;
}

// Reads just the first "flags" line, that of one logical CPU, and gives an empty set if there is
// none. Whole words are stored, so "avx" does not match "avx2".
std::set<std::string> cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line))
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      for (std::string w; words >> w;) flags.insert(w);
      break;
    }
  return flags;
}

// The build ggml ranks highest among those this CPU (and its system) runs,
// from the kernel's view of the CPU.
std::string best_build_for_this_cpu() {
  const std::set<std::string> flags = cpu_flags();
  auto has = [&](std::initializer_list<const char*> names) {
    return std::all_of(names.begin(), names.end(), [&](const char* n) { return flags.count(n) > 0; });
  };
  if (!has({"avx2", "fma", "f16c", "bmi2"})) return "";
  if (!has({"avx512f", "avx512cd", "avx512vl", "avx512dq", "avx512bw"})) return "haswell";
  const bool vbmi = has({"avx512vbmi"}), vnni = has({"avx512_vnni"}), bf16 = has({"avx512_bf16"});
  // The checks run from the most demanding combination down, because a CPU that meets an early one
  // also meets later ones. With vbmi and vnni but no bf16, the first two fail and the answer is
  // "icelake".
  if (vbmi && vnni && bf16) return "zen4";
  if (vnni && bf16) return "cooperlake";
  if (vbmi && vnni) return "icelake";
  if (vnni) return "cascadelake";
  if (vbmi) return "cannonlake";
  return "skylakex";
}


std::string build_for_requested_variant(const std::string& variant) {
  const std::set<std::string> flags = cpu_flags();
  auto has = [&](std::initializer_list<const char*> names) {
    return std::all_of(names.begin(), names.end(), [&](const char* n) { return flags.count(n) > 0; });
  };
  // Each request starts at its build and walks down to one the CPU runs.
  const bool avx2 = variant == "avx2", baseline = avx2 || variant == "baseline";
  // An "avx2" request on a CPU that has avx but lacks one of these four flags falls through to
  // "sandybridge". "sse" sets neither bool, so it starts at the sse4_2 check, and "x64" needs no
  // flag.
  if (avx2 && has({"avx2", "fma", "f16c", "bmi2"})) return "haswell";
  if (baseline && has({"avx"})) return "sandybridge";
  if (has({"sse4_2"})) return "sse42";
  return "x64";
}

}  // namespace nembrosa::test
