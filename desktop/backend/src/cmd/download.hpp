// The model download and model folder commands, and the download routine
// bound to the program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "downloads/download.hpp"
#include "shell/app.hpp"

namespace nembrosa {

// Events and progress through the shell, and the trust of command_settings().
DownloadEnv download_env(const shell::App& app);
// download_to_file for the program (model downloads, the yt-dlp installer).
Result<bool> download_to_file(const shell::App& app, const std::string& url, const std::filesystem::path& target,
                              const DownloadIntegrity& integrity, bool show_taskbar_progress);

// What the folder listing removed: ".part" files directly in the models
// folder (`folder` must be it), as paths under the resolved folder.
Result<std::vector<std::string>> cleanup_partial_downloads(const std::filesystem::path& folder,
                                                           const std::filesystem::path& models_folder);
// The removal step of cleanup_partial_downloads over a listing of `folder`:
// `next` gives each entry's name, an error for an entry that cannot be read
// (skipped), and nothing at the end.
std::vector<std::string> remove_partial_files(const std::filesystem::path& folder,
                                              const std::function<std::optional<Result<std::string>>()>& next);
// One reply element of check_model_files, members in reply order.
nlohmann::ordered_json check_model_file_entry(const std::string& path);

namespace cmd {

struct DownloadModelArgs {
  std::string url;
  std::string path;
  std::optional<DownloadIntegrity> integrity;
  static constexpr RecordFields fields{"DownloadModelArgs",
      field("url", &DownloadModelArgs::url), field("path", &DownloadModelArgs::path),
      field("integrity", &DownloadModelArgs::integrity)};
};
struct CleanupPartialDownloadsArgs {
  std::string folder;
  static constexpr RecordFields fields{"CleanupPartialDownloadsArgs",
      field("folder", &CleanupPartialDownloadsArgs::folder)};
};
struct CheckModelFilesArgs {
  std::vector<std::string> paths;
  static constexpr RecordFields fields{"CheckModelFilesArgs", field("paths", &CheckModelFilesArgs::paths)};
};

void download_model(shell::Invoke invoke, DownloadModelArgs args);
void cleanup_partial_downloads(shell::Invoke invoke, CleanupPartialDownloadsArgs args);
void check_model_files(shell::Invoke invoke, CheckModelFilesArgs args);

}  // namespace cmd

}  // namespace nembrosa
