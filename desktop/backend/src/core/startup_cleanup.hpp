// The start-up cleanup: four sweeps removing what earlier runs left behind
// (log files of other days, legacy temporary folders, staged files older than a
// day, updater leftovers). It never stops start-up; problems are logged.
//
// Folders are listed and entry names matched with fnmatch(3); only entries the
// current user owns are deleted, and deletions never follow links.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_paths.hpp"
#include "common/error.hpp"

namespace nembrosa {

inline constexpr std::string_view kCleanupTarget = "nembrosa_daverizezi::startup_cleanup";

// Staged entries last modified longer ago than this are removed.
inline constexpr std::chrono::seconds kStagedFileMaxAge{86'400};

inline constexpr std::string_view kOldLogPattern = "log*.txt";
inline constexpr std::string_view kLegacyTempPattern = "nembrosa_daverizezi_temp*";
inline constexpr std::string_view kUpdaterPattern = "nembrosa-transcribe*-updater*";

struct StagingLocation {
  std::filesystem::path dir;
  // The staging folder fell back to the shared temporary folder itself.
  bool last_resort = false;
};

struct CleanupOptions {
  std::function<Result<std::filesystem::path>()> log_file_path;
  std::function<Result<std::filesystem::path>()> logs_folder;
  std::filesystem::path temp_dir;
  std::function<StagingLocation()> staging;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The folder's text with one trailing "/" and then one trailing "\" dropped,
// "/", and the name pattern: how the sweeps show what they search.
std::string search_text(const std::filesystem::path& folder, std::string_view name_pattern);

// Sweep 1: log files of other days in the logs folder; the current one stays.
// Stops at the first match it cannot read or delete.
Status clean_old_logs(const CleanupOptions& options);
// Sweep 2: folders of an older version in the temporary folder. An error means
// the folder could not be searched; failed deletions are logged and skipped.
Status clean_legacy_temp_folders(const CleanupOptions& options);
// Sweep 3: entries of the staging folder modified before now minus a day.
// Skipped when staging fell back to the shared temporary folder.
void clean_old_staged_files(const CleanupOptions& options);
// Sweep 4: folders the updater left in the temporary folder.
Status clean_updater_leftovers(const CleanupOptions& options);

// All four in order; sweep 3 only runs when sweep 2 could search its folder.
void run_cleanup(const CleanupOptions& options);

// The cleanup of the running process: its logs folder, the system temporary
// folder, the process's staging folder and the system clock.
void run_startup_cleanup(const AppPaths& paths);

}  // namespace nembrosa
