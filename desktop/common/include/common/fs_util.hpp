// Thin POSIX helpers for folders other users may share (/tmp, the staging
// folder): everything goes through directory descriptors and never follows a
// link at the entry being worked on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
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

}  // namespace nembrosa
