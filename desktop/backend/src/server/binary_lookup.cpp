/*
 * Finds the transcription server's binary, and a bundled ffmpeg, on Linux.
 * default_binary_locations gathers the places to look from the running process and its
 * environment, and find_server_binary tries them in a fixed order, the first hit winning. As the
 * places are passed in as a value, the search itself reads no environment variables.
 */
#include "server/binary_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace nembrosa::server {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links, so a dangling link counts as absent.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Stricter than entry_exists, for PATH folders: a directory or a non-executable file of the same
// name must not end the search.
bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace

BinaryLocations default_binary_locations() {
  BinaryLocations where;
  const auto exe = running_executable();
  std::optional<fs::path> dir;
  if (exe && exe->has_parent_path()) dir = exe->parent_path();
  where.resource_dir = [dir]() -> Result<fs::path> {
    if (!dir) return Error("the running executable's path cannot be determined");
    return *dir;
  };
  where.exe_dir = dir;
  where.path_var = getenv_opt("PATH");
  where.home_var = getenv_opt("HOME");
  // An empty variable counts as unset.
  if (auto o = getenv_opt("NEMBROSA_SERVER_PATH"); o && !o->empty()) where.override_path = fs::path(*o);
  return where;
}

Result<fs::path> find_server_binary(const BinaryLocations& where) {
  Result<fs::path> res = where.resource_dir ? where.resource_dir()
                                            : Result<fs::path>(Error("no resource folder"));
  // A resource folder that cannot be determined ends the search with an error; one that merely
  // lacks the binary lets it go on.
  if (!res.ok()) return std::move(res).error().context("get resource dir");
  if (auto p = *res / kServerBinaryName; entry_exists(p)) return p;
  if (where.exe_dir) {
    if (auto p = *where.exe_dir / kServerBinaryName; entry_exists(p)) return p;
  }
  for (const auto& d : where.fixed_dirs) {
    if (auto p = d / kServerBinaryName; entry_exists(p)) return p;
  }
  if (where.path_var) {
    std::string_view rest = *where.path_var;
    while (true) {
      const auto colon = rest.find(':');
      // Without a further colon substr takes all that remains. With HOME=/home/u, "/a::~/bin"
      // tries /a, skips the empty entry and tries /home/u/bin.
      std::string dir(rest.substr(0, colon));
      if (!dir.empty()) {
        if (dir.front() == '~' && where.home_var) dir = *where.home_var + dir.substr(1);
        if (auto p = fs::path(dir) / kServerBinaryName; executable_file(p)) return p;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Consulted last, and as the full path of the binary rather than a folder.
  if (where.override_path && entry_exists(*where.override_path)) return *where.override_path;
  return Error(fmt::format("{} binary not found", kServerBinaryName));
}

std::optional<fs::path> resource_ffmpeg_path(const BinaryLocations& where) {
  if (!where.resource_dir) return std::nullopt;
  auto dir = where.resource_dir();
  // Every failure here means "no bundled ffmpeg" and is not reported as an error.
  if (!dir.ok()) return std::nullopt;
  auto p = *dir / "ffmpeg";
  if (!entry_exists(p)) return std::nullopt;
  return p;
}

}  // namespace nembrosa::server
