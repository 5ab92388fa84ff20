#include "common/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nembrosa {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

Error os_error(int err, std::string what,
               std::source_location loc = std::source_location::current()) {
  return Error::from_errno(err, loc).context(std::move(what), loc);
}

// Deletes `name` inside `dirfd`; `shown` is its path for error reports.
//
// Written by hand because std::filesystem::remove_all and nftw(3) walk by path
// name: between their check of an entry and their descent into it, another user
// can swap a folder for a link (in /tmp, say) and have us delete what the link
// points at. Here every step is relative to a descriptor of a folder we already
// hold, and the descent opens with O_NOFOLLOW, so a swapped-in link is only ever
// unlinked.
Status remove_entry(int dirfd, const std::string& name, const std::filesystem::path& shown,
                    bool missing_is_ok) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT && missing_is_ok) return {};
    return os_error(err, fmt::format("cannot read {}", shown.string()));
  }

  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
    const int err = errno;
    if (err == ENOENT && missing_is_ok) return {};
    // Swapped for a directory since the fstatat: leave it alone.
    return os_error(err, fmt::format("cannot remove {}", shown.string()));
  }

  const int fd = ::openat(dirfd, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT && missing_is_ok) return {};
    if (err == ELOOP || err == ENOTDIR) {
      // Replaced by a link or a file after the fstatat: remove that as itself.
      if (::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
      return os_error(errno, fmt::format("cannot remove {}", shown.string()));
    }
    return os_error(err, fmt::format("cannot open folder {}", shown.string()));
  }
  const UniqueFd dir(fd);

  auto names = NEMBROSA_TRY(list_directory(dir.get()).context(
      fmt::format("cannot read folder {}", shown.string())));
  for (const auto& child : names) {
    // A child that vanished meanwhile is as good as deleted.
    NEMBROSA_TRY(remove_entry(dir.get(), child, shown / child, /*missing_is_ok=*/true));
  }

  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return {};
  const int err = errno;
  if (err == ENOENT && missing_is_ok) return {};
  return os_error(err, fmt::format("cannot remove folder {}", shown.string()));
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  // close(2) releases the descriptor even when it reports an error, so there is
  // nothing to retry and nobody left to tell.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kDirFlags);
  if (fd < 0) return os_error(errno, fmt::format("cannot open folder {}", path.string()));
  return UniqueFd(fd);
}

Result<std::optional<UniqueFd>> open_directory_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kDirFlags);
  if (fd >= 0) return std::optional<UniqueFd>(UniqueFd(fd));
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return std::optional<UniqueFd>();
  return os_error(err, fmt::format("cannot open folder {}", path.string()));
}

Result<UniqueFd> open_directory_at(int dirfd, const std::string& name) {
  const int fd = ::openat(dirfd, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0) return os_error(errno, fmt::format("cannot open folder {}", name));
  return UniqueFd(fd);
}

Result<std::vector<std::string>> list_directory(int dirfd) {
  // fdopendir takes over the descriptor it is given; a duplicate keeps the
  // caller's open. The two share an offset, hence the rewind.
  const int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return os_error(errno, "cannot duplicate a folder descriptor");
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return os_error(err, "cannot list a folder");
  }
  ::rewinddir(dir);

  std::vector<std::string> names;
  int err = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  if (err != 0) return os_error(err, "cannot list a folder");
  return names;
}

Status remove_tree_at(int dirfd, const std::string& name) {
  return remove_entry(dirfd, name, name, /*missing_is_ok=*/false);
}

Status remove_tree(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  // "a/b/" names b.
  if (!target.has_filename()) target = target.parent_path();
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..")
    return Error(fmt::format("cannot remove {}: not a removable entry", path.string()));

  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
  const UniqueFd dir = NEMBROSA_TRY(open_directory(parent));
  return remove_entry(dir.get(), name.string(), target, /*missing_is_ok=*/false);
}

}  // namespace nembrosa
