// nembrosa-transcribe-server: the command line.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ggml-backend.h>
#include <nlohmann/json.hpp>

#include "audio.hpp"
#include "backend_select.hpp"
#include "crash_marker.hpp"
#include "engine.hpp"
#include "http_api.hpp"
#include "logging.hpp"
#include "output_formats.hpp"
#include "pull.hpp"

using namespace nembrosa;
using namespace nembrosa::server;

namespace {

// Exit codes of the command line.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;      // the engine or the system failed
constexpr int kExitUsage = 2;        // bad arguments
constexpr int kExitModel = 3;        // the model could not be loaded
constexpr int kExitSomeFiles = 4;    // at least one input could not be transcribed
constexpr int kExitOutput = 5;       // the transcript could not be written out

// Repeats the exit codes and defaults set in code, so a change to either has to be made here too.
constexpr const char* kUsage = R"(nembrosa-transcribe-server: speech to text on this machine (whisper.cpp)

Usage:
  nembrosa-transcribe-server serve [--port N]
      Serve the HTTP API on 127.0.0.1 (port 0, the default, picks a free one).
      The first line on standard output is {"status":"ready","port":N}.
      API documentation: http://127.0.0.1:N/docs
  nembrosa-transcribe-server daverizezi --model M [--language L] [--translate] [--threads N]
      [--output-format txt|srt|vtt|json] [--no-fallback] FILE...
      Transcribe media files without a server. The transcript goes to standard
      output, diagnostics to standard error. --language: a whisper code or
      "auto" (default "en"); --threads: default min(4, cores); --output-format:
      default txt; --no-fallback: no re-decoding at higher temperatures.
  nembrosa-transcribe-server pull URL PATH [--size BYTES] [--sha256 HEX]
      Download a model over HTTPS to PATH (through PATH.part), checking its size,
      its GGML/GGUF magic (for .bin and .gguf) and its SHA-256 before moving it
      into place.
  nembrosa-transcribe-server devices
      List the GPU devices this build can use, as a JSON array.
  nembrosa-transcribe-server --help

Exit codes: 0 success, 1 failure, 2 bad arguments, 3 the model could not be
loaded, 4 some input files could not be transcribed (daverizezi), 5 the
transcript could not be written to standard output (daverizezi).

Environment:
  NEMBROSA_LOG                 standard-error verbosity: error, warn (default), info, debug, trace
  SERVER_CPU_VARIANT           CPU build: avx2, baseline (AVX), sse (SSE4.2); unset: the best this CPU runs
  ZELK_SERVER_UNLOAD_TIMEOUT   free the model after this idle time: "{N}m", "{N}s" or "0" (never); default 5m
  ZELK_SERVER_FFMPEG_PATH      the ffmpeg program used to decode media (default: ffmpeg on PATH)
  TMPDIR                       where uploads and the crash marker "crash.txt" are written
  SSL_CERT_FILE                trust store for pull (default: the system's)
)";

// The precision in %.*s is needed because a string_view need not end in a null byte. Returning the
// exit code lets callers report and leave in one statement.
int usage_error(std::string_view msg) {
  std::fprintf(stderr, "error: %.*s\n\nRun with --help for usage.\n", static_cast<int>(msg.size()), msg.data());
  return kExitUsage;
}

// Accepts the text only if the number uses up all of it: "80" gives 80, while "80x", " 80", "+80",
// an empty string and a value too large for T all give nullopt. For an unsigned T a minus sign
// fails as well.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Log routing comes first so that whatever the engine prints while the CPU build loads already
// passes our filter. On failure nothing is printed here; the caller logs the error and picks the
// exit code.
Result<CpuBuild> start_backend() {
  route_engine_logs();
  auto build = load_cpu_backend();
  if (build.ok()) {
    set_crash_cpu_build(build->variant.c_str());
    // Always shown: a crash on an unsupported instruction is read against it.
    log_always(fmt::format("CPU build: {} ({})", build->variant, build->path));
  }
  return build;
}

// Arguments and the unload timeout are checked before the backend loads, so a typing mistake ends
// quickly with code 2. After that the order is fixed: bind, announce the port, then run.
int cmd_serve(const std::vector<std::string_view>& args) {
  int port = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      auto p = parse_number<int>(args[++i]);
      if (!p || *p < 0 || *p > 65535) return usage_error("--port takes a number from 0 to 65535");
      port = *p;
    } else {
      return usage_error(fmt::format("unknown argument to serve: {}", args[i]));
    }
  }
  auto timeout = parse_unload_timeout(std::getenv("ZELK_SERVER_UNLOAD_TIMEOUT"));
  if (!timeout.ok()) return usage_error(timeout.error().message());
  auto build = start_backend();
  if (!build.ok()) {
    NLOG_ERROR("{}", build.error().chain_text());
    return kExitFailure;
  }
  // The engine is declared before the ApiServer that is built on it, so on return the server is
  // destroyed first.
  Engine engine(*timeout);
  ApiServer api(engine, build->variant);
  auto bound = api.bind(port);
  if (!bound.ok()) {
    NLOG_ERROR("{}", bound.error().chain_text());
    return kExitFailure;
  }
  // Written only after bind succeeded, with the port actually bound, which matters when 0 was
  // asked for. ordered_json keeps "status" ahead of "port".
  const std::string ready = nlohmann::ordered_json{{"status", "ready"}, {"port", *bound}}.dump() + "\n";
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  // Standard output is block buffered when it is a pipe; without the flush the line could sit in
  // the buffer while api.run() is serving and the reader would go on waiting.
  std::fflush(stdout);
  NLOG_INFO("listening on http://127.0.0.1:{}", *bound);
  auto st = api.run();
  if (!st.ok()) {
    NLOG_ERROR("{}", st.error().chain_text());
    return kExitFailure;
  }
  return kExitOk;
}

int cmd_devices(const std::vector<std::string_view>& args) {
  if (!args.empty()) return usage_error("devices takes no arguments");
  auto build = start_backend();
  if (!build.ok()) {
    NLOG_ERROR("{}", build.error().chain_text());
    return kExitFailure;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  int index = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    // The index counts listed devices only, not ggml's own numbering: if ggml reports CPU, GPU,
    // IGPU as 0, 1, 2, the GPU gets 0 and the IGPU 1. With no GPU the result is an empty array,
    // still valid JSON.
    list.push_back({{"index", index++}, {"name", ggml_backend_dev_name(dev)},
                    {"description", ggml_backend_dev_description(dev)},
                    {"type", type == GGML_BACKEND_DEVICE_TYPE_GPU ? "gpu" : "igpu"}});
  }
  std::printf("%s\n", list.dump().c_str());
  return kExitOk;
}

// Loads the model once and runs the files through it one after another. Bad arguments, a model
// that does not load and a failed write end the command at once; a file that cannot be decoded or
// transcribed is only counted, and the rest still run.
int cmd_daverizezi(const std::vector<std::string_view>& args) {
  std::string model;
  TranscribeOptions opts;
  OutputFormat format = OutputFormat::Txt;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Moves the loop's own index forward, so the value is not looked at again as an option. It
    // takes the next argument whatever it looks like, even one starting with a dash, and gives
    // nullopt at the end of the list.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--model") {
      auto v = value();
      if (!v) return usage_error("--model needs a path");
      model = *v;
    } else if (a == "--language") {
      auto v = value();
      if (!v) return usage_error("--language needs a value");
      opts.language = *v;
    } else if (a == "--translate") {
      opts.translate = true;
    } else if (a == "--no-fallback") {
      opts.temperature_inc = 0.0f;
    } else if (a == "--threads") {
      auto v = value();
      // A missing value and a malformed one both become nullopt here, so one message serves both.
      auto n = v ? parse_number<int>(*v) : std::nullopt;
      if (!n || *n < 1 || *n > 256) return usage_error("--threads takes a number from 1 to 256");
      opts.n_threads = *n;
    } else if (a == "--output-format") {
      auto v = value();
      auto f = v ? parse_output_format(*v) : std::nullopt;
      if (!f) return usage_error("--output-format takes txt, srt, vtt or json");
      format = *f;
    } else if (a == "--") {
      // After "--" everything is a file name, which is the way to pass one that starts with a
      // dash. This loop uses up the arguments, so the outer loop ends too.
      for (++i; i < args.size(); ++i) files.emplace_back(args[i]);
    } else if (!a.empty() && a[0] == '-') {
      // A lone "-" ends up here as well; it does not stand for standard input.
      return usage_error(fmt::format("unknown option {}", a));
    } else {
      files.emplace_back(a);
    }
  }
  if (model.empty()) return usage_error("--model is required");
  if (files.empty()) return usage_error("no input files");
  // A closed standard output would lose every transcript, and the next file
  // opened would take its place.
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    std::fprintf(stderr, "error: standard output is closed: the transcript cannot be written\n");
    return kExitOutput;
  }

  auto build = start_backend();
  if (!build.ok()) {
    NLOG_ERROR("{}", build.error().chain_text());
    return kExitFailure;
  }
  Engine engine(std::chrono::milliseconds(0));
  bool invalid = false;
  if (auto st = engine.load(model, invalid); !st.ok()) {
    std::fprintf(stderr, "error: %s\n", st.error().chain_text().c_str());
    return kExitModel;
  }
  JobFailure failure;
  // The lease is held until the function returns, so the same model serves every file. Being
  // declared after the engine, it is released before the engine is destroyed.
  auto lease = engine.acquire(failure);
  if (!lease) {
    std::fprintf(stderr, "error: %s\n", failure.error.chain_text().c_str());
    return kExitModel;
  }
  // Has to wait for the model, since the options are checked against it; the exit code is still
  // that for bad arguments.
  if (auto st = check_options(lease->model(), opts); !st.ok()) return usage_error(st.error().chain_text());

  int failed = 0;
  // Const and false for the whole run, so decode_audio never sees it set.
  const std::atomic<bool> never{false};
  // With three files of which the second does not decode, the first and third transcripts are
  // printed, failed ends at 1 and the exit code is 4.
  for (const auto& file : files) {
    DecodeFailure why;
    auto pcm = decode_audio(file, never, why);
    if (!pcm.ok()) {
      std::fprintf(stderr, "error: %s: %s\n", file.c_str(), pcm.error().chain_text().c_str());
      ++failed;
      continue;
    }
    std::vector<Segment> segments;
    JobEvents events;
    // Captures this pass's segments by reference, so the callback must not be kept beyond the
    // pass; each file starts with an empty list.
    events.segment = [&](Segment s) { segments.push_back(std::move(s)); };
    events.progress = [&](int p) { NLOG_DEBUG("{}: {}%", file, p); };
    JobError kind = JobError::None;
    auto text = transcribe(lease->model(), *pcm, opts, events, kind);
    if (!text.ok()) {
      std::fprintf(stderr, "error: %s: %s\n", file.c_str(), text.error().chain_text().c_str());
      ++failed;
      continue;
    }
    std::string out = format_transcript(format, file, segments, *text);
    // The heading depends on how many files were named, not on how many succeed: of two files with
    // one failing, the other still gets its heading. JSON goes without, as the extra line would
    // make it unparsable.
    if (files.size() > 1 && format != OutputFormat::Json) out = fmt::format("==> {} <==\n{}", file, out);
    // A transcript that cannot be written out is lost: that is no success.
    errno = 0;
    // Both checks are needed: fwrite may only fill the stdio buffer, and an error such as a full
    // disk then shows up in fflush. As main ignores SIGPIPE, a reader that has gone away also
    // arrives here as an error instead of killing the process.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
      // Saved before fprintf, which may change errno itself. Zero means no cause was given, hence
      // the generic text.
      const int err = errno;
      std::fprintf(stderr, "error: %s: failed to write the transcript to standard output: %s\n", file.c_str(),
                   err != 0 ? std::strerror(err) : "write error");
      // Stops without trying the remaining files, and takes precedence over failures already
      // counted.
      return kExitOutput;
    }
  }
  if (failed == 0) return kExitOk;
  // Also the result when every file failed.
  return kExitSomeFiles;
}

// Options and positional arguments may come in any order; only the order of URL and path between
// themselves counts. No backend is started, so a download does not depend on a CPU build loading.
int cmd_pull(const std::vector<std::string_view>& args) {
  PullOptions o;
  std::vector<std::string_view> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--size" && i + 1 < args.size()) {
      auto n = parse_number<std::uint64_t>(args[++i]);
      if (!n) return usage_error("--size takes a number of bytes");
      o.size = *n;
    } else if (args[i] == "--sha256" && i + 1 < args.size()) {
      o.sha256 = args[++i];
      // SHA-256 is 256 bits, at four bits per hexadecimal digit 64 characters.
      if (o.sha256.size() != 64) return usage_error("--sha256 takes 64 hexadecimal digits");
    } else if (!args[i].empty() && args[i][0] == '-') {
      return usage_error(fmt::format("unknown option {}", args[i]));
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return usage_error("pull takes a URL and a target path");
  o.url = positional[0];
  o.target = positional[1];
  if (auto st = pull_model(o); !st.ok()) {
    std::fprintf(stderr, "error: %s\n", st.error().chain_text().c_str());
    return kExitFailure;
  }
  // Goes to standard error, which leaves standard output empty for this command.
  std::fprintf(stderr, "saved %s\n", o.target.c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives every thread that allocates an arena of its own and keeps
  // what is freed in it; with jobs on ever new threads the server would grow
  // by megabytes per job. A few arenas are plenty: the hot loops do not allocate.
  ::mallopt(M_ARENA_MAX, 2);
  // ggml would otherwise attach gdb to print a backtrace on an assertion,
  // which can hang a crashing process; the desktop program sets it too.
  ::setenv("GGML_NO_BACKTRACE", "1", 0);
  // Comes before any command runs, so the level is settled before the backend loads and other
  // threads start to log.
  init_logging();
  install_crash_marker();
  // A client that goes away must not kill the server with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  // Without a command the help goes to standard error with code 2; when asked for, it goes to
  // standard output with code 0.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string_view cmd = argv[1];
  // With argc at 2 both ends are equal and the list is empty. The views point into argv, which
  // lives as long as the program.
  std::vector<std::string_view> args(argv + 2, argv + argc);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (cmd == "serve") return cmd_serve(args);
  if (cmd == "devices") return cmd_devices(args);
  if (cmd == "daverizezi") return cmd_daverizezi(args);
  if (cmd == "pull") return cmd_pull(args);
  return usage_error(fmt::format("unknown command {}", cmd));
}
