// The private staging folder: the one folder, entered only by this user, that
// holds every temporary file the program makes. Callers ask for it each time
// they need it; it never fails, it falls back (a private folder with a random
// name in the system's temporary folder, and last of all that folder itself).
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_paths.hpp"
#include "core/env.hpp"
#include "common/error.hpp"
#include "common/fs_util.hpp"

namespace nembrosa {

inline constexpr std::string_view kStagingTarget = "nembrosa_daverizezi::ffmpeg";
// The name of the fallback folder in the system's temporary folder is this
// prefix and 16 random characters.
inline constexpr std::string_view kTempStagingPrefix = "nembrosa-transcribe-staging-";

// `n` characters from [A-Za-z0-9], each drawn uniformly from the OS's CSPRNG.
std::string random_alphanumeric(std::size_t n);

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir(const EnvLookup& env);

// Makes `path` a usable private folder: creates it (and its parent) when
// missing, refuses a link or a non-directory, one owned by someone else, and
// narrows its mode to 0700.
Status ensure_private_dir(const std::filesystem::path& path);

// Creates a new file for writing at `path`, mode 0600, failing when anything
// (a link included) is already there. Every file in the staging folder is made
// through this.
Result<UniqueFd> create_private_file(const std::filesystem::path& path);

// The process-wide state of the staging folder. Safe to use from any thread.
class StagingFolder {
 public:
  explicit StagingFolder(EnvLookup env);

  // The start-up step that fixes the location: the application cache folder
  // joined with "staging". Creates nothing; an earlier `dir()` call wins.
  void set_location(const AppPaths& paths);

  // A usable private folder: the staging folder after checking (and repairing)
  // it, or the fallback when it is unusable.
  std::filesystem::path dir();

  // The staging folder computed from XDG_CACHE_HOME / HOME, or the fallback.
  std::filesystem::path cache_staging_dir();

  // The fallback folder, created on the first call.
  std::filesystem::path temp_staging_dir();

  // Whether `path` is the shared temporary folder itself (the last resort),
  // a place where other users' files sit next to ours.
  bool is_last_resort(const std::filesystem::path& path) const;

 private:
  EnvLookup env_;

  std::mutex path_mutex_;
  std::optional<std::filesystem::path> staging_path_;
  // Written only with true; a stale false just means one more check.
  std::atomic<bool> verified_{false};

  std::once_flag temp_once_;
  std::filesystem::path temp_staging_path_;
};

// The one instance of the process, reading the process environment.
StagingFolder& process_staging_folder();

std::filesystem::path staging_dir();
void set_staging_location(const AppPaths& paths);
std::filesystem::path cache_staging_dir();
std::filesystem::path temp_staging_dir();

}  // namespace nembrosa
