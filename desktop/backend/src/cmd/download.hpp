// The model download and model folder commands, and the download routine
// bound to the program.
#pragma once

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
// One reply element of check_model_files, members in reply order.
nlohmann::ordered_json check_model_file_entry(const std::string& path);

namespace cmd {

struct DownloadModelArgs {
  std::string url;
  std::string path;
  std::optional<DownloadIntegrity> integrity;
};
struct CleanupPartialDownloadsArgs {
  std::string folder;
};
struct CheckModelFilesArgs {
  std::vector<std::string> paths;
};

void download_model(shell::Invoke invoke, DownloadModelArgs args);
void cleanup_partial_downloads(shell::Invoke invoke, CleanupPartialDownloadsArgs args);
void check_model_files(shell::Invoke invoke, CheckModelFilesArgs args);

}  // namespace cmd

template <>
struct RecordFields<cmd::DownloadModelArgs> {
  using T = cmd::DownloadModelArgs;
  static constexpr std::string_view name = "DownloadModelArgs";
  static constexpr auto fields =
      std::tuple{field("url", &T::url), field("path", &T::path), field("integrity", &T::integrity)};
};
template <>
struct RecordFields<cmd::CleanupPartialDownloadsArgs> {
  static constexpr std::string_view name = "CleanupPartialDownloadsArgs";
  static constexpr auto fields = std::tuple{field("folder", &cmd::CleanupPartialDownloadsArgs::folder)};
};
template <>
struct RecordFields<cmd::CheckModelFilesArgs> {
  static constexpr std::string_view name = "CheckModelFilesArgs";
  static constexpr auto fields = std::tuple{field("paths", &cmd::CheckModelFilesArgs::paths)};
};

}  // namespace nembrosa
