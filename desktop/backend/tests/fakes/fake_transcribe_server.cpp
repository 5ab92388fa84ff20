// A stand-in for the transcription server with misbehaviours chosen through
// its environment, so the backend's supervision can be tested without models.
//
//   FAKE_SERVER_LOG     file that gets one JSON line per start and per request
//   FAKE_HANG=1         never write the readiness line
//   FAKE_JUNK=1         write a log line before the readiness line
//   FAKE_EXIT=N         write to standard error, then exit with N before ready
//   FAKE_LONG_LINE=1    write 70,000 bytes without a line feed, then hang
//   FAKE_FLOOD=1        an invalid UTF-8 line and 1 MiB on standard error before ready
//   FAKE_SIGILL=a,b     die by SIGILL while loading when SERVER_CPU_VARIANT (or "auto") is listed
//   FAKE_GPU_REFUSE=1   refuse loads (500) unless "no_gpu" is true
//   FAKE_LOAD_REFUSE=1  refuse every load (500)
//   FAKE_DIE_ON_LOAD=N  exit with N while loading
//   FAKE_EVENTS_FILE    answer transcriptions with this file's bytes
//   FAKE_TRANSCRIBE_STATUS=N  ... and with this status
//   FAKE_GPU_EVENTS_FILE  ... but with this one while the model was loaded with the GPU
//   FAKE_GPU_OOM=1      while the model was loaded with the GPU, a transcription
//                       answers a stage line, then a "gpu_out_of_memory" error event
//   FAKE_DIE_IN_JOB=N   a transcription streams its first events (FAKE_EVENTS_FILE's
//                       lines but the last, or a stage, a progress and a segment
//                       line), then the server exits with N in the middle of the answer
//   FAKE_STALL_IN_JOB=1 a transcription streams the same first events, then holds
//                       the answer open until the server is killed
//   FAKE_METADATA       answer model metadata requests with this JSON text
//   FAKE_METADATA_REFUSE=1  refuse model metadata requests (500)
//   FAKE_DEVICES        what "devices" prints (default "[]")
//   FAKE_DEVICES_EXIT=N "devices" writes to standard error and exits with N
//   FAKE_DEVICES_HANG=1 "devices" never ends
//   FAKE_LOAD_DELAY_MS=N  a load answers only after N ms
//
// Any other first argument is a command-line run: it records its arguments,
// folder, environment and descriptors, then
//   FAKE_STDIN_TO_STDOUT=1  copies its standard input to standard output
//   FAKE_STDOUT_FILE    writes this file's bytes to standard output ...
//   FAKE_STDOUT_REPEAT=N  ... N times (default once)
//   FAKE_STDERR_FILE    writes this file's bytes to standard error
//   FAKE_CLI_SIGNAL=N   dies by signal N, or else
//   FAKE_CLI_EXIT=N     exits with N (default 0)
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

std::mutex log_mutex;
void record(const json& line) {
  const std::string path = env_or("FAKE_SERVER_LOG");
  if (path.empty()) return;
  std::lock_guard lock(log_mutex);
  std::ofstream(path, std::ios::app) << line.dump() << "\n";
}

json environment() {
  json env = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    const auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return env;
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  return fds;
}

bool listed(const std::string& list, const std::string& item) {
  std::stringstream ss(list);
  std::string part;
  while (std::getline(ss, part, ',')) {
    if (part == item) return true;
  }
  return false;
}

int devices() {
  if (env_or("FAKE_DEVICES_HANG") == "1") {
    while (true) ::pause();
  }
  if (const std::string code = env_or("FAKE_DEVICES_EXIT"); !code.empty()) {
    std::fprintf(stderr, "  no device backend available  \n");
    return std::atoi(code.c_str());
  }
  std::printf("%s", env_or("FAKE_DEVICES", "[]").c_str());
  return 0;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int command_line(int argc, char** argv) {
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  // Arguments as byte lists: invalid UTF-8 must be seen as it arrived.
  json arg_bytes = json::array();
  for (int i = 1; i < argc; ++i) {
    json bytes = json::array();
    for (const char* c = argv[i]; *c != '\0'; ++c) bytes.push_back(static_cast<unsigned char>(*c));
    arg_bytes.push_back(bytes);
  }
  record({{"event", "cli"}, {"pid", ::getpid()}, {"args", arg_bytes}, {"cwd", cwd}, {"env", environment()},
          {"fds", open_fds()}});
  if (env_or("FAKE_STDIN_TO_STDOUT") == "1") {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) write_all(1, std::string(buf, static_cast<std::size_t>(n)));
  }
  if (const std::string path = env_or("FAKE_STDOUT_FILE"); !path.empty()) {
    const std::string bytes = file_bytes(path);
    const int times = std::atoi(env_or("FAKE_STDOUT_REPEAT", "1").c_str());
    for (int i = 0; i < times; ++i) write_all(1, bytes);
  }
  if (const std::string path = env_or("FAKE_STDERR_FILE"); !path.empty()) write_all(2, file_bytes(path));
  if (const std::string sig = env_or("FAKE_CLI_SIGNAL"); !sig.empty()) {
    ::signal(std::atoi(sig.c_str()), SIG_DFL);
    ::raise(std::atoi(sig.c_str()));
  }
  return std::atoi(env_or("FAKE_CLI_EXIT", "0").c_str());
}

// The first events of an answer as they would come from work in progress.
std::string first_job_events() {
  std::string lines;
  if (const std::string file = env_or("FAKE_EVENTS_FILE"); !file.empty()) {
    lines = file_bytes(file);
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    const auto last = lines.rfind('\n');
    lines = last == std::string::npos ? "" : lines.substr(0, last + 1);
  } else {
    lines = R"({"type":"stage","stage":"transcribing"})" "\n"
            R"({"type":"progress","progress":40})" "\n"
            R"({"type":"segment","start":0,"end":1.5,"text":" before the end"})" "\n";
  }
  return lines;
}

// Sends the first events of an answer, then ends the process with the answer unfinished.
void die_in_job(httplib::Response& res, int code) {
  const std::string lines = first_job_events();
  res.set_chunked_content_provider("application/x-ndjson", [lines, code](std::size_t, httplib::DataSink& sink) {
    sink.write(lines.data(), lines.size());
    // Time for the client to read what was sent before the connection goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fprintf(stderr, "fake server dying during a job\n");
    std::fflush(stderr);
    ::_exit(code);
    return false;
  });
}

// Sends the first events of an answer, then nothing more: only a kill ends it.
void stall_in_job(httplib::Response& res) {
  const std::string lines = first_job_events();
  res.set_chunked_content_provider("application/x-ndjson", [lines](std::size_t, httplib::DataSink& sink) {
    sink.write(lines.data(), lines.size());
    while (true) ::pause();
    return false;
  });
}

int serve() {
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  record({{"event", "spawn"}, {"pid", ::getpid()}, {"cwd", cwd}, {"env", environment()},
          {"fds", open_fds()}});

  if (env_or("FAKE_HANG") == "1") {
    while (true) ::pause();
  }
  if (const std::string code = env_or("FAKE_EXIT"); !code.empty()) {
    std::fprintf(stderr, "fatal: cannot start\n");
    std::fflush(stderr);
    return std::atoi(code.c_str());
  }
  if (env_or("FAKE_LONG_LINE") == "1") {
    const std::string chunk(70'000, 'x');
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    std::fflush(stdout);
    while (true) ::pause();
  }
  if (env_or("FAKE_FLOOD") == "1") {
    std::fputs("bad byte \xff here\n", stderr);
    const std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  std::fprintf(stderr, "fake server starting\n");
  std::fflush(stderr);

  static std::atomic<bool> gpu_loaded{false};
  httplib::Server svr;
  svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  svr.Post("/v1/models/load", [](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    record({{"event", "load"}, {"pid", ::getpid()}, {"body", body}});
    if (const std::string ms = env_or("FAKE_LOAD_DELAY_MS"); !ms.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms.c_str())));
    }
    const std::string variant = env_or("SERVER_CPU_VARIANT", "auto");
    if (listed(env_or("FAKE_SIGILL"), variant)) {
      std::fprintf(stderr, "illegal instruction in the %s build\n", variant.c_str());
      std::fflush(stderr);
      ::signal(SIGILL, SIG_DFL);
      ::raise(SIGILL);
    }
    if (const std::string code = env_or("FAKE_DIE_ON_LOAD"); !code.empty()) {
      std::fprintf(stderr, "out of memory while loading\n");
      std::fflush(stderr);
      ::_exit(std::atoi(code.c_str()));
    }
    const bool no_gpu = body.is_object() && body.value("no_gpu", false);
    if ((env_or("FAKE_GPU_REFUSE") == "1" && !no_gpu) || env_or("FAKE_LOAD_REFUSE") == "1") {
      res.status = 500;
      res.set_content("gpu init failed", "text/plain");
      return;
    }
    gpu_loaded = !no_gpu;
    res.set_content(R"({"status":"loaded"})", "application/json");
  });
  svr.Post("/v1/models/metadata", [](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    record({{"event", "metadata"}, {"pid", ::getpid()}, {"body", body}});
    if (env_or("FAKE_METADATA_REFUSE") == "1") {
      res.status = 500;
      res.set_content("metadata refused", "text/plain");
      return;
    }
    if (const std::string answer = env_or("FAKE_METADATA"); !answer.empty()) {
      res.set_content(answer, "application/json");
      return;
    }
    res.set_content(
        R"({"format":"ggml","capabilities":{"engine":"fake","requires_vad":false,"languages":["en","de"],)"
        R"("language_detection":true,"streaming":false,"translation":true,"timestamps":true,"text_prompts":true,"extra":1}})",
        "application/json");
  });
  svr.Post("/v1/audio/transcriptions",
           [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
             json parts = json::array();
             reader(
                 [&](const httplib::MultipartFormData& f) {
                   parts.push_back({{"name", f.name}, {"filename", f.filename},
                                    {"content_type", f.content_type}, {"size", 0}, {"value", ""}});
                   return true;
                 },
                 [&](const char* data, std::size_t len) {
                   auto& last = parts.back();
                   last["size"] = last["size"].get<std::size_t>() + len;
                   if (last["filename"].get<std::string>().empty()) {
                     last["value"] = last["value"].get<std::string>() + std::string(data, len);
                   }
                   return true;
                 });
             record({{"event", "transcribe"}, {"pid", ::getpid()}, {"parts", parts}});
             if (const std::string code = env_or("FAKE_DIE_IN_JOB"); !code.empty()) {
               return die_in_job(res, std::atoi(code.c_str()));
             }
             if (env_or("FAKE_STALL_IN_JOB") == "1") return stall_in_job(res);
             if (gpu_loaded && env_or("FAKE_GPU_OOM") == "1") {
               res.set_content(
                   R"({"type":"stage","stage":"transcribing"})" "\n"
                   R"({"type":"error","code":"gpu_out_of_memory","message":"fake: the GPU ran out of memory"})" "\n",
                   "application/x-ndjson");
               return;
             }
             std::string file = env_or("FAKE_EVENTS_FILE");
             if (const std::string gpu_file = env_or("FAKE_GPU_EVENTS_FILE"); gpu_loaded && !gpu_file.empty()) {
               file = gpu_file;
             }
             if (!file.empty()) {
               std::ifstream in(file, std::ios::binary);
               std::stringstream ss;
               ss << in.rdbuf();
               res.set_content(ss.str(), "application/x-ndjson");
               if (const std::string st = env_or("FAKE_TRANSCRIBE_STATUS"); !st.empty()) {
                 res.status = std::atoi(st.c_str());
               }
               return;
             }
             const json result = {{"type", "result"}, {"text", parts.dump()}};
             res.set_content(R"({"type":"stage","stage":"received"})" "\n" + result.dump() + "\n",
                             "application/x-ndjson");
           });

  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;
  if (env_or("FAKE_JUNK") == "1") std::printf("loading backends...\n");
  std::printf("{\"status\":\"ready\",\"port\":%d}\n", port);
  std::fflush(stdout);
  svr.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "devices") return devices();
  if (mode == "serve") return serve();
  if (argc > 1) return command_line(argc, argv);
  std::fprintf(stderr, "usage: fake_transcribe_server serve|devices|ANY...\n");
  return 2;
}
