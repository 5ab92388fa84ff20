// Runs the real server executable for the contract suite: a child process
// with pipes on standard output and standard error, talked to over loopback.
#pragma once

#include <set>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace nembrosa::test {

using json = nlohmann::json;

std::filesystem::path server_binary();

// The CPU's flags as the kernel reports them.
std::set<std::string> cpu_flags();
// The build ggml ranks highest among those this CPU (and its system) runs;
// empty without AVX2.
std::string best_build_for_this_cpu();
// The build a "SERVER_CPU_VARIANT" request ("avx2", "baseline", "sse") gets here.
std::string build_for_requested_variant(const std::string& variant);
std::filesystem::path data_dir();
std::filesystem::path data(const std::string& name);

// A fresh private folder under the build tree, removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // raw wait status
  std::string out, err;
};

// Runs the server executable to its end with `args`.
RunResult run_cli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
// The same with standard output on `stdout_fd`, or closed when it is -1;
// `out` stays empty.
RunResult run_cli_writing_to(const std::vector<std::string>& args, int stdout_fd,
                             const std::map<std::string, std::string>& env = {});

class Server {
 public:
  // Starts "serve --port 0" and waits for the readiness line.
  explicit Server(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {"serve", "--port", "0"});
  ~Server();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& ready_line() const { return ready_line_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& tmpdir() const { return tmp_.path(); }
  std::string stderr_text();
  // Waits for the process to end; the raw wait status.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // User plus system CPU time in clock ticks, from /proc.
  long cpu_ticks() const;

 private:
  ScratchDir tmp_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string ready_line_;
  int out_fd_ = -1, err_fd_ = -1;
  std::mutex err_mutex_;
  std::string err_;
  std::thread err_reader_;
  bool exited_ = false;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// A bare TCP connection to the server, for requests no HTTP library would send.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // All of `data`; false once the server no longer takes it.
  bool send(std::string_view data);
  // One response: its head and a Content-Length body; empty if none came in time.
  std::string read_response(std::chrono::milliseconds limit);
  // Everything until the server closes; nullopt if it did not close in time.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds limit);

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

// The status of a raw response ("HTTP/1.1 413 ..." gives 413), or 0.
int status_of(const std::string& response);
// The body after the head.
std::string body_of(const std::string& response);
// A kilobyte value of /proc/PID/status ("VmRSS", "VmHWM").
long proc_status_kb(pid_t pid, const std::string& key);

HttpReply post_json(const Server& s, const std::string& path, const std::string& body);
HttpReply get(const Server& s, const std::string& path, const std::map<std::string, std::string>& headers = {});

// Form fields for a transcription; "file" is sent from `file`.
HttpReply transcribe(const Server& s, const std::filesystem::path& file,
                     const std::vector<std::pair<std::string, std::string>>& fields);
// The defaults every contract test uses: pinned threads, no fallback.
std::vector<std::pair<std::string, std::string>> pinned(std::vector<std::pair<std::string, std::string>> extra = {});

void load_model(const Server& s, const std::filesystem::path& model);

// Each line of an NDJSON body, parsed; fails the test on a line that is not JSON.
std::vector<json> events_of(const std::string& body);

bool valid_utf8(std::string_view s);

}  // namespace nembrosa::test
