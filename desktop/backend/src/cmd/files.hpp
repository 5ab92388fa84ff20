// The file and path commands around the interface's media: picking, folder
// expansion, revealing in the file manager, and proposed output paths.
#pragma once

#include <string>
#include <vector>

#include "common/json_record.hpp"
#include "shell/invoke.hpp"

namespace nembrosa {

namespace cmd {

struct PickMediaPathsArgs {
  std::vector<std::string> extensions;
};
struct GlobFilesArgs {
  std::string folder;
  std::vector<std::string> patterns;
  bool recursive = false;
};
struct OpenPathArgs {
  std::string path;
};
struct PathDstArgs {
  std::string src;
  std::string suffix;
};
struct SavePathArgs {
  std::string src_path;
  std::string target_ext;
};
struct TempPathArgs {
  std::string ext;
};

void pick_media_paths(shell::Invoke invoke, PickMediaPathsArgs args);
void glob_files(shell::Invoke invoke, GlobFilesArgs args);
void open_path(shell::Invoke invoke, OpenPathArgs args);
void get_path_dst(shell::Invoke invoke, PathDstArgs args);
void get_save_path(shell::Invoke invoke, SavePathArgs args);
void get_temp_path(shell::Invoke invoke, TempPathArgs args);
void get_default_projects_path(shell::Invoke invoke);
void get_ffmpeg_path(shell::Invoke invoke);

}  // namespace cmd

template <>
struct RecordFields<cmd::PickMediaPathsArgs> {
  static constexpr std::string_view name = "PickMediaPathsArgs";
  static constexpr auto fields = std::tuple{field("extensions", &cmd::PickMediaPathsArgs::extensions)};
};
template <>
struct RecordFields<cmd::GlobFilesArgs> {
  using T = cmd::GlobFilesArgs;
  static constexpr std::string_view name = "GlobFilesArgs";
  static constexpr auto fields =
      std::tuple{field("folder", &T::folder), field("patterns", &T::patterns), field("recursive", &T::recursive)};
};
template <>
struct RecordFields<cmd::OpenPathArgs> {
  static constexpr std::string_view name = "OpenPathArgs";
  static constexpr auto fields = std::tuple{field("path", &cmd::OpenPathArgs::path)};
};
template <>
struct RecordFields<cmd::PathDstArgs> {
  using T = cmd::PathDstArgs;
  static constexpr std::string_view name = "PathDstArgs";
  static constexpr auto fields = std::tuple{field("src", &T::src), field("suffix", &T::suffix)};
};
template <>
struct RecordFields<cmd::SavePathArgs> {
  using T = cmd::SavePathArgs;
  static constexpr std::string_view name = "SavePathArgs";
  static constexpr auto fields = std::tuple{field("srcPath", &T::src_path), field("targetExt", &T::target_ext)};
};
template <>
struct RecordFields<cmd::TempPathArgs> {
  static constexpr std::string_view name = "TempPathArgs";
  static constexpr auto fields = std::tuple{field("ext", &cmd::TempPathArgs::ext)};
};

}  // namespace nembrosa
