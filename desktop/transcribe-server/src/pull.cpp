#include "pull.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <curl/curl.h>
#include <sodium.h>

#include "common/fs_util.hpp"
#include "logging.hpp"
#include "model_file.hpp"

namespace nembrosa::server {
namespace {

struct Sink {
  int fd;
  crypto_hash_sha256_state hash;
  std::uint64_t written = 0;
  std::optional<Error> error;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  size_t off = 0;
  while (off < len) {
    const ssize_t w = ::write(s->fd, data + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->error = Error::last_os_error();
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  crypto_hash_sha256_update(&s->hash, reinterpret_cast<unsigned char*>(data), len);
  s->written += len;
  return len;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Status pull_model(const PullOptions& o) {
  if (o.url.rfind("https://", 0) != 0) return Error(fmt::format("only https:// links can be pulled, not {}", o.url));
  const std::string part = o.target + ".part";
  struct stat st {};
  if (::lstat(o.target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Error(fmt::format("{} is a symlink", o.target));
  if (::lstat(part.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", part));
    ::unlink(part.c_str());  // no resuming: every fetch starts from byte zero
  }
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return Error::last_os_error().context(fmt::format("Failed to create file {}", part));
  struct PartGuard {
    const std::string& path;
    bool keep = false;
    ~PartGuard() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{part};

  Sink sink{fd.get(), {}, 0, std::nullopt};
  crypto_hash_sha256_init(&sink.hash);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error("failed to start libcurl");
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, o.url.c_str());
  // HTTPS only, for the link and for every redirect it takes.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer slower than 1 KiB/s for a minute is wedged, not slow.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // OpenSSL's own convention for another trust store (a private mirror, tests).
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (sink.error) return std::move(*sink.error).context(fmt::format("Error while writing to file {}", part));
  if (rc != CURLE_OK)
    return Error(fmt::format("download of {} failed: {}", o.url, *errbuf ? errbuf : curl_easy_strerror(rc)));
  if (::fsync(fd.get()) != 0) return Error::last_os_error().context(fmt::format("Failed to flush file {} to disk", part));
  fd.reset();

  if (sink.written == 0) return Error(fmt::format("The download of {} is empty", o.target));
  if (o.size && *o.size != sink.written)
    return Error(fmt::format("Incomplete download: expected {} bytes, the file holds {}", *o.size, sink.written));
  const std::string ext = lower(std::filesystem::path(o.target).extension().string());
  if (ext == ".bin" || ext == ".gguf") NEMBROSA_TRY(check_model_file(part));
  if (!o.sha256.empty()) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sink.hash, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    if (lower(o.sha256) != hex) return Error(fmt::format("Corrupt download: expected sha256 {}, got {}", o.sha256, hex));
  }
  if (::rename(part.c_str(), o.target.c_str()) != 0)
    return Error::last_os_error().context(fmt::format("Failed to move download to {}", o.target));
  guard.keep = true;
  return {};
}

}  // namespace nembrosa::server
