/*
 * Deletes what earlier runs left on disk: old logs, legacy temporary folders, staged files past an
 * age limit and updater folders. Each sweep lists one folder through an open descriptor, then
 * examines and removes entries relative to that descriptor, leaving alone those that belong to
 * another user. `run_cleanup` fixes the order and logs what a sweep returns as an error, so
 * nothing reaches its caller. The paths, the clock and the staging location come in through
 * `CleanupOptions`, which `run_startup_cleanup` fills from the real environment.
 */
#include "core/startup_cleanup.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/command_error.hpp"
#include "common/fs_util.hpp"
#include "core/logging.hpp"
#include "core/staging.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view T = kCleanupTarget;

// Holds the descriptor together with the bare entry names, so later stat and delete calls act on
// the very folder that was listed, even if its path is renamed meanwhile.
struct Matches {
  UniqueFd dir;  // invalid when the folder does not exist
  std::vector<std::string> names;
};

// The entries of `folder` whose names match `pattern`, sorted. The folder is
// listed and only names are matched: a glob built from the folder's text would
// treat "*", "?" or "[" in TMPDIR or HOME as pattern characters.
Result<Matches> find_matches(const std::filesystem::path& folder, std::string_view pattern) {
  auto opened = NEMBROSA_TRY(open_directory_if_exists(folder));
  Matches matches;
  // A missing folder is success with no names; callers touch `dir` only inside their loop over the
  // names, so the invalid descriptor is never used.
  if (!opened) return matches;
  matches.dir = std::move(*opened);
  auto names = NEMBROSA_TRY(list_directory(matches.dir.get())
                                .context(fmt::format("cannot read folder {}", folder.string())));
  const std::string pat(pattern);
  for (auto& name : names) {
    const int r = ::fnmatch(pat.c_str(), name.c_str(), 0);
    if (r == 0) {
      matches.names.push_back(std::move(name));
    } else if (r != FNM_NOMATCH) {
      // `fnmatch` reports its own failures with other non-zero values; counting those as "no
      // match" would pass off a broken pattern as an empty folder.
      return Error(fmt::format("invalid pattern {}", pat));
    }
  }
  // Directory order is arbitrary; sorting makes the order of deletions and log lines repeatable.
  std::sort(matches.names.begin(), matches.names.end());
  return matches;
}

// `shown` serves only the error text; the lookup itself uses `dirfd` and `name`. Without `follow`,
// a link is described itself, not its target.
Result<struct stat> stat_at(int dirfd, const std::string& name,
                            const std::filesystem::path& shown, bool follow) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return Error::last_os_error().context(fmt::format("cannot read {}", shown.string()));
  return st;
}

// Another user's entry in a shared folder is theirs to clean, even if its name
// looks like ours.
bool owned_by_us(const struct stat& st, const std::filesystem::path& path) {
  if (st.st_uid == ::geteuid()) return true;
  log::debug(T, "Keep {}: owned by uid {}, not by this user", path.string(), st.st_uid);
  return false;
}

// Keeps the fraction of a second: 100 s and 500000000 ns become 100.5 s after the epoch.
std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

Error delete_failed(const std::filesystem::path& path, const Error& cause) {
  return Error(fmt::format("failed to delete {}: {}", path.string(), cause.chain_text()));
}

// The operating system's part of a report (its innermost cause).
std::string os_reason(const Error& e) {
  // An error without causes is its own innermost one, and `back()` on an empty list would be
  // undefined.
  return e.causes().empty() ? e.short_form() : e.causes().back();
}

}  // namespace

// Builds text for log lines only; matching takes the folder and pattern separately. "/tmp/" with
// "a*" gives "/tmp/a*", and "/" gives "/a*" because the slash is dropped and added again.
std::string search_text(const std::filesystem::path& folder, std::string_view name_pattern) {
  std::string text = folder.string();
  if (text.ends_with('/')) text.pop_back();
  if (text.ends_with('\\')) text.pop_back();
  text += '/';
  text += name_pattern;
  return text;
}

// The current log's path is resolved before anything is deleted, so failing to learn it ends the
// sweep with every log still there. Unlike in the other sweeps, the first entry that cannot be
// examined or deleted also ends this one, leaving later names untouched.
Status clean_old_logs(const CleanupOptions& options) {
  log::debug(T, "clean old logs");
  const auto current = NEMBROSA_TRY(options.log_file_path());
  const auto folder = NEMBROSA_TRY(options.logs_folder());
  log::debug(T, "searching old logs in {}", search_text(folder, kOldLogPattern));

  const Matches matches = NEMBROSA_TRY(find_matches(folder, kOldLogPattern));
  for (const auto& name : matches.names) {
    const std::filesystem::path path = folder / name;
    if (path.lexically_normal() == current.lexically_normal()) {
      log::debug(T, "Skip clean of current log path {}", path.string());
      continue;
    }
    const struct stat st = NEMBROSA_TRY(stat_at(matches.dir.get(), name, path, /*follow=*/false));
    if (!owned_by_us(st, path)) continue;
    log::debug(T, "clean old log {}", path.string());
    // As a file: a directory with a log's name fails here and ends the sweep.
    if (::unlinkat(matches.dir.get(), name.c_str(), 0) != 0)
      return Error::last_os_error().context(fmt::format("cannot delete {}", path.string()));
  }
  return {};
}

// Only a failed search is returned, and `run_cleanup` relies on that result; trouble with a single
// entry is logged and the loop goes on.
Status clean_legacy_temp_folders(const CleanupOptions& options) {
  const std::filesystem::path& temp = options.temp_dir;
  log::debug(T, "searching legacy temp folders in {}", search_text(temp, kLegacyTempPattern));

  const Matches matches = NEMBROSA_TRY(find_matches(temp, kLegacyTempPattern));
  for (const auto& name : matches.names) {
    const std::filesystem::path path = temp / name;
    const auto st = stat_at(matches.dir.get(), name, path, /*follow=*/false);
    // An entry can vanish between the listing and this call, so a failure here is only a debug
    // line.
    if (!st) {
      log::debug(T, "{}", st.error().chain_text());
      continue;
    }
    // The stat did not follow links, so a link to a folder is not a directory here and stays.
    if (!S_ISDIR(st->st_mode) || !owned_by_us(*st, path)) continue;
    log::debug(T, "Clean legacy folder {}", path.string());
    if (auto removed = remove_tree_at(matches.dir.get(), name); !removed)
      log_error(delete_failed(path, removed.error()));
  }
  return {};
}

// No name pattern applies here: any entry of ours that is old enough goes, file or folder. That is
// why the shared temp folder must be ruled out first.
void clean_old_staged_files(const CleanupOptions& options) {
  const StagingLocation staging = options.staging();
  if (staging.last_resort) {
    // Everyone's files sit there; an age is no proof that an entry is ours to drop.
    log::warn(T, "staging folder {} is the shared temp folder; not cleaning old staged files",
              staging.dir.string());
    return;
  }
  // Computed once, so all entries face the same limit. With a limit of 10 hours at 12:00, an entry
  // modified at exactly 02:00 stays and one from 01:59 goes.
  const auto cutoff = options.now() - kStagedFileMaxAge;

  auto dir = open_directory_at(AT_FDCWD, staging.dir.string());
  if (!dir) {
    log::warn(T, "cannot read staging folder {}: {}", staging.dir.string(), os_reason(dir.error()));
    return;
  }
  auto names = list_directory(dir->get());
  if (!names) {
    log::warn(T, "cannot read staging folder {}: {}", staging.dir.string(),
              os_reason(names.error()));
    return;
  }
  std::sort(names->begin(), names->end());

  for (const auto& name : *names) {
    const std::filesystem::path path = staging.dir / name;
    const auto st = stat_at(dir->get(), name, path, /*follow=*/false);
    if (!st) {
      log::debug(T, "{}", st.error().chain_text());
      continue;
    }
    // Age is tested first, so the "owned by uid" line appears only for entries old enough to be
    // deleted.
    if (modified_time(*st) >= cutoff || !owned_by_us(*st, path)) continue;
    log::debug(T, "Clean old staged file {}", path.string());
    if (auto removed = remove_tree_at(dir->get(), name); !removed)
      log_error(delete_failed(path, removed.error()));
  }
}

Status clean_updater_leftovers(const CleanupOptions& options) {
  const std::filesystem::path staging = options.staging().dir;
  const std::filesystem::path& temp = options.temp_dir;
  log::debug(T, "searching old files in {}", search_text(temp, kUpdaterPattern));

  // The staging folder is recognised by identity too, so no spelling of its
  // path (a doubled "/", a link) gets it deleted.
  struct stat staging_st {};
  // If this fails, only the comparison of normalised paths below can recognise the staging folder.
  const bool have_staging_st = ::stat(staging.c_str(), &staging_st) == 0;

  const Matches matches = NEMBROSA_TRY(find_matches(temp, kUpdaterPattern));
  for (const auto& name : matches.names) {
    const std::filesystem::path path = temp / name;
    // Following links lets a link to the staging folder be recognised by its target; a dangling
    // link fails here and is skipped as a non-directory.
    const auto followed = stat_at(matches.dir.get(), name, path, /*follow=*/true);
    // Inode numbers are unique only within one filesystem, so the device must match too.
    const bool is_staging =
        path.lexically_normal() == staging.lexically_normal() ||
        (followed && have_staging_st && followed->st_dev == staging_st.st_dev &&
         followed->st_ino == staging_st.st_ino);
    if (is_staging) {
      log::debug(T, "Skip deletion of {}", path.string());
      continue;
    }
    if (!followed || !S_ISDIR(followed->st_mode)) {
      log::debug(T, "Skipping non-directory path {}", path.string());
      continue;
    }
    // Ownership is the entry's own: a link of ours is ours to remove whatever it points at.
    const auto own = stat_at(matches.dir.get(), name, path, /*follow=*/false);
    if (!own) {
      log::debug(T, "{}", own.error().chain_text());
      continue;
    }
    if (!owned_by_us(*own, path)) continue;
    log::debug(T, "Clean old folder {}", path.string());
    // A link to a folder goes as a link; what it points at stays.
    if (auto removed = remove_tree_at(matches.dir.get(), name); !removed)
      log_error(delete_failed(path, removed.error()));
  }
  return {};
}

// A failed sweep does not stop the next, with one exception: staged files are cleaned only after
// the legacy search succeeded.
void run_cleanup(const CleanupOptions& options) {
  if (auto logs = clean_old_logs(options); !logs) log_error(std::move(logs).error());

  if (auto legacy = clean_legacy_temp_folders(options); !legacy) {
    log_error(std::move(legacy).error());
    log::debug(T, "the temp folder could not be searched; not cleaning old staged files");
  } else {
    clean_old_staged_files(options);
  }

  if (auto updater = clean_updater_leftovers(options); !updater)
    log_error(std::move(updater).error());
}

// The lambdas hold `paths` by reference, which is sound because `run_cleanup` finishes before this
// function returns.
void run_startup_cleanup(const AppPaths& paths) {
  CleanupOptions options;
  options.log_file_path = [&paths] { return log::log_file_path(paths); };
  options.logs_folder = [&paths] { return log::resolve_logs_folder(paths); };
  options.temp_dir = system_temp_dir(process_env());
  options.staging = [] {
    StagingFolder& folder = process_staging_folder();
    std::filesystem::path dir = folder.dir();
    // Asked about the folder `dir()` actually returned, since that may be a fallback, and before
    // `dir` is moved from below.
    const bool last_resort = folder.is_last_resort(dir);
    return StagingLocation{std::move(dir), last_resort};
  };
  run_cleanup(options);
}

}  // namespace nembrosa
