// yt-dlp: asking for its newest release, installing its Linux executable into
// the application data folder against the release's checksum list, and
// running it to extract the audio of a web link into the staging folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "cmd/settings.hpp"
#include "core/app_paths.hpp"
#include "downloads/download.hpp"
#include "shell/invoke.hpp"

namespace nembrosa {

inline constexpr std::string_view kYtdlpTarget = "nembrosa_daverizezi::cmd::ytdlp";
inline constexpr std::string_view kYtdlpExecutable = "yt-dlp_linux";
inline constexpr std::string_view kYtdlpUserAgent = "nembrosa-transcribe";
// One JSON object per progress report; the final line feed makes yt-dlp end
// every report with a new line.
inline constexpr std::string_view kYtdlpProgressTemplate =
    "{\"progress\": \"%(progress.percent)s\", \"total_bytes\": \"%(progress.total_bytes)s\", "
    "\"progress_str\": \"%(progress._percent_str)s\"}\n";

// The build's release hosts (the program's may differ: command_settings).
YtdlpHosts build_ytdlp_hosts();

// 4, 2 and 2 ASCII digits, and optionally 1 to 10 more, separated by dots.
bool is_valid_ytdlp_version(std::string_view version);
// The digest of "yt-dlp_linux" in a SHA2-256SUMS list, lower-cased.
Result<std::string> find_ytdlp_checksum(std::string_view sums);
// The percentage of one line of yt-dlp's output, when it is a progress
// report whose percentage parses.
std::optional<float> ytdlp_progress_percent(std::string_view line);
// The whole command line after the program's name; `output` is taken
// literally (its "%" escaped from yt-dlp's output template syntax).
std::vector<std::string> ytdlp_arguments(const std::string& ffmpeg, const std::string& output,
                                         const std::string& url);

// The newest release's tag.
Result<std::string> latest_ytdlp_version(const YtdlpHosts& hosts, const net::DownloadTrust& trust);
// Installs "yt-dlp_linux" of `version` into the application data folder;
// "Download cancelled" on "abort_download".
Status install_ytdlp(const DownloadEnv& env, const YtdlpHosts& hosts, const std::string& version,
                     const AppPaths& paths);

// What yt-dlp is given: the link in normalized form and the output path.
struct YtdlpTarget {
  std::string url;
  std::string output;
};
// The link must be http(s) with a host, the path a file directly in `staging`.
Result<YtdlpTarget> check_ytdlp_target(const std::string& url, const std::string& out_path,
                                       const std::filesystem::path& staging);

// What a run reaches outside itself: the program's comes from its
// application handle, tests give their own.
struct YtdlpRunEnv {
  std::function<void(float percent)> progress;
  // Registers a listener of "ytdlp-cancel" (called on another thread); the id removes it.
  std::function<std::uint64_t(std::function<void()>)> listen_cancel;
  std::function<void(std::uint64_t)> unlisten;
  std::function<std::string()> ffmpeg_path;
};
// Extracts the audio of `url` into `out_path` with the installed yt-dlp.
// A cancelled run succeeds.
Status download_audio(const YtdlpRunEnv& env, const std::string& url, const std::string& out_path,
                      const std::filesystem::path& staging, const AppPaths& paths);

namespace cmd {

struct DownloadYtdlpArgs {
  std::string version;
  static constexpr RecordFields fields{"DownloadYtdlpArgs", field("version", &DownloadYtdlpArgs::version)};
};
struct DownloadAudioArgs {
  std::string url;
  std::string out_path;
  static constexpr RecordFields fields{"DownloadAudioArgs",
      field("url", &DownloadAudioArgs::url), field("outPath", &DownloadAudioArgs::out_path)};
};

void get_latest_ytdlp_version(shell::Invoke invoke);
void download_ytdlp(shell::Invoke invoke, DownloadYtdlpArgs args);
void download_audio(shell::Invoke invoke, DownloadAudioArgs args);

}  // namespace cmd

}  // namespace nembrosa
