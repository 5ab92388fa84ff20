#include "common/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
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

void sync_folder(int dirfd, const std::filesystem::path& folder, const std::string& target_name,
                 const AtomicWriteSteps& steps) {
  // The rename itself reaches the disk with the folder.
  if (::fsync(dirfd) == 0) return;
  const int err = errno;
  if (steps.folder_not_synced) {
    steps.folder_not_synced(
        os_error(err, fmt::format("cannot sync folder {} after replacing {}", folder.string(), target_name)));
  }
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

int write_all(int fd, const void* data, std::size_t size) noexcept {
  const int saved_errno = errno;
  const char* at = static_cast<const char*>(data);
  int result = 0;
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  errno = saved_errno;
  return result;
}

Result<std::string> read_regular_file(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os_error();
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Error(fmt::format("larger than {} bytes", max_bytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path,
                                                               std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::last_os_error();
  }
  const UniqueFd file(fd);
  return std::optional<std::string>(NEMBROSA_TRY(read_regular_file(file.get(), max_bytes)));
}

Result<std::string> read_regular_file_at(int dirfd, const std::string& name, std::size_t max_bytes) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::last_os_error();
  const UniqueFd file(fd);
  return read_regular_file(file.get(), max_bytes);
}

Result<UniqueFd> write_synced_temp_file(const std::filesystem::path& folder, const std::string& temp_name,
                                        std::string_view contents, const AtomicWriteSteps& steps) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), steps.create_folder);
  auto dir = NEMBROSA_TRY(open_directory(folder).context(steps.create_temp));

  // A file left by an earlier failed write is replaced, never written through:
  // it could be a link planted to make us write elsewhere.
  if (::unlinkat(dir.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT) {
    return os_error(errno, steps.create_temp);
  }
  const int raw = ::openat(dir.get(), temp_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return os_error(errno, steps.create_temp);
  UniqueFd file(raw);
  auto fail = [&](Error e) -> Error {
    file.reset();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return e;
  };

  if (const int err = write_all(file.get(), contents); err != 0) return fail(os_error(err, steps.write_temp));
  if (::fsync(file.get()) != 0) return fail(os_error(errno, steps.sync_temp));
  // close(2) can report a late write error (network file systems).
  if (::close(file.release()) != 0) return fail(os_error(errno, steps.sync_temp));
  return dir;
}

Result<Replaced> replace_with_temp(int dirfd, const std::filesystem::path& folder, const std::string& name,
                                   const std::string& temp_name, const std::optional<std::string>* expected,
                                   std::size_t max_bytes, const AtomicWriteSteps& steps) {
  auto fail = [&](int err) -> Error {
    ::unlinkat(dirfd, temp_name.c_str(), 0);
    return os_error(err, steps.rename);
  };
  auto plain = [&]() -> Result<Replaced> {
    if (::renameat(dirfd, temp_name.c_str(), dirfd, name.c_str()) != 0) return fail(errno);
    sync_folder(dirfd, folder, name, steps);
    return Replaced{};
  };
  if (expected == nullptr) return plain();

  if (expected->has_value()) {
    if (::renameat2(dirfd, temp_name.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) == 0) {
      auto displaced = read_regular_file_at(dirfd, temp_name, max_bytes);
      ::unlinkat(dirfd, temp_name.c_str(), 0);
      sync_folder(dirfd, folder, name, steps);
      Replaced out;
      if (displaced.ok() && *displaced != **expected) out.edit = std::move(*displaced);
      return out;
    }
    if (errno == EINVAL || errno == ENOSYS) return plain();
    // Gone since: written anew below, as after any deletion.
    if (errno != ENOENT) return fail(errno);
  }
  if (::renameat2(dirfd, temp_name.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) {
    sync_folder(dirfd, folder, name, steps);
    return Replaced{};
  }
  if (errno == EINVAL || errno == ENOSYS) return plain();
  if (errno != EEXIST) return fail(errno);
  auto appeared = read_regular_file_at(dirfd, name, max_bytes);
  // One we cannot read is replaced, as any unusable file is.
  if (!appeared.ok()) return plain();
  ::unlinkat(dirfd, temp_name.c_str(), 0);
  return Replaced{std::move(*appeared), false};
}

Status write_file_atomically(const std::filesystem::path& folder, const std::string& target_name,
                             const std::string& temp_name, std::string_view contents,
                             const AtomicWriteSteps& steps) {
  auto dir = NEMBROSA_TRY(write_synced_temp_file(folder, temp_name, contents, steps));
  NEMBROSA_TRY(replace_with_temp(dir.get(), folder, target_name, temp_name, nullptr, 0, steps));
  return {};
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& file, const std::string& base) {
  const auto folder = file.parent_path();
  auto dir = NEMBROSA_TRY(open_directory(folder));
  const std::string name = file.filename().string();
  for (int n = 1; n <= 100; ++n) {
    const std::string aside = n == 1 ? base : fmt::format("{}-{}", base, n);
    int rc = ::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // This file system cannot refuse to replace: look first.
      struct stat st {};
      if (::fstatat(dir.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (errno != ENOENT) return Error::last_os_error();
      rc = ::renameat(dir.get(), name.c_str(), dir.get(), aside.c_str());
    }
    if (rc != 0) {
      if (errno == EEXIST) continue;
      return Error::last_os_error();
    }
    // A link is left as it is (links have no mode of their own).
    if (::fchmodat(dir.get(), aside.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 &&
        (errno == EOPNOTSUPP || errno == ENOTSUP)) {
      struct stat st {};
      if (::fstatat(dir.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) {
        ::fchmodat(dir.get(), aside.c_str(), 0600, 0);
      }
    }
    return folder / aside;
  }
  return Error(fmt::format("every name from {} on is taken", base));
}

}  // namespace nembrosa
