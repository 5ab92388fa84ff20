/*
 * Implements the page's path commands as text operations on slash-separated paths.
 * run_path_command reads the arguments, does the work and returns a value or an error; PathPlugin
 * only turns that into an answer. Most results pass through normalize, which never looks at the
 * disk, so symbolic links are not followed. Only "resolve" asks for the working folder, and only
 * "resolve_directory" uses the program's folders or HOME.
 */
#include "path.hpp"

#include <unistd.h>

#include "core/command_args.hpp"

namespace nembrosa::shell {

namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// "a/./b/../c/" -> "a/c"; ".." above a relative start is kept, above the root dropped.
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string> kept;
  std::size_t i = 0;
  // The bound includes path.size() so that the last part is handled; i then becomes size + 1 and
  // the loop ends. A trailing slash yields an empty part, which is skipped.
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A kept ".." must not be popped, or "../.." would collapse to nothing. With an absolute
      // path ".." at the root is dropped, so "/../a" gives "/a".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.emplace_back("..");
      }
    } else {
      kept.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) out += (k ? "/" : "") + kept[k];
  // A relative path that cancels out, such as "a/..", becomes "." rather than an empty string.
  return out.empty() ? "." : out;
}

Result<std::string> join(const json& args, std::string_view cmd) {
  auto parts = NEMBROSA_TRY(read_arg<std::vector<std::string>>(args, "paths", cmd));
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    // An absolute part discards what came before: "a", "/b", "c" give "/b/c". If all parts are
    // empty, normalize turns the result into ".".
    if (p.front() == '/' || out.empty()) {
      out = p;
    } else {
      out += (out.back() == '/' ? "" : "/") + p;
    }
  }
  return normalize(out);
}

// The last component, ignoring trailing slashes; "" for "/".
std::string base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "//" also arrives here as "/".
  if (path == "/") return "";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An id with no case falls out of the switch to the error at the end. AppData and AppLocalData
// share one folder.
Result<stdfs::path> directory(int id, const AppPaths& paths, const EnvLookup& env) {
  switch (static_cast<BaseDirectory>(id)) {
    case BaseDirectory::Document:
      return paths.document_dir();
    case BaseDirectory::Download:
      return paths.download_dir();
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData:
      return paths.app_data_dir();
    case BaseDirectory::Home: {
      auto home = env("HOME");
      if (home && stdfs::path(*home).is_absolute()) return stdfs::path(*home);
      return Error("the home folder is unknown: HOME is not an absolute path");
    }
  }
  return Error(fmt::format("folder {} is not one this program resolves", id));
}

}  // namespace

Result<json> run_path_command(std::string_view command, const json& args, const AppPaths& paths,
                              const EnvLookup& env) {
  // The full name is used for error texts only; the comparisons below use the bare command.
  const std::string cmd = fmt::format("plugin:path|{}", command);
  if (command == "resolve_directory") {
    const int id = NEMBROSA_TRY(read_arg<int>(args, "directory", cmd));
    auto dir = NEMBROSA_TRY(directory(id, paths, env));
    auto sub = NEMBROSA_TRY(read_arg<std::optional<std::string>>(args, "path", cmd));
    // A missing or empty "path" means the folder itself.
    if (!sub || sub->empty()) return normalize(dir.string());
    if (sub->front() == '/') return Error(fmt::format("{} is not relative to the folder", *sub));
    return normalize(dir.string() + "/" + *sub);
  }
  if (command == "join") return json(NEMBROSA_TRY(join(args, cmd)));
  if (command == "normalize") return normalize(NEMBROSA_TRY(read_arg<std::string>(args, "path", cmd)));
  if (command == "resolve") {
    auto joined = NEMBROSA_TRY(join(args, cmd));
    // An absolute join is already normalized and needs no working folder, so it succeeds even when
    // that folder is unknown.
    if (joined.front() == '/') return joined;
    std::error_code ec;
    const auto cwd = stdfs::current_path(ec);
    if (ec) return Error(fmt::format("cannot resolve {}: the working folder is unknown", joined));
    return normalize(cwd.string() + "/" + joined);
  }
  if (command == "is_absolute") {
    auto path = NEMBROSA_TRY(read_arg<std::string>(args, "path", cmd));
    return !path.empty() && path.front() == '/';
  }
  if (command == "dirname") {
    auto path = NEMBROSA_TRY(read_arg<std::string>(args, "path", cmd));
    // Normalizing first removes trailing slashes, so "a/b/" gives "a". "/a" gives "/" and a bare
    // "a" gives ".".
    const std::string norm = normalize(path);
    if (norm == "/" || norm == ".") return Error(fmt::format("{} has no parent folder", path));
    const auto slash = norm.rfind('/');
    if (slash == std::string::npos) return std::string(".");
    return slash == 0 ? std::string("/") : norm.substr(0, slash);
  }
  if (command == "basename") {
    auto path = NEMBROSA_TRY(read_arg<std::string>(args, "path", cmd));
    auto ext = NEMBROSA_TRY(read_arg<std::optional<std::string>>(args, "ext", cmd));
    std::string name = base_name(path);
    if (name.empty()) return Error(fmt::format("{} has no file name", path));
    if (ext && !ext->empty()) {
      // The extension may come with or without its dot: "txt" and ".txt" both turn "a.txt" into
      // "a". The size check keeps a name that is nothing but the suffix, so ".txt" stays whole.
      const std::string suffix = ext->front() == '.' ? *ext : "." + *ext;
      if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    }
    return name;
  }
  if (command == "extname") {
    auto path = NEMBROSA_TRY(read_arg<std::string>(args, "path", cmd));
    const std::string name = base_name(path);
    // Only the last dot counts, so "a.tar.gz" gives "gz". A leading dot marks a hidden file, not
    // an extension, and a trailing dot has nothing after it; both are errors.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
      return Error(fmt::format("{} has no extension", path));
    return name.substr(dot + 1);
  }
  return Error(fmt::format("Command {} not found", cmd));
}

namespace {

class PathPlugin : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    // The environment argument is left at its default here; errors go to the page with their whole
    // context chain.
    auto reply = run_path_command(command, invoke.args, invoke.handle().paths());
    if (reply.ok()) {
      invoke.resolver.resolve(std::move(*reply));
    } else {
      invoke.resolver.reject(reply.error().chain_text());
    }
  }
};

}  // namespace

std::unique_ptr<Plugin> path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace nembrosa::shell
