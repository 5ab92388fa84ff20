// Thin POSIX helpers for folders other users may share (/tmp, the staging
// folder): everything goes through directory descriptors and never follows a
// link at the entry being worked on. Also the plain descriptor writes, bounded
// reads and atomic file replacement both programs use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace nembrosa {

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Opens `path` as a directory; links on the way, the last one included, are followed.
Result<UniqueFd> open_directory(const std::filesystem::path& path);
// The same, but a path that does not exist (or runs through a non-directory) gives none.
Result<std::optional<UniqueFd>> open_directory_if_exists(const std::filesystem::path& path);
// Opens the entry `name` of `dirfd` as a directory, refusing a link.
Result<UniqueFd> open_directory_at(int dirfd, const std::string& name);

// The names of the entries of the directory `dirfd`, without "." and "..", in
// no particular order. `dirfd` stays open and usable.
Result<std::vector<std::string>> list_directory(int dirfd);

// Deletes the entry `name` of `dirfd`: a file or a link as itself, a directory
// with everything under it. Links are removed, never followed.
Status remove_tree_at(int dirfd, const std::string& name);
// The same for a path: the folders leading to it are the caller's, only its
// last component and what lies under it are treated as untrusted.
Status remove_tree(const std::filesystem::path& path);

// Writes all of `data` to `fd`, looping over partial writes and EINTR: 0, or
// the errno of the write that failed. Async-signal-safe (no allocation, no
// lock, errno left as it was): the crash handler writes its report with it.
int write_all(int fd, const void* data, std::size_t size) noexcept;
inline int write_all(int fd, std::string_view data) noexcept {
  return write_all(fd, data.data(), data.size());
}

// What the open file `fd` holds, read from where it stands to its end; more
// than `max_bytes` is an error. Anything but a regular file (a FIFO, a folder,
// a device) is refused before any read: reading one could wait for ever.
Result<std::string> read_regular_file(int fd, std::size_t max_bytes);
// The same for a path, opened without waiting on a FIFO; none when nothing is there.
Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& path,
                                                               std::size_t max_bytes);
// The same for the entry `name` of `dirfd`; a missing entry is an error.
Result<std::string> read_regular_file_at(int dirfd, const std::string& name, std::size_t max_bytes);

// The texts of the steps of an atomic file write, each the context of that
// step's operating-system error.
struct AtomicWriteSteps {
  std::string create_folder = "create folder";
  std::string create_temp = "create temporary file";
  std::string write_temp = "write temporary file";
  std::string sync_temp = "sync temporary file";
  std::string rename = "rename temporary file over the target";
  // Told when the folder could not be synced after the rename. The new file is
  // in place and the write counts as done; only a crash could still undo the
  // rename, so callers log it rather than fail. None: not reported.
  std::function<void(const Error&)> folder_not_synced = nullptr;
};

// Writes `contents` to `folder`/`temp_name` (created anew, mode 0600, links
// not followed; an old entry of that name is removed first, never written
// through), syncs and closes it. The folder is created with its parents first.
// Gives the open folder, or an error with the temporary file removed.
Result<UniqueFd> write_synced_temp_file(const std::filesystem::path& folder, const std::string& temp_name,
                                        std::string_view contents, const AtomicWriteSteps& steps = {});

// What putting a temporary file in a file's place met.
struct Replaced {
  // The file's text when it was not the text expected: an outside edit that
  // landed after the caller last looked.
  std::optional<std::string> edit;
  // Whether the file now holds what the temporary file held.
  bool ours_in_place = true;
};

// Puts the temporary file `temp_name` of the folder `dirfd` (shown as
// `folder`) in the place of its entry `name`, then syncs the folder. With
// `expected` (the file's text as the caller last saw it; none: there was no
// file) an edit made since is not lost unseen: the two are swapped in one step
// and what was swapped out is handed back (read up to `max_bytes`), or, where
// there was no file, one that appeared meanwhile is left in place and handed
// back. Without `expected`, or on a file system that cannot swap, the file is
// simply replaced. The temporary file is gone afterwards, also on failure.
Result<Replaced> replace_with_temp(int dirfd, const std::filesystem::path& folder, const std::string& name,
                                   const std::string& temp_name, const std::optional<std::string>* expected,
                                   std::size_t max_bytes, const AtomicWriteSteps& steps = {});

// Writes `contents` to `folder`/`temp_name` as write_synced_temp_file does and
// renames it over `folder`/`target_name`, then syncs the folder. On failure
// the temporary file is removed and the old file is left as it was.
Status write_file_atomically(const std::filesystem::path& folder, const std::string& target_name,
                             const std::string& temp_name, std::string_view contents,
                             const AtomicWriteSteps& steps = {});

// Renames `file` within its folder to `base`, or to "<base>-2", "<base>-3"...
// when that is taken (never replacing an entry; a hundred tries). The moved
// file gets mode 0600 whatever it had, as it may hold secrets; a link is left
// as it is. The new path.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file, const std::string& base);

}  // namespace nembrosa
