#include "update_fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace nembrosa::shell {

namespace {

// Long enough for a slow line, short enough that a dead host is noticed.
constexpr long kConnectTimeoutSeconds = 15;
// Slower than this for that long: the transfer is wedged, not slow.
constexpr long kStallBytesPerSecond = 256;
constexpr long kStallSeconds = 30;
// A manifest is small: all of it comes within this, or the address is not answering.
constexpr long kTextTimeoutSeconds = 60;

struct CurlCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  std::function<bool(const char*, std::size_t)> take;
  const FetchProgress* progress = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
  std::string failure;
};

void announce(Sink& s) {
  if (s.started) return;
  s.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(s.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (s.progress && s.progress->started)
    s.progress->started(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
}

size_t on_data(char* data, size_t, size_t n, void* user) {
  auto& s = *static_cast<Sink*>(user);
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return n;  // an error page: read, then reported by status
  announce(s);
  s.received += n;
  if (s.received > s.max_bytes) {
    s.failure = fmt::format("the reply is larger than {} bytes", s.max_bytes);
    return 0;
  }
  if (!s.take(data, n)) return 0;
  if (s.progress && s.progress->chunk) s.progress->chunk(n);
  return n;
}

Status perform(const std::string& url, Sink& sink, const FetchOptions& options, long total_timeout_seconds) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!url.starts_with("https://"))
    return Error(fmt::format("refusing {}: updates come over HTTPS only", url));
  std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
  if (!curl) return Error("the HTTP client could not start");
  CURL* c = curl.get();
  sink.curl = c;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_bundle) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_bundle->c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  if (total_timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, total_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "nembrosa-daverizezi-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  if (!sink.failure.empty()) return Error(fmt::format("{}: {}", url, sink.failure));
  if (rc != CURLE_OK)
    return Error(fmt::format("{}: {}", url, error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return Error(fmt::format("{}: the server answered HTTP {}", url, status));
  announce(sink);
  return {};
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, std::size_t max_bytes, const FetchOptions& options) {
  std::string body;
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.take = [&](const char* p, std::size_t n) {
    body.append(p, n);
    return true;
  };
  NEMBROSA_TRY(perform(url, sink, options, kTextTimeoutSeconds));
  return body;
}

Status fetch_to_file(const std::string& url, const std::filesystem::path& target, std::uint64_t max_bytes,
                     const FetchOptions& options, const FetchProgress& progress) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("cannot create {}: {}", target.string(), std::strerror(errno)));
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.progress = &progress;
  sink.take = [&](const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        sink.failure = fmt::format("cannot write {}: {}", target.string(), std::strerror(errno));
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  // A package may take long on a slow line; the stall limit ends a dead one.
  Status s = perform(url, sink, options, 0);
  if (s.ok() && ::fsync(fd) != 0) s = Error(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
  ::close(fd);
  if (!s.ok()) ::unlink(target.c_str());
  return s;
}

}  // namespace nembrosa::shell
