/*
 * Finds the newest yt-dlp release, installs its executable and runs it to download audio. Small
 * answers go through fetch_small, which puts one deadline over sending and reading; the executable
 * goes through download_to_file with the digest found in the release's checksum list.
 * download_audio checks the link and the target, starts the child and reads its standard output on
 * the calling thread while a second thread collects standard error. A cancel event reaches the run
 * through RunCancel, whose mutex guards the child pointer.
 */
#include "cmd/ytdlp.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "cmd/download.hpp"
#include "common/signal_stack.hpp"
#include "core/command_error.hpp"
#include "core/logging.hpp"
#include "core/staging.hpp"
#include "media/paths.hpp"
#include "server/child_process.hpp"
#include "server/text_util.hpp"

namespace nembrosa {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two small answers (release JSON, checksum list) are read whole; nothing
// of the kind comes near these.
constexpr std::size_t kReleaseJsonLimit = 4 * 1024 * 1024;
constexpr std::size_t kSumsLimit = 1024 * 1024;
// They must also arrive within this; the executable's own download has no
// deadline: it ends when it stalls or on "abort_download".
constexpr auto kSmallFetchDeadline = 60s;
// yt-dlp's output lines are short; a longer one is skipped, not kept.
constexpr std::size_t kOutputLineLimit = 64 * 1024;
// What of standard error is kept for the failure message (its end).
constexpr std::size_t kStderrKeep = 64 * 1024;
// How often a silent run looks at its cancel flag.
constexpr int kPollMs = 200;
// After yt-dlp ended, how long whatever it started may hold its standard error.
constexpr auto kStderrGrace = 2s;

// True for empty text as well, so callers check the length themselves.
bool is_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Ends a stop source's requests after a deadline, unless finished first.
class Deadline {
 public:
  // The thread is started in the constructor body, when every member exists, because it uses the
  // mutex, the condition and the source at once.
  explicit Deadline(std::chrono::seconds after) {
    thread_ = start_thread([this, after] {
      std::unique_lock lock(mutex_);
      // wait_for gives false only when the time ran out with done_ still unset, so finishing first
      // never triggers the stop. The predicate also covers spurious wake-ups and a destructor that
      // ran before the wait began.
      if (!wake_.wait_for(lock, after, [this] { return done_; })) {
        source_.request_stop();
      }
    });
  }
  // Wakes the thread and joins it, so destruction does not sit out the rest of the minute and the
  // thread cannot outlive the members it uses.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

Error timed_out(const std::string& url) {
  return Error(fmt::format("no complete answer from {} within {} s", url,
                           std::chrono::duration_cast<std::chrono::seconds>(kSmallFetchDeadline).count()));
}

// The body of an answer whose head has been read, at most `limit` bytes.
Result<std::string> read_body(net::HttpsResponse& response, const std::string& url, std::size_t limit) {
  std::string body;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk.ok()) return std::move(chunk).error().context(fmt::format("error decoding response body for url ({})", url));
    // The read runs under the deadline's stop token, so a cancelled chunk means that the time ran
    // out.
    if (chunk->kind == net::BodyChunk::Kind::Cancelled) return timed_out(url);
    if (chunk->kind == net::BodyChunk::Kind::End) return body;
    // Tested before appending, so body never grows past limit; exactly limit bytes still pass.
    if (body.size() + chunk->bytes.size() > limit) {
      return Error(fmt::format("the answer from {} is longer than {} bytes", url, limit));
    }
    body += chunk->bytes;
  }
}

struct Fetched {
  long status = 0;
  std::optional<Error> status_error;
  std::string body;
};

// One GET of a small answer with the deadline; an answer of 400 and above
// comes back with its status error and no body.
Result<Fetched> fetch_small(const net::DownloadTrust& trust, const std::string& url, std::vector<std::string> headers,
                            std::size_t limit) {
  auto client = NEMBROSA_TRY(net::build_download_client(trust));
  net::HttpsRequest request;
  request.url = url;
  request.headers = std::move(headers);
  // Lives until the function returns, so the 60 seconds cover send and read_body together, not
  // each of them.
  Deadline deadline(std::chrono::duration_cast<std::chrono::seconds>(kSmallFetchDeadline));
  auto sent = NEMBROSA_TRY(client.send(request, deadline.token()));
  if (!sent) return timed_out(url);
  Fetched fetched;
  fetched.status = sent->status();
  if (auto e = net::error_for_status(*sent, url)) {
    fetched.status_error = std::move(*e);
    return fetched;
  }
  fetched.body = NEMBROSA_TRY(read_body(*sent, url, limit));
  return fetched;
}

std::string release_folder(const YtdlpHosts& hosts, const std::string& version) {
  return fmt::format("https://{}/yt-dlp/yt-dlp/releases/download/{}", hosts.download, version);
}

// A float as the shortest text that reads back as it, so 0.1f arrives as 0.1.
nlohmann::json float_json(float value) {
  // from_chars accepts "nan" and "inf", so such a value can get this far. Their text is not JSON
  // and would make parse throw, hence null.
  if (!std::isfinite(value)) return nullptr;
  return nlohmann::json::parse(fmt::format("{}", value));
}

// The cancel flag of one run and the child the listener kills.
struct RunCancel {
  // Held by the listener while it kills and by the run while it sets or clears child, so a kill
  // cannot meet a pointer that is being dropped.
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  server::ChildProcess* child = nullptr;  // only while the run reads its output
};

// Standard error, read on its own thread so a chatty yt-dlp never blocks on it.
struct StderrBuffer {
  std::mutex mutex;
  std::condition_variable ended;
  std::string text;
  bool done = false;
  // Tells the reader to stop although the pipe is still open, as when a process started by yt-dlp
  // keeps its end. Atomic because the reader tests it without the mutex.
  std::atomic<bool> abandon{false};
};

// Reads until the pipe closes, an error occurs or abandon is set. The poll timeout bounds how long
// a set abandon goes unnoticed while nothing arrives.
void collect_stderr(int fd, StderrBuffer& buffer) {
  char chunk[8192];
  while (!buffer.abandon.load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(buffer.mutex);
    buffer.text.append(chunk, static_cast<std::size_t>(got));
    // Cut only past 128 KiB and then back to the last 64 KiB, so a full buffer is not shifted
    // again at every read.
    if (buffer.text.size() > 2 * kStderrKeep) buffer.text.erase(0, buffer.text.size() - kStderrKeep);
  }
  std::lock_guard lock(buffer.mutex);
  buffer.done = true;
  buffer.ended.notify_all();
}

// Standard error's lines (line feed and a carriage return before it
// removed), joined with line feeds.
std::string joined_lines(std::string text) {
  if (text.size() > kStderrKeep) text.erase(0, text.size() - kStderrKeep);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string::npos;
    if (last) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The test of start keeps a blank first line, when out is still empty. "a\r\nb\n" becomes
    // "a\nb": there is no line feed at the end.
    if (!out.empty() || start != 0) out += '\n';
    out += line;
    start = nl + 1;
  }
  // The cut above works on bytes and can split a character, so the text is made valid UTF-8 last.
  return server::lossy_utf8(out);
}

Result<fs::path> data_folder(const AppPaths& paths) {
  auto dir = paths.app_data_dir();
  if (!dir.ok()) return std::move(dir).error().context("Can't get data directory");
  return *dir;
}

}  // namespace

YtdlpHosts build_ytdlp_hosts() { return YtdlpHosts{NEMBROSA_YTDLP_API_HOST, NEMBROSA_YTDLP_DOWNLOAD_HOST}; }

// Checks the shape and not the calendar: "2025.01.15" and "2025.01.15.123456" pass, "2025.1.15"
// fails because its second part has one digit. What passes holds only digits and dots, so
// install_ytdlp can place it in a link as it is.
bool is_valid_ytdlp_version(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) return false;
  const std::size_t lengths[] = {4, 2, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    if (parts[i].size() != lengths[i] || !is_ascii_digits(parts[i])) return false;
  }
  return parts.size() == 3 || (!parts[3].empty() && parts[3].size() <= 10 && is_ascii_digits(parts[3]));
}

// Reads the list to its end instead of stopping at the first match: repeated lines with the same
// digest are accepted, differing ones are an error. The digest is returned in lower case.
Result<std::string> find_ytdlp_checksum(std::string_view sums) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= sums.size()) {
    std::size_t nl = sums.find('\n', start);
    if (nl == std::string_view::npos) nl = sums.size();
    std::string_view line = sums.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split_whitespace(line);
    if (fields.size() != 2) continue;
    // sha256sum puts '*' before the name of a file read in binary mode; it is not part of the
    // name.
    std::string_view name = fields[1];
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name != kYtdlpExecutable) continue;
    const std::string_view digest = fields[0];
    bool hex = digest.size() == 64;
    for (char c : digest) {
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    // A broken line for this very file ends the search with its own error, rather than being
    // passed over as if the entry were absent.
    if (!hex) return Error(fmt::format("Malformed checksum for {} in SHA2-256SUMS", kYtdlpExecutable));
    std::string lower(digest);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    if (found && *found != lower) {
      return Error(fmt::format("Conflicting checksums for {} in SHA2-256SUMS", kYtdlpExecutable));
    }
    found = std::move(lower);
  }
  if (!found) return Error(fmt::format("No checksum for {} in SHA2-256SUMS", kYtdlpExecutable));
  return *found;
}

// Turns one output line into a number: {"progress_str": " 45.3%"} is trimmed to "45.3%", loses the
// sign and gives 45.3. Anything that is not such a line gives nullopt, so the caller can pass
// every line here.
std::optional<float> ytdlp_progress_percent(std::string_view raw) {
  std::string line;
  for (char c : raw) {
    if (c != '\r') line += c;
  }
  const std::string_view text = trim(line);
  if (!text.starts_with("{\"progress")) return std::nullopt;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  std::string percent;
  if (json.is_object()) {
    const auto it = json.find("progress_str");
    if (it != json.end() && it->is_string()) percent = it->get<std::string>();
  }
  std::string digits;
  for (char c : trim(percent)) {
    if (c != '%') digits += c;
  }
  float value = 0;
  const char* end = digits.data() + digits.size();
  // from_chars ignores the locale but may stop early, so ptr must have reached the end: "N/A" and
  // "45.3x" both give nullopt.
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::vector<std::string> ytdlp_arguments(const std::string& ffmpeg, const std::string& output,
                                         const std::string& url) {
  // yt-dlp reads "-o" as an output template: "%(title)s" in a checked path
  // would name the file after the remote page. "%%" is a literal "%".
  std::string literal;
  // "/s/100%.m4a" is passed on as "/s/100%%.m4a".
  for (char c : output) {
    literal += c;
    if (c == '%') literal += '%';
  }
  // "--ignore-config" keeps the user's own yt-dlp configuration from changing the run. "--" must
  // stay right before the link, so that what follows is never read as an option.
  return {"--progress-template", std::string(kYtdlpProgressTemplate),
          "--no-playlist",       "--no-update",
          "--ignore-config",     "-x",
          "--audio-format",      "m4a",
          "--ffmpeg-location",   ffmpeg,
          "-o",                  literal,
          "--",                  url};
}

Result<std::string> latest_ytdlp_version(const YtdlpHosts& hosts, const net::DownloadTrust& trust) {
  const std::string url = fmt::format("https://{}/repos/yt-dlp/yt-dlp/releases/latest", hosts.api);
  auto fetched = NEMBROSA_TRY(
      fetch_small(trust, url, {fmt::format("User-Agent: {}", kYtdlpUserAgent)}, kReleaseJsonLimit));
  if (fetched.status_error) return std::move(*fetched.status_error);
  const auto json = nlohmann::json::parse(fetched.body, nullptr, false);
  if (json.is_discarded()) {
    return Error("the answer is not JSON").context(fmt::format("error decoding response body for url ({})", url));
  }
  if (json.is_object()) {
    const auto it = json.find("tag_name");
    if (it != json.end() && it->is_string()) return it->get<std::string>();
  }
  return Error("missing tag_name in latest release response");
}

// The version is checked first because it becomes part of both links. The checksum list comes
// before the executable, so the executable is not requested unless there is a digest to compare it
// with.
Status install_ytdlp(const DownloadEnv& env, const YtdlpHosts& hosts, const std::string& version,
                     const AppPaths& paths) {
  if (!is_valid_ytdlp_version(version)) return Error(fmt::format("Invalid yt-dlp version: {}", version));
  const std::string folder = release_folder(hosts, version);
  const std::string sums_url = folder + "/SHA2-256SUMS";
  auto fetched = NEMBROSA_TRY(fetch_small(env.trust, sums_url, {}, kSumsLimit));
  if (fetched.status_error) return std::move(*fetched.status_error).context("Failed to download SHA2-256SUMS for yt-dlp");
  const std::string checksum = NEMBROSA_TRY(find_ytdlp_checksum(fetched.body));

  const fs::path data = NEMBROSA_TRY(data_folder(paths));
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return Error::from_errno(ec.value()).context("Failed to create the data directory");

  const std::string url = fmt::format("{}/{}", folder, kYtdlpExecutable);
  const bool cancelled = NEMBROSA_TRY(download_to_file(env, url, data / kYtdlpExecutable,
                                                       DownloadIntegrity{std::nullopt, checksum}, false));
  // A cancelled install is reported as an error, whereas download_audio counts its own cancel as
  // success.
  if (cancelled) return Error("Download cancelled");
  return {};
}

// Accepts only a file directly in staging and returns its path under the resolved folder. If
// "/tmp/s" links to "/data/s" and is the staging folder, "/tmp/s/a.m4a" gives "/data/s/a.m4a" and
// "/tmp/s/sub/a.m4a" is refused.
Result<YtdlpTarget> check_ytdlp_target(const std::string& url, const std::string& out_path,
                                       const fs::path& staging) {
  auto parsed = net::parse_url(url);
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return Error(fmt::format("Not a valid http or https link: {}", url));
  }
  const Error outside(fmt::format("Download path {} is not inside the staging folder", out_path));
  const fs::path path(out_path);
  if (out_path.empty() || out_path.front() != '/') return outside;
  for (const auto& part : path) {
    if (part == "..") return outside;
  }
  // "/staging/." and "/staging/" name the folder, not a file in it.
  const fs::path name = path.filename();
  if (name.empty() || name == ".") return Error("Download path has no file name");
  const fs::path parent = path.parent_path();
  if (parent.empty()) return Error("Download path has no parent folder");

  std::error_code ec;
  // canonical needs an existing path, so the parent is resolved and the name added afterwards: the
  // file need not be there yet.
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return Error::from_errno(ec.value()).context(fmt::format("Failed to resolve {}", parent.string()));
  const fs::path canonical_staging = fs::canonical(staging, ec);
  if (ec) return Error::from_errno(ec.value()).context("Failed to resolve the staging folder");
  if (canonical_parent != canonical_staging) return outside;
  return YtdlpTarget{parsed->normalized, server::lossy_utf8((canonical_parent / name).native())};
}

// Succeeds when yt-dlp exits with 0 and also when the run is cancelled. The order matters: the
// checks come before anything is started, the listener before the child, and the reader of
// standard error before the output loop, since a full error pipe would stall yt-dlp.
Status download_audio(const YtdlpRunEnv& env, const std::string& url, const std::string& out_path,
                      const fs::path& staging, const AppPaths& paths) {
  log::debug(kYtdlpTarget, "download audio {}", url);
  const YtdlpTarget target = NEMBROSA_TRY(check_ytdlp_target(url, out_path, staging));
  const fs::path exe = NEMBROSA_TRY(data_folder(paths)) / kYtdlpExecutable;
  log::debug(kYtdlpTarget, "path is {}", exe.string());
  const std::string ffmpeg = env.ffmpeg_path();

  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return Error::last_os_error();
  if (::chmod(exe.c_str(), 0755) != 0) return Error::last_os_error();

  // The listener sets the flag and kills the child at once: yt-dlp can be
  // silent for minutes, and the flag is only looked at between reads.
  auto cancel = std::make_shared<RunCancel>();
  // The callback holds its own share of cancel, so one still under way when the run returns
  // touches valid memory and finds no child.
  const std::uint64_t listener = env.listen_cancel([cancel] {
    std::lock_guard lock(cancel->mutex);
    cancel->cancelled = true;
    if (cancel->child != nullptr) cancel->child->kill();
  });
  struct Unlisten {
    const YtdlpRunEnv& env;
    std::uint64_t id;
    ~Unlisten() { env.unlisten(id); }
  } unlisten{env, listener};

  server::SpawnRequest request;
  request.exe = exe;
  request.args = ytdlp_arguments(ffmpeg, target.output, target.url);
  request.env = server::current_environment();
  auto spawned = NEMBROSA_TRY(server::spawn_child(request));
  server::ChildProcess& child = *spawned.child;

  auto errors = std::make_shared<StderrBuffer>();
  std::thread stderr_thread = start_thread(
      [errors, fd = std::make_shared<UniqueFd>(std::move(spawned.stderr_fd))] { collect_stderr(fd->get(), *errors); });
  // Whatever happens below, the reader ends within the grace and is joined.
  struct JoinStderr {
    StderrBuffer& buffer;
    std::thread& thread;
    // Waits up to 2 seconds for the reader to see the pipe close, then sets abandon, which it
    // notices after at most one silent poll. A second call returns at once because the thread is
    // no longer joinable, so the destructor may follow an explicit call.
    void finish() {
      if (!thread.joinable()) return;
      {
        std::unique_lock lock(buffer.mutex);
        buffer.ended.wait_for(lock, kStderrGrace, [this] { return buffer.done; });
      }
      buffer.abandon = true;
      thread.join();
    }
    ~JoinStderr() { finish(); }
  } join_stderr{*errors, stderr_thread};

  {
    // A cancel that came earlier found no child to kill. Publishing the pointer and testing the
    // flag under one lock means that either the listener sees the child or this block sees the
    // flag.
    std::lock_guard lock(cancel->mutex);
    cancel->child = &child;
    if (cancel->cancelled) child.kill();
  }

  // Standard output, line by line, the cancel flag looked at between lines
  // and while nothing arrives.
  std::optional<Error> read_error;
  {
    const int fd = spawned.stdout_fd.get();
    std::string pending;
    bool skipping = false;  // inside a line too long to keep
    char chunk[8192];
    const auto handle_line = [&](std::string_view line) {
      if (auto percent = ytdlp_progress_percent(line)) env.progress(*percent);
    };
    while (!cancel->cancelled.load()) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kPollMs);
      if (ready < 0 && errno != EINTR) {
        read_error = Error::last_os_error();
        break;
      }
      if (ready <= 0) continue;
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        read_error = Error::last_os_error();
        break;
      }
      if (got == 0) {
        // At the end of the output a last line without a line feed is still handled.
        if (!skipping && !pending.empty()) handle_line(pending);
        break;
      }
      std::string_view data(chunk, static_cast<std::size_t>(got));
      while (!data.empty() && !cancel->cancelled.load()) {
        const std::size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          // The rest has no line feed and waits for the next read. With full reads of 8 KiB the
          // ninth brings pending to 72 KiB, above the limit of 64, so the line is dropped up to
          // its line feed.
          if (!skipping) pending.append(data);
          if (pending.size() > kOutputLineLimit) {
            pending.clear();
            skipping = true;
          }
          break;
        }
        if (!skipping) {
          pending.append(data.substr(0, nl));
          handle_line(pending);
        }
        pending.clear();
        skipping = false;
        data.remove_prefix(nl + 1);
      }
    }
  }

  {
    // From here on the listener finds no child, so it cannot kill a process that wait has already
    // collected.
    std::lock_guard lock(cancel->mutex);
    cancel->child = nullptr;
  }
  // Read once, so that the kill and the result below agree.
  const bool cancelled = cancel->cancelled.load();
  // In both cases the loop stopped early and nobody drains the pipe any more; without the kill,
  // wait could block on a child stuck writing to it.
  if (cancelled || read_error) child.kill();
  const auto status = child.wait();
  // Called after wait, so the grace counts from the child's end.
  join_stderr.finish();
  if (read_error) return std::move(*read_error);
  if (!status) return Error("failed to wait for yt-dlp");
  // The kill makes the status a failure, so cancelled is tested before the exit code. Ending by a
  // signal without a cancel goes on to the error below.
  if (cancelled || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return {};

  std::string text;
  {
    std::lock_guard lock(errors->mutex);
    text = joined_lines(errors->text);
  }
  std::fputs(fmt::format("Error: {}\n", text).c_str(), stderr);
  return Error(fmt::format("Failed to download audio: {}", text));
}

namespace cmd {

void get_latest_ytdlp_version(shell::Invoke invoke) {
  const auto settings = command_settings(invoke.handle());
  auto version = latest_ytdlp_version(settings->ytdlp_hosts, settings->trust);
  if (!version.ok()) return invoke.resolver.reject_error(version.error());
  invoke.resolver.resolve(*version);
}

void download_ytdlp(shell::Invoke invoke, DownloadYtdlpArgs args) {
  const shell::App app = invoke.handle();
  auto installed = install_ytdlp(download_env(app), command_settings(app)->ytdlp_hosts, args.version, app.paths());
  if (!installed.ok()) return invoke.resolver.reject_error(installed.error());
  invoke.resolver.resolve(nullptr);
}

void download_audio(shell::Invoke invoke, DownloadAudioArgs args) {
  const shell::App app = invoke.handle();
  YtdlpRunEnv env;
  env.progress = [app](float percent) { app.emit("ytdlp-progress", float_json(percent)); };
  env.listen_cancel = [app](std::function<void()> on_cancel) {
    return app.listen("ytdlp-cancel", [on_cancel = std::move(on_cancel)](const nlohmann::json&) { on_cancel(); });
  };
  env.unlisten = [app](std::uint64_t id) { app.unlisten(id); };
  env.ffmpeg_path = [] { return media::ffmpeg_path_string(); };
  auto done = nembrosa::download_audio(env, args.url, args.out_path, staging_dir(), app.paths());
  if (!done.ok()) return invoke.resolver.reject_error(done.error());
  // The answer is null for a finished and for a cancelled run alike.
  invoke.resolver.resolve(nullptr);
}

}  // namespace cmd

}  // namespace nembrosa
