/*
 * Streams an HTTPS download to disk while hashing it, and replaces the target only after the
 * checks pass. libcurl hands on_header and on_data the same Sink, which carries the byte count,
 * the running hash and any local error back to pull_model. The order after the transfer matters:
 * flush, compare sizes, check the magic, compare the hash, rename, flush the folder. A failure
 * between creating the part file and the rename removes that file through PartGuard.
 */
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
#include "utf8.hpp"

namespace nembrosa::server {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Sink {
  int fd;
  std::string part;
  crypto_hash_sha256_state hash;
  std::optional<std::uint64_t> limit;  // the expected size
  std::uint64_t written = 0;
  std::optional<Error> error;
  std::string announced;  // the latest answer's Content-Length, as sent
};

// Keeps the length each answer announces, for the message when it is too big.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::string_view line(data, size * n);
  constexpr std::string_view kName = "content-length:";
  // Every answer in a redirect chain starts with a status line, so a redirect's length is not
  // mistaken for the model's.
  if (line.rfind("HTTP/", 0) == 0) s->announced.clear();
  // Header names may come in any case. "Content-Length: 1234" with its line ending is kept as
  // "1234".
  if (line.size() > kName.size() && lower(std::string(line.substr(0, kName.size()))) == kName) {
    std::string_view v = line.substr(kName.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    s->announced = std::string(v.substr(0, 32));
  }
  return size * n;
}

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  // written never passes the limit, so the subtraction cannot wrap. With a limit of 1000 and 900
  // written, a chunk of 100 is taken and one of 101 is refused.
  if (s->limit && len > *s->limit - s->written) {
    // Stopped here: not a byte past the expected size is taken.
    s->error = Error(fmt::format("Incomplete download: expected {} bytes, received {}", *s->limit, s->written + len));
    return 0;  // stops the transfer
  }
  size_t off = 0;
  while (off < len) {
    // write() may take fewer bytes than offered, so the loop goes on from where it stopped.
    const ssize_t w = ::write(s->fd, data + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->error = Error::last_os_error().context(fmt::format("Error while writing to file {}", s->part));
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  // Reached only when the whole chunk is on file, so the hash and the count cover the same bytes.
  crypto_hash_sha256_update(&s->hash, reinterpret_cast<unsigned char*>(data), len);
  s->written += len;
  return len;
}

}  // namespace

Status pull_model(const PullOptions& o) {
  if (o.url.rfind("https://", 0) != 0) return Error(fmt::format("only https:// links can be pulled, not {}", o.url));
  const std::string part = o.target + ".part";
  struct stat st {};
  // lstat looks at the link itself. The final rename would replace a link, not the file it points
  // to.
  if (::lstat(o.target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Error(fmt::format("{} is a symlink", o.target));
  if (::lstat(part.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", part));
    ::unlink(part.c_str());  // no resuming: every fetch starts from byte zero
  }
  // O_EXCL makes the open fail if the name has come back since the unlink, so the descriptor
  // belongs to a new file.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return Error::last_os_error().context(fmt::format("Failed to create file {}", part));
  struct PartGuard {
    const std::string& path;
    bool keep = false;
    ~PartGuard() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{part};

  // Filled by position, so this must follow the field order of Sink.
  Sink sink{fd.get(), part, {}, o.size, 0, std::nullopt, {}};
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
  // Turns HTTP statuses of 400 and above into an error instead of saving the error page as the
  // model.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer slower than 1 KiB/s for a minute is wedged, not slow.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // A declared length past the expected size is refused before the body.
  if (o.size) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*o.size));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // OpenSSL's own convention for another trust store (a private mirror, tests).
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc == CURLE_FILESIZE_EXCEEDED)
    return Error(fmt::format("Incomplete download: expected {} bytes, the server announces {}", *o.size,
                             sanitize_utf8(sink.announced)));
  // Comes before the general check: when on_data returns 0, libcurl reports just a write error,
  // while the real reason is here.
  if (sink.error) return std::move(*sink.error);
  if (rc != CURLE_OK)
    return Error(fmt::format("download of {} failed: {}", o.url, *errbuf ? errbuf : curl_easy_strerror(rc)));
  // Flushed before the rename, or a crash could leave the target name on a file whose data never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return Error::last_os_error().context(fmt::format("Failed to flush file {} to disk", part));
  fd.reset();

  if (sink.written == 0) return Error(fmt::format("The download of {} is empty", o.target));
  if (o.size && *o.size != sink.written)
    return Error(fmt::format("Incomplete download: expected {} bytes, the file holds {}", *o.size, sink.written));
  // The extension is taken from the target, since the part file's own is ".part".
  const std::string ext = lower(std::filesystem::path(o.target).extension().string());
  if (ext == ".bin" || ext == ".gguf") NEMBROSA_TRY(check_model_file(part));
  if (!o.sha256.empty()) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sink.hash, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    // sodium_bin2hex writes lowercase digits, so the expected hash is lowered to match.
    if (lower(o.sha256) != hex) return Error(fmt::format("Corrupt download: expected sha256 {}, got {}", o.sha256, hex));
  }
  if (::rename(part.c_str(), o.target.c_str()) != 0)
    return Error::last_os_error().context(fmt::format("Failed to move download to {}", o.target));
  // From here on, a failed flush returns an error with the target already in place.
  guard.keep = true;
  // The rename lives in the folder: flushed too, or a crash can undo it.
  std::filesystem::path folder = std::filesystem::path(o.target).parent_path();
  // A bare name such as "model.bin" has an empty parent, meaning the current folder.
  if (folder.empty()) folder = ".";
  auto dir = open_directory(folder);
  if (!dir.ok()) return std::move(dir).error().context(fmt::format("Failed to flush the folder of {}", o.target));
  if (::fsync(dir->get()) != 0)
    return Error::last_os_error().context(fmt::format("Failed to flush the folder of {}", o.target));
  return {};
}

}  // namespace nembrosa::server
