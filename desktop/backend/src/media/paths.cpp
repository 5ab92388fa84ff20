/*
 * Works out names and places for media files from path text, with a few look-ups on disk. The
 * naming functions share one rule: components finds the last piece, split_name cuts it at its last
 * dot, and parent_text with join put a new name back into the old folder. Helpers pass views into
 * the caller's text, so that text must stay alive until a string is built. glob_files hands its
 * walk to Walk, whose set of visited folders lasts for one call, and find_ffmpeg tries PATH before
 * the executable's folder.
 */
#include "media/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"
#include "core/staging.hpp"

namespace nembrosa::media {

namespace {

// The components of a path as the naming rule sees them: empty pieces and "."
// dropped, so "a/b/", "a/b/." and "a/b" all end in "b".
std::vector<std::string_view> components(std::string_view text) {
  // The pieces are views into `text`, not copies; last_component_start subtracts their pointers to
  // get an offset.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // After a trailing slash `start` equals the size; that last round finds an empty piece, drops it
  // and ends.
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    const std::string_view piece = text.substr(start, end - start);
    // ".." is kept, so that file_name_view can refuse a path that ends in it.
    if (!piece.empty() && piece != ".") out.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Where the last component starts in `text` (trailing slashes and "." pieces skipped).
std::size_t last_component_start(std::string_view text, std::string_view last) {
  // `last` is a view into `text`.
  return static_cast<std::size_t>(last.data() - text.data());
}

// The path without its last component: "/d" for "/d/x", "/" for "/x", "" for "x".
std::string parent_text(std::string_view text, std::string_view last) {
  // The slash before the name is still in `head` here; the loop strips it but leaves a lone "/",
  // the root.
  std::string_view head = text.substr(0, last_component_start(text, last));
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

std::string join(const std::string& folder, std::string_view name) {
  // A bare name must stay relative: adding "/" to an empty folder would move it to the root.
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

NameParts split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // "a.tar.gz" splits into "a.tar" and "gz". "notes." has an empty extension, which differs from
  // having none.
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::optional<std::string_view> file_name_view(std::string_view text) {
  auto parts = components(text);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Plain ranges keep the locale out of it, and bytes of multi-byte characters never match.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct Walk {
  std::vector<std::string> wanted;  // extensions without their leading dots
  bool recursive = false;
  // Device and inode name a folder whatever path led to it, so links cannot make the walk endless.
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<std::string> found;

  // The whole path must be UTF-8, so a well-named file inside a badly named folder is left out
  // too.
  bool keeps(const std::string& path, std::string_view name) const {
    const auto ext = split_name(name).extension;
    if (!ext || !is_valid_utf8(*ext) || !is_valid_utf8(path)) return false;
    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return ascii_iequals(w, *ext); });
  }

  void folder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // A folder reached twice (a link back up the tree) is walked once.
    if (!visited.emplace(st.st_dev, st.st_ino).second) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec), end;
    if (ec) return;
    std::vector<std::string> names;
    for (; it != end; it.increment(ec)) {
      // A listing that fails halfway keeps the names read so far.
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    // A directory lists its entries in no particular order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    // Subfolders wait until this folder's own files are in `found`: "b.mp4" comes before
    // "a/x.mp4".
    std::vector<std::string> subfolders;
    for (const auto& name : names) {
      const std::string child = join(path, name);
      struct stat cst {};
      if (::stat(child.c_str(), &cst) != 0) continue;  // a dangling link, or gone
      if (S_ISREG(cst.st_mode)) {
        if (keeps(child, name)) found.push_back(child);
      } else if (S_ISDIR(cst.st_mode) && recursive) {
        subfolders.push_back(child);
      }
    }
    for (const auto& sub : subfolders) folder(sub);
  }
};

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  // Folders usually carry the execute bit as well, so access alone would accept a folder named
  // "ffmpeg".
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  auto name = file_name_view(path.native());
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  auto name = file_name_view(path.native());
  if (!name) return std::nullopt;
  auto ext = split_name(*name).extension;
  if (!ext) return std::nullopt;
  return std::string(*ext);
}

std::optional<std::string> stem_of(const std::filesystem::path& path) {
  auto name = file_name_view(path.native());
  if (!name) return std::nullopt;
  return std::string(split_name(*name).stem);
}

std::string local_timestamp_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &local);
  return std::string(buf, n);
}

// `suffix` brings its own dot: "/d/talk.mp4" with ".srt" tries "/d/talk.srt", then "/d/talk
// (1).srt", "/d/talk (2).srt" and so on.
Result<std::string> path_dst(const std::filesystem::path& src, std::string_view suffix) {
  const std::string& text = src.native();
  auto name = file_name_view(text);
  if (!name) return Error("filename");
  if (!is_valid_utf8(*name)) return Error("stostr");
  const std::string stem(split_name(*name).stem);
  const std::string folder = parent_text(text, *name);
  std::string candidate = join(folder, stem + std::string(suffix));
  for (std::uint64_t n = 1; path_exists(candidate); ++n) {
    candidate = join(folder, fmt::format("{} ({}){}", stem, n, suffix));
  }
  // The name was checked above, but the folder part can still hold bytes that are not UTF-8.
  if (!is_valid_utf8(candidate)) return Error("tostr");
  return candidate;
}

Result<SavePath> save_path(const std::string& src_path, const std::string& target_ext) {
  // A slash would make the "extension" a folder of its own.
  if (target_ext.find('/') != std::string::npos) {
    return Error(fmt::format("{:?} is not a file extension", target_ext));
  }
  // Without a file name in the source, as for "/", the path goes back unchanged and the name is
  // "Untitled".
  std::string result = src_path;
  std::optional<std::string> name;
  if (auto file = file_name_view(src_path)) {
    std::string stem(split_name(*file).stem);
    if (!is_valid_utf8(stem)) stem.clear();
    // Only the source's own extension is replaced: my.talk.mp4 becomes my.talk.srt.
    std::string new_name = target_ext.empty() ? stem : stem + "." + target_ext;
    const std::string folder = parent_text(src_path, *file);
    // `new_name` is empty when the stem was not UTF-8 and no extension was asked for; the folder
    // itself is then the answer.
    result = new_name.empty() ? folder : join(folder, new_name);
    if (!new_name.empty()) name = new_name;
  }
  SavePath out;
  if (!name) {
    out.name = "Untitled";
  } else if (is_valid_utf8(*name)) {
    out.name = *name;
  }
  if (!is_valid_utf8(result)) return Error("to_str");
  out.path = std::move(result);
  return out;
}

std::string temp_extension(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // ".MP4" becomes "mp4", while "tar.gz" becomes "m4a" because of its inner dot. Slashes fail the
  // same test, so the result cannot lead out of the staging folder.
  if (ext.empty() || ext.size() > 10 || !std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) return "m4a";
  return ascii_lower(ext);
}

std::filesystem::path temp_path_in(const std::filesystem::path& staging, std::string_view ext) {
  // The timestamp only resolves seconds; the random part keeps names made within the same second
  // apart.
  return staging / fmt::format("{}-{}.{}", local_timestamp_name(), random_alphanumeric(10), temp_extension(ext));
}

std::vector<std::string> glob_files(const std::filesystem::path& folder, const std::vector<std::string>& patterns,
                                    bool recursive) {
  Walk walk;
  walk.recursive = recursive;
  for (std::string_view p : patterns) {
    while (!p.empty() && p.front() == '.') p.remove_prefix(1);
    walk.wanted.emplace_back(p);
  }
  if (walk.wanted.empty()) return {};
  walk.folder(folder.native());
  // A member of a local object is not moved implicitly; without std::move the whole list would be
  // copied.
  return std::move(walk.found);
}

Result<std::filesystem::path> default_projects_path(const AppPaths& paths) {
  return NEMBROSA_TRY(paths.document_dir()) / std::string(kProjectsFolderName);
}

std::optional<std::filesystem::path> FfmpegSearch::running_exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> find_ffmpeg(const FfmpegSearch& search) {
  if (auto path = search.env("PATH")) {
    const auto home = search.env("HOME");
    std::size_t start = 0;
    while (start <= path->size()) {
      std::size_t colon = path->find(':', start);
      if (colon == std::string::npos) colon = path->size();
      std::string entry = path->substr(start, colon - start);
      // Moved on before the `continue`s below, which would otherwise look at the same entry for
      // ever.
      start = colon + 1;
      // Only "~" and "~/..." are expanded; "~name/bin" stays as it is and fails the absolute-path
      // test.
      if (entry.starts_with("~") && (entry.size() == 1 || entry[1] == '/')) {
        if (!home || home->empty()) continue;
        entry = *home + entry.substr(1);
      }
      // "", "." and other relative entries name the working folder: never searched.
      if (entry.empty() || entry.front() != '/') continue;
      auto candidate = std::filesystem::path(entry) / "ffmpeg";
      if (is_executable_file(candidate)) return candidate;
    }
  }
  if (search.exe_dir) {
    auto candidate = *search.exe_dir / "ffmpeg";
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string ffmpeg_path_string(const FfmpegSearch& search) {
  auto found = find_ffmpeg(search);
  if (!found || !is_valid_utf8(found->native())) return {};
  return found->native();
}

}  // namespace nembrosa::media
