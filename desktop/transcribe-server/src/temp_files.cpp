/*
 * Creates uniquely named files for uploads and ties each file's life on disk to one owning object.
 * The path and the open descriptor travel together when that object is moved, and an empty path
 * marks an object with nothing to remove.
 */
#include "temp_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "logging.hpp"

namespace nembrosa::server {

std::filesystem::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

Result<TempFile> TempFile::create(std::string_view suffix) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = "nembrosa-upload-";
    for (int i = 0; i < 16; ++i) name += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    name += suffix;
    const auto path = temp_dir() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TempFile f;
      f.path_ = path;
      f.fd_.reset(fd);
      return f;
    }
    // Only a name that is already taken is worth another draw; any other failure, such as a
    // missing folder, ends the loop at once.
    if (errno != EEXIST) return Error::last_os_error().context(fmt::format("failed to create a temporary file in {}", temp_dir().string()));
  }
  return Error(fmt::format("failed to create a temporary file in {}: every name was taken", temp_dir().string()));
}

// A moved-from path has no guaranteed value, so it is cleared; otherwise the source's destructor
// could unlink the file the new owner holds.
TempFile::TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    this->~TempFile();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  fd_.reset();
  // ENOENT means the file is already gone, which is the wanted end state.
  if (!path_.empty() && ::unlink(path_.c_str()) != 0 && errno != ENOENT)
    NLOG_WARN("could not remove the temporary file {}: {}", path_.string(), std::strerror(errno));
  path_.clear();
}

}  // namespace nembrosa::server
