// Downloading one file over HTTPS into place: a partial file beside the
// target, progress and the three download events, a cancel by
// "abort_download", checks of size, model header and SHA-256, then a publish
// that keeps the file it replaces until the new one is in place. Model
// downloads and the yt-dlp installer both use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "net/download_client.hpp"

namespace nembrosa {

inline constexpr std::string_view kDownloadTarget = "nembrosa_daverizezi::cmd::download";

// Progress is reported at most once per this many bytes received.
inline constexpr std::uint64_t kDownloadReportStep = 2ull * 1024 * 1024;
// No model of any use is smaller; a file below it was cut off.
inline constexpr std::uint64_t kModelMinBytes = 256 * 1024;

// What the file must be. Both may be none.
struct DownloadIntegrity {
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // hexadecimal, any letter case
  static constexpr RecordFields fields{"struct DownloadIntegrity",
      field("size", &DownloadIntegrity::size), field("sha256", &DownloadIntegrity::sha256)};
};

enum class DownloadOutcome { Completed, Cancelled, Failed };
std::string_view download_outcome_name(DownloadOutcome outcome);  // "completed", ...

// What a download reaches outside itself: the program's comes from its
// application handle (download_env in cmd/download.hpp), tests give their own.
struct DownloadEnv {
  std::function<bool()> main_window_exists;
  // To every window (only called while "main" exists).
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  // `set_progress` of the taskbar and "daverizezi_progress".
  std::function<Status(std::optional<double>)> set_progress;
  // Registers a listener of "abort_download"; the id removes it again.
  std::function<std::uint64_t(std::function<void()>)> listen_abort;
  std::function<void(std::uint64_t)> unlisten;
  net::DownloadTrust trust;
  net::DownloadClientOptions client_options;
};

// Downloads `url` to `target` (whose folder exists). True when cancelled.
// The program calls it with its application handle (cmd/download.hpp).
Result<bool> download_to_file(const DownloadEnv& env, const std::string& url, const std::filesystem::path& target,
                              const DownloadIntegrity& integrity, bool show_taskbar_progress);

// Checks `file`, which is to become `target`: not empty, the expected size,
// a model header for ".bin" and ".gguf" targets, the expected SHA-256.
Status verify_download(const std::filesystem::path& file, const std::filesystem::path& target,
                       const DownloadIntegrity& integrity);
// The model sanity test: at least kModelMinBytes, GGML or GGUF magic.
Status check_model_file(const std::filesystem::path& path);

// The file operations publishing goes through, so that tests can make them fail.
struct PublishOps {
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<Status(const std::filesystem::path&)> remove;
  std::chrono::milliseconds pause{200};  // between attempts
};
PublishOps real_publish_ops();
// Moves `part` to `target` in up to five attempts; an existing target is
// kept as "{target}.backup" until the new file is in place, and put back
// when it cannot be.
Status publish_download(const std::filesystem::path& part, const std::filesystem::path& target,
                        const PublishOps& ops = real_publish_ops());

// A missing file is success.
Status remove_file_if_exists(const std::filesystem::path& path);
// The last component (or the whole path), invalid UTF-8 replaced.
std::string download_display_name(const std::filesystem::path& path);
// The path itself is a link (not followed); false when it cannot be examined.
bool is_symlink(const std::filesystem::path& path);
// `path` with `suffix` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace nembrosa
