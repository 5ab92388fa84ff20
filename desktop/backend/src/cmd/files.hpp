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
  static constexpr RecordFields fields{"PickMediaPathsArgs", field("extensions", &PickMediaPathsArgs::extensions)};
};
// Patterns and folder are passed on as given; subfolders are included only on request, as
// recursive starts out false.
struct GlobFilesArgs {
  std::string folder;
  std::vector<std::string> patterns;
  bool recursive = false;
  static constexpr RecordFields fields{"GlobFilesArgs",
      field("folder", &GlobFilesArgs::folder), field("patterns", &GlobFilesArgs::patterns),
      field("recursive", &GlobFilesArgs::recursive)};
};
// An empty path opens nothing and replies null. A relative one is made absolute against the
// process's working directory.
struct OpenPathArgs {
  std::string path;
  static constexpr RecordFields fields{"OpenPathArgs", field("path", &OpenPathArgs::path)};
};
struct PathDstArgs {
  std::string src;
  std::string suffix;
  static constexpr RecordFields fields{"PathDstArgs",
      field("src", &PathDstArgs::src), field("suffix", &PathDstArgs::suffix)};
};
// The keys are "srcPath" and "targetExt", in camel case unlike the members.
struct SavePathArgs {
  std::string src_path;
  std::string target_ext;
  static constexpr RecordFields fields{"SavePathArgs",
      field("srcPath", &SavePathArgs::src_path), field("targetExt", &SavePathArgs::target_ext)};
};
struct TempPathArgs {
  std::string ext;
  static constexpr RecordFields fields{"TempPathArgs", field("ext", &TempPathArgs::ext)};
};

void pick_media_paths(shell::Invoke invoke, PickMediaPathsArgs args);
void glob_files(shell::Invoke invoke, GlobFilesArgs args);
// The reply comes after this returns, from the main loop, and is null whether revealing worked or
// failed.
void open_path(shell::Invoke invoke, OpenPathArgs args);
void get_path_dst(shell::Invoke invoke, PathDstArgs args);
// Replies with an object of "name" and "path"; the name is null when none could be proposed.
void get_save_path(shell::Invoke invoke, SavePathArgs args);
// The proposed path lies in the staging folder.
void get_temp_path(shell::Invoke invoke, TempPathArgs args);
// Rejects when no default folder can be determined.
void get_default_projects_path(shell::Invoke invoke);
void get_ffmpeg_path(shell::Invoke invoke);

}  // namespace cmd

}  // namespace nembrosa
