// Uploads land in TMPDIR (the desktop program's private staging folder),
// created exclusively with mode 0600 under a random name, and are removed
// when the job that owns them ends, however it ends.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/fs_util.hpp"

namespace nembrosa::server {

std::filesystem::path temp_dir();

class TempFile {
 public:
  static Result<TempFile> create(std::string_view suffix);
  TempFile() = default;
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void close_fd() { fd_.reset(); }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace nembrosa::server
