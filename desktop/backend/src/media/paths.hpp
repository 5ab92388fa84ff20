// Paths around the interface's media files: names beside a source, temporary
// names in the staging folder, media files of a folder, the projects folder,
// and the ffmpeg executable the program runs for its own conversions.
// Nothing here creates, writes or deletes a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_paths.hpp"
#include "core/env.hpp"
#include "common/error.hpp"

namespace nembrosa::media {

// One naming rule for every command: the file name is the last component (none
// for "", "/" and a path ending in ".."); the extension follows its last dot,
// unless that dot is the name's first character (".bashrc" has none); the stem
// is the name without that dot and extension.
std::optional<std::string> file_name_of(const std::filesystem::path& path);
std::optional<std::string> extension_of(const std::filesystem::path& path);
std::optional<std::string> stem_of(const std::filesystem::path& path);

// The current local time as "%Y-%m-%d %H-%M-%S" (19 characters).
std::string local_timestamp_name();

// A free path beside `src`: the stem followed by `suffix`, then "stem (n)suffix".
// Only tested, nothing is reserved.
Result<std::string> path_dst(const std::filesystem::path& src, std::string_view suffix);

struct SavePath {
  std::optional<std::string> name;  // none when the name is not UTF-8
  std::string path;
};
// The default target of a save dialog: `src_path` with its stem given the extension `target_ext`.
Result<SavePath> save_path(const std::string& src_path, const std::string& target_ext);

// The extension a temporary name gets: leading dots removed, 1 to 10 ASCII
// letters or digits, lower-cased; anything else becomes "m4a".
std::string temp_extension(std::string_view ext);
// "{timestamp}-{10 random}.{ext}" directly inside `staging`.
std::filesystem::path temp_path_in(const std::filesystem::path& staging, std::string_view ext);

// The regular files under `folder` (directly in it, or at any depth when
// `recursive`) whose extension is one of `patterns` (leading dots ignored, ASCII
// case folded). Folder links are followed once each; unreadable entries are
// skipped. Sorted by name within each folder.
std::vector<std::string> glob_files(const std::filesystem::path& folder, const std::vector<std::string>& patterns,
                                    bool recursive);

inline constexpr std::string_view kProjectsFolderName = "Nembrosa Daverizezi";
// Where the interface saves its projects by default: the documents folder joined with our name.
Result<std::filesystem::path> default_projects_path(const AppPaths& paths);

// Where `find_ffmpeg` looks. The working folder and relative PATH entries are
// never searched: a binary planted there must not run.
struct FfmpegSearch {
  EnvLookup env = process_env();
  // The folder of the running executable, none when unknown.
  std::optional<std::filesystem::path> exe_dir = running_exe_dir();

  static std::optional<std::filesystem::path> running_exe_dir();
};
// The first executable regular file named "ffmpeg" in an absolute PATH entry
// (a leading "~" is HOME), else in the executable's folder.
std::optional<std::filesystem::path> find_ffmpeg(const FfmpegSearch& search = {});
// `find_ffmpeg` as text, empty when none was found or its path is not UTF-8.
std::string ffmpeg_path_string(const FfmpegSearch& search = {});

}  // namespace nembrosa::media
