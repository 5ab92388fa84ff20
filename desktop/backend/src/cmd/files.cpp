#include "cmd/files.hpp"

#include "core/staging.hpp"
#include "media/paths.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/runtime.hpp"

namespace nembrosa::cmd {

// This platform shows no dialog of its own: the interface opens its file dialog.
void pick_media_paths(shell::Invoke invoke, PickMediaPathsArgs) { invoke.resolver.resolve(nullptr); }

void glob_files(shell::Invoke invoke, GlobFilesArgs args) {
  invoke.resolver.resolve(media::glob_files(args.folder, args.patterns, args.recursive));
}

void open_path(shell::Invoke invoke, OpenPathArgs args) {
  std::error_code ec;
  auto target = std::filesystem::absolute(args.path, ec);
  if (ec || args.path.empty()) return invoke.resolver.resolve(nullptr);
  // The opener works on the main loop; the page hears back once the file
  // manager has answered (or the call has failed), and never hears why.
  shell::post_to_main([target = std::move(target), resolver = invoke.resolver] {
    shell::reveal_in_file_manager(target, [resolver](Status) { resolver.resolve(nullptr); });
  });
}

void get_path_dst(shell::Invoke invoke, PathDstArgs args) {
  auto path = media::path_dst(args.src, args.suffix);
  if (!path.ok()) return invoke.resolver.reject_error(path.error());
  invoke.resolver.resolve(*path);
}

void get_save_path(shell::Invoke invoke, SavePathArgs args) {
  auto save = media::save_path(args.src_path, args.target_ext);
  if (!save.ok()) return invoke.resolver.reject_error(save.error());
  nlohmann::ordered_json out;
  out["name"] = save->name ? nlohmann::ordered_json(*save->name) : nlohmann::ordered_json(nullptr);
  out["path"] = save->path;
  invoke.resolver.resolve_ordered(out);
}

void get_temp_path(shell::Invoke invoke, TempPathArgs args) {
  invoke.resolver.resolve(media::temp_path_in(staging_dir(), args.ext).string());
}

void get_default_projects_path(shell::Invoke invoke) {
  auto path = media::default_projects_path(invoke.handle().paths());
  if (!path.ok()) return invoke.resolver.reject_error(path.error());
  invoke.resolver.resolve(path->string());
}

void get_ffmpeg_path(shell::Invoke invoke) { invoke.resolver.resolve(media::ffmpeg_path_string()); }

}  // namespace nembrosa::cmd
