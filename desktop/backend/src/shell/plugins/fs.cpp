/*
 * Carries out the page's file commands on worker threads and answers with JSON or raw bytes.
 * FsPlugin hands each call to run_fs_command, which checks path arguments against the call's scope
 * before touching the disk. Commands that keep a file open store it in the shared ResourceTable
 * and return its id; later calls reach it by that id without a path, so the scope check made at
 * opening is the one that counts. Opened files go through open_checked, which admits regular files
 * alone. Since calls may overlap, the stored objects guard themselves with a mutex.
 */
#include "fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/fs_util.hpp"
#include "core/command_args.hpp"
#include "core/logging.hpp"
#include "shell/resources.hpp"
#include "shell/runtime.hpp"

namespace nembrosa::shell {

namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::fs";
// One line of a text file read line by line; a longer one is refused.
constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;

Error os_error(int err, std::string what) { return Error::from_errno(err).context(std::move(what)); }

// A path argument, normalised, that the call's scope admits.
Result<stdfs::path> scoped_path(const json& args, std::string_view key, std::string_view command,
                                const CallScope& scope, const PathVars& vars) {
  // Normalised first, then checked, and the checked form is what the caller gets. Testing the raw
  // text and opening another spelling of it would let the two disagree.
  auto raw = NEMBROSA_TRY(read_arg<std::string>(args, key, command));
  auto path = NEMBROSA_TRY(normalize_scope_path(raw));
  if (!fs_path_allowed(scope, path, vars))
    return Error(fmt::format("forbidden path: {}", path.string()));
  return path;
}

template <class T>
Result<std::optional<T>> option(const json& args, std::string_view key, std::string_view command) {
  // Missing or null options give an empty optional, leaving the default to the caller; options of
  // another type are an error instead of being ignored.
  const auto it = args.find("options");
  if (it == args.end() || it->is_null()) return std::optional<T>();
  if (!it->is_object()) return Error(fmt::format("command {}: options must be an object", command));
  return read_arg<std::optional<T>>(*it, key, command);
}

Status write_all(int fd, std::string_view data, const stdfs::path& shown) {
  // The shared helper is named in full to tell it from this wrapper; it returns an errno value,
  // with 0 for success. `shown` serves the error text alone.
  if (const int err = nembrosa::write_all(fd, data); err != 0) {
    return os_error(err, fmt::format("cannot write {}", shown.string()));
  }
  return {};
}

// Opens a regular file. O_NONBLOCK keeps a FIFO or device from holding the
// worker in open() (a FIFO with no reader fails a write open with ENXIO);
// anything but a regular file is refused, and the checked descriptor is the
// one used, so a name swapped meanwhile changes nothing.
Result<UniqueFd> open_checked(const stdfs::path& path, int flags, mode_t mode = 0666) {
  // O_NOCTTY keeps a terminal from becoming our controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs started later. `mode` matters just when O_CREAT makes the file, and
  // the umask still applies.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ENXIO) return Error(fmt::format("{} is not a file", path.string()));
    return os_error(errno, fmt::format("cannot open {}", path.string()));
  }
  // Owned from here on, so the refusals below close the descriptor.
  UniqueFd out(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno, fmt::format("cannot read {}", path.string()));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a file", path.string()));
  // O_NONBLOCK was needed for the open alone; it is cleared so that later reads and writes behave
  // as ordinary blocking ones.
  const int now = ::fcntl(fd, F_GETFL);
  if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0)
    return os_error(errno, fmt::format("cannot open {}", path.string()));
  return out;
}

Result<UniqueFd> open_regular(const stdfs::path& path) { return open_checked(path, O_RDONLY); }

// Reads to the end, refusing more than the limit whatever the file's size said.
Result<std::string> read_all(const stdfs::path& path) {
  auto fd = NEMBROSA_TRY(open_regular(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno, fmt::format("cannot read {}", path.string()));
  // An early refusal that spares reading a huge file. The loop below counts again, because the
  // file can grow after this check.
  if (static_cast<std::uintmax_t>(st.st_size) > kFsMaxReadBytes)
    return Error(fmt::format("{} is {} bytes, larger than {}; not read", path.string(), st.st_size, kFsMaxReadBytes));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, fmt::format("cannot read {}", path.string()));
    }
    if (n == 0) break;
    // Tested before the append, so the text in memory never passes the limit.
    if (out.size() + static_cast<std::size_t>(n) > kFsMaxReadBytes)
      return Error(fmt::format("{} is larger than {} bytes; not read", path.string(), kFsMaxReadBytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// O_ flags for a write: create unless told not to, append or truncate.
Result<int> write_flags(const json& args, std::string_view command) {
  const bool append = NEMBROSA_TRY(option<bool>(args, "append", command)).value_or(false);
  const bool create = NEMBROSA_TRY(option<bool>(args, "create", command)).value_or(true);
  const bool create_new = NEMBROSA_TRY(option<bool>(args, "createNew", command)).value_or(false);
  // With no options this gives write, truncate and create. {"append": true} swaps truncate for
  // append.
  int flags = O_WRONLY | (append ? O_APPEND : O_TRUNC);
  // "createNew" implies creation even when "create" is false, and O_EXCL then makes the open fail
  // if the name already exists.
  if (create || create_new) flags |= O_CREAT;
  if (create_new) flags |= O_EXCL;
  return flags;
}

// Creates `path` and the folders it needs. The folders that exist already are
// the user's and are entered as they are; each folder made here is entered
// without following links, so one swapped for a link meanwhile is refused.
Status make_dirs(const stdfs::path& path, mode_t mode) {
  // Collects the absent names from the innermost outwards. For /a/b/c with just /a present,
  // `missing` is [c, b] and `existing` is /a; the loop below walks it backwards to make b, then c.
  // If the whole path exists already, nothing is made and the call succeeds.
  std::vector<std::string> missing;
  stdfs::path existing = path;
  for (;;) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(existing.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a folder", existing.string()));
      break;
    }
    // Just "no such entry" leads one level up; a refused permission or a file in the middle of the
    // path ends the search.
    if (errno != ENOENT) return os_error(errno, fmt::format("cannot read {}", existing.string()));
    missing.push_back(existing.filename().string());
    existing = existing.parent_path();
  }
  auto dir = NEMBROSA_TRY(open_directory(existing));
  stdfs::path shown = existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    shown /= *it;
    // Made relative to the folder held open, not by full path. EEXIST is accepted because another
    // process may have made the folder meanwhile; the open below fails if the name is something
    // else.
    if (::mkdirat(dir.get(), it->c_str(), mode) != 0 && errno != EEXIST)
      return os_error(errno, fmt::format("cannot create folder {}", shown.string()));
    dir = NEMBROSA_TRY(open_directory_at(dir.get(), *it).context(
        fmt::format("cannot enter folder {}", shown.string())));
  }
  return {};
}

Status remove_path(const stdfs::path& path, bool recursive) {
  // Stands before both branches, so the recursive one cannot start at the root either.
  if (path == "/") return Error("the root folder is not removed");
  if (recursive) return remove_tree(path);
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder is unlinked and its target stays. A real
  // folder goes through rmdir, which fails unless it is empty.
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno, fmt::format("cannot remove {}", path.string()));
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0) return os_error(errno, fmt::format("cannot remove {}", path.string()));
  return {};
}

Status copy_one_file(const stdfs::path& from, const stdfs::path& to) {
  // The source is opened before the target, so a missing or unreadable source leaves the target
  // neither created nor emptied.
  auto in = NEMBROSA_TRY(open_regular(from));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error(errno, fmt::format("cannot read {}", from.string()));
  // The source's permission bits apply when the target is created, less the umask; an existing
  // target keeps its own.
  auto out = NEMBROSA_TRY(open_checked(to, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, fmt::format("cannot read {}", from.string()));
    }
    if (n == 0) break;
    NEMBROSA_TRY(write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), to));
  }
  // Waits for the data to reach the disk, so a late write error fails the copy instead of being
  // lost.
  if (::fsync(out.get()) != 0) return os_error(errno, fmt::format("cannot write {}", to.string()));
  return {};
}

Result<json> read_dir(const stdfs::path& path) {
  auto dir = NEMBROSA_TRY(open_directory(path).context(fmt::format("cannot read folder {}", path.string())));
  auto names = NEMBROSA_TRY(list_directory(dir.get()).context(fmt::format("cannot read folder {}", path.string())));
  json out = json::array();
  for (const auto& name : names) {
    struct stat lst {};
    if (::fstatat(dir.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    const bool link = S_ISLNK(lst.st_mode);
    struct stat st = lst;
    // For a link, the type reported is the target's: a link to a folder is both isDirectory and
    // isSymlink. If the target cannot be read, the link's own data is put back, and isDirectory
    // and isFile are both false.
    if (link && ::fstatat(dir.get(), name.c_str(), &st, 0) != 0) st = lst;
    out.push_back({{"name", name},
                   {"isDirectory", S_ISDIR(st.st_mode)},
                   {"isFile", S_ISREG(st.st_mode)},
                   {"isSymlink", link}});
  }
  return out;
}

// A file kept open between calls by "create". The mutex keeps two overlapping writes to the same
// id from mixing their bytes when write_all needs several steps.
class OpenFile : public Resource {
 public:
  explicit OpenFile(UniqueFd fd, stdfs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<std::size_t> write(std::string_view data) {
    std::lock_guard lock(mutex_);
    NEMBROSA_TRY(write_all(fd_.get(), data, path_));
    // write_all either writes everything or fails, so success always means the full size.
    return data.size();
  }
  Status truncate(off_t len) {
    std::lock_guard lock(mutex_);
    // Changes the length alone: the file offset stays, and the next write continues from where the
    // last one ended.
    if (::ftruncate(fd_.get(), len) != 0) return os_error(errno, fmt::format("cannot truncate {}", path_.string()));
    return {};
  }

 private:
  std::mutex mutex_;
  UniqueFd fd_;
  stdfs::path path_;
};

// Hands out a text file line by line from a 64 KiB buffer. `pos_` marks the first unread byte of
// `buf_`, and equal to its size means "read more", which also holds before the first call. The
// file "a\r\nb" gives ["a", false], ["b", false], then [null, true].
class LineReader : public Resource {
 public:
  LineReader(UniqueFd fd, stdfs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // [line, done]: the next line without its ending, or [null, true] at the end.
  Result<json> next() {
    std::lock_guard lock(mutex_);
    std::string line;
    // Tells an empty line from the end of the file: a lone "\n" gives ["", false] first and [null,
    // true] on the next call.
    bool any = false;
    for (;;) {
      if (pos_ == buf_.size()) {
        if (eof_) break;
        NEMBROSA_TRY(fill());
        continue;
      }
      any = true;
      const char* start = buf_.data() + pos_;
      const std::size_t left = buf_.size() - pos_;
      const void* nl = std::memchr(start, '\n', left);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : left;
      // Checked before appending, so a file without line breaks cannot grow `line` past the limit.
      if (line.size() + take > kMaxLineBytes)
        return Error(fmt::format("a line of {} is longer than {} bytes", path_.string(), kMaxLineBytes));
      line.append(start, take);
      pos_ += take;
      if (nl) {
        // Steps over the newline, which `take` left out. Without one, the loop goes on and joins
        // the rest of the line from the next buffer.
        ++pos_;
        break;
      }
    }
    if (!any) return json::array({nullptr, true});
    // Done on the joined line, so a "\r\n" split between two buffers is still recognised.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return json::array({line, false});
  }

 private:
  Status fill() {
    buf_.resize(1 << 16);
    pos_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Empties the buffer so that `pos_` equals its size again; otherwise the next call would
        // hand out the filler bytes from the resize.
        buf_.clear();
        return os_error(errno, fmt::format("cannot read {}", path_.string()));
      }
      buf_.resize(static_cast<std::size_t>(n));
      // A read of 0 bytes leaves the buffer empty and sets the flag, which ends the loop in
      // next().
      eof_ = n == 0;
      return {};
    }
  }

  std::mutex mutex_;
  UniqueFd fd_;
  stdfs::path path_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

Result<std::uint32_t> rid_arg(const json& args, std::string_view command) {
  return read_arg<std::uint32_t>(args, "rid", command);
}

}  // namespace

// Gathers the folders that scope patterns may refer to. One that cannot be determined stays an
// empty path instead of failing the start.
PathVars fs_path_vars(const AppPaths& paths, const EnvLookup& env) {
  PathVars v;
  auto or_empty = [](Result<stdfs::path> r) { return r.ok() ? std::move(*r) : stdfs::path(); };
  v.app_config = or_empty(paths.app_config_dir());
  v.app_data = or_empty(paths.app_data_dir());
  // Linux keeps no separate local-data folder.
  v.app_local_data = v.app_data;
  v.app_cache = or_empty(paths.app_cache_dir());
  v.app_log = or_empty(log::resolve_logs_folder(paths));
  auto absolute = [&](std::string_view name) -> stdfs::path {
    auto value = env(name);
    // Relative values are ignored, as the XDG rules ask: XDG_CONFIG_HOME=cfg counts as unset, and
    // $HOME/.config is used.
    if (value && stdfs::path(*value).is_absolute()) return *value;
    return {};
  };
  v.home = absolute("HOME");
  v.config = absolute("XDG_CONFIG_HOME");
  if (v.config.empty() && !v.home.empty()) v.config = v.home / ".config";
  v.data = absolute("XDG_DATA_HOME");
  if (v.data.empty() && !v.home.empty()) v.data = v.home / ".local/share";
  return v;
}

// Runs one command to its end on the calling thread. FsReply carries either a JSON value or, for
// read_file, raw bytes; failures come back as an Error with the full command name, such as
// "plugin:fs|mkdir".
Result<FsReply> run_fs_command(std::string_view command, const json& args,
                               const std::optional<std::string>& body, const CallScope& scope,
                               const PathVars& vars) {
  const std::string cmd = fmt::format("plugin:fs|{}", command);
  auto path_of = [&](std::string_view key) { return scoped_path(args, key, cmd, scope, vars); };
  if (command == "exists") {
    auto path = NEMBROSA_TRY(path_of("path"));
    // lstat makes a dangling link count as existing. Any failure, a refused permission included,
    // answers false.
    struct stat st {};
    return FsReply{::lstat(path.c_str(), &st) == 0, {}};
  }
  if (command == "read_file") {
    auto path = NEMBROSA_TRY(path_of("path"));
    return FsReply{nullptr, NEMBROSA_TRY(read_all(path))};
  }
  if (command == "read_text_file") {
    auto path = NEMBROSA_TRY(path_of("path"));
    auto text = NEMBROSA_TRY(read_all(path));
    // The text travels as a JSON string, which has to be UTF-8; read_file is the way to fetch
    // other bytes.
    if (!is_valid_utf8(text)) return Error(fmt::format("{} is not UTF-8 text", path.string()));
    return FsReply{std::move(text), {}};
  }
  if (command == "read_text_file_lines") {
    auto path = NEMBROSA_TRY(path_of("path"));
    auto reader = std::make_shared<LineReader>(NEMBROSA_TRY(open_regular(path)), path);
    // The answer is the id that read_text_file_lines_next expects as "rid".
    return FsReply{NEMBROSA_TRY(ResourceTable::shared().add(std::move(reader))), {}};
  }
  if (command == "read_text_file_lines_next") {
    auto reader = NEMBROSA_TRY(ResourceTable::shared().get<LineReader>(NEMBROSA_TRY(rid_arg(args, cmd))));
    return FsReply{NEMBROSA_TRY(reader->next()), {}};
  }
  if (command == "write_file" || command == "write_text_file") {
    auto path = NEMBROSA_TRY(path_of("path"));
    std::string data;
    // A raw request body wins for both commands. Without one, write_text_file falls back to its
    // "data" argument, while write_file has no other source and refuses.
    if (body) {
      data = *body;
    } else if (command == "write_text_file") {
      data = NEMBROSA_TRY(read_arg<std::string>(args, "data", cmd));
    } else {
      return Error(fmt::format("{} takes its bytes as the request body", cmd));
    }
    // Read before the open, because opening may already empty the file; a wrong option must leave
    // it as it was.
    const int flags = NEMBROSA_TRY(write_flags(args, cmd));
    auto fd = NEMBROSA_TRY(open_checked(path, flags));
    NEMBROSA_TRY(write_all(fd.get(), data, path));
    return FsReply{nullptr, {}};
  }
  if (command == "create") {
    auto path = NEMBROSA_TRY(path_of("path"));
    auto fd = NEMBROSA_TRY(open_checked(path, O_RDWR | O_CREAT | O_TRUNC));
    auto rid = NEMBROSA_TRY(ResourceTable::shared().add(std::make_shared<OpenFile>(std::move(fd), path)));
    return FsReply{rid, {}};
  }
  if (command == "write") {
    auto file = NEMBROSA_TRY(ResourceTable::shared().get<OpenFile>(NEMBROSA_TRY(rid_arg(args, cmd))));
    if (!body) return Error(fmt::format("{} takes its bytes as the request body", cmd));
    return FsReply{NEMBROSA_TRY(file->write(*body)), {}};
  }
  if (command == "ftruncate") {
    auto file = NEMBROSA_TRY(ResourceTable::shared().get<OpenFile>(NEMBROSA_TRY(rid_arg(args, cmd))));
    // Without "len" the file is cut to 0 bytes.
    const auto len = NEMBROSA_TRY(read_arg<std::optional<std::uint64_t>>(args, "len", cmd)).value_or(0);
    NEMBROSA_TRY(file->truncate(static_cast<off_t>(len)));
    return FsReply{nullptr, {}};
  }
  if (command == "truncate") {
    auto path = NEMBROSA_TRY(path_of("path"));
    const auto len = NEMBROSA_TRY(read_arg<std::optional<std::uint64_t>>(args, "len", cmd)).value_or(0);
    if (::truncate(path.c_str(), static_cast<off_t>(len)) != 0)
      return os_error(errno, fmt::format("cannot truncate {}", path.string()));
    return FsReply{nullptr, {}};
  }
  if (command == "mkdir") {
    auto path = NEMBROSA_TRY(path_of("path"));
    const bool recursive = NEMBROSA_TRY(option<bool>(args, "recursive", cmd)).value_or(false);
    // The mode arrives as a plain JSON number, so 0755 is sent as 493. The mask keeps the
    // permission bits and the three special ones, and the umask still applies.
    const auto mode = static_cast<mode_t>(NEMBROSA_TRY(option<std::uint32_t>(args, "mode", cmd)).value_or(0777) & 07777);
    if (recursive) {
      // Succeeds when the folder is already there; the plain mkdir below fails in that case and
      // also when the parent is missing.
      NEMBROSA_TRY(make_dirs(path, mode));
    } else if (::mkdir(path.c_str(), mode) != 0) {
      return os_error(errno, fmt::format("cannot create folder {}", path.string()));
    }
    return FsReply{nullptr, {}};
  }
  if (command == "read_dir") {
    auto path = NEMBROSA_TRY(path_of("path"));
    return FsReply{NEMBROSA_TRY(read_dir(path)), {}};
  }
  if (command == "remove") {
    auto path = NEMBROSA_TRY(path_of("path"));
    const bool recursive = NEMBROSA_TRY(option<bool>(args, "recursive", cmd)).value_or(false);
    NEMBROSA_TRY(remove_path(path, recursive));
    return FsReply{nullptr, {}};
  }
  if (command == "rename") {
    // Both ends must be within the scope. rename replaces an existing target file and fails
    // between different file systems.
    auto from = NEMBROSA_TRY(path_of("oldPath"));
    auto to = NEMBROSA_TRY(path_of("newPath"));
    if (::rename(from.c_str(), to.c_str()) != 0)
      return os_error(errno, fmt::format("cannot rename {} to {}", from.string(), to.string()));
    return FsReply{nullptr, {}};
  }
  if (command == "copy_file") {
    auto from = NEMBROSA_TRY(path_of("fromPath"));
    auto to = NEMBROSA_TRY(path_of("toPath"));
    NEMBROSA_TRY(copy_one_file(from, to));
    return FsReply{nullptr, {}};
  }
  return Error(fmt::format("Command {} not found", cmd));
}

namespace {

// `vars_` is worked out once at start, and each task gets its own copy.
class FsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }
  Status initialize(App& app) override {
    vars_ = fs_path_vars(app.paths());
    return {};
  }
  // The task may outlive this call, so it owns everything it needs: the command is copied into a
  // string, the scope and folders are copied, and the Invoke is moved in.
  void handle(std::string_view command, Invoke invoke, const CallScope& scope) override {
    // File work (a media copy, a large read) never holds up the main loop.
    Runtime::shared().spawn([vars = vars_, command = std::string(command), invoke = std::move(invoke), scope] {
      std::optional<std::string> body;
      const json* args = &invoke.args;
      // Binary arguments are the raw request body; the named arguments, such as the path, are then
      // in `body_args`.
      if (invoke.args.is_binary()) {
        const auto& bin = invoke.args.get_binary();
        body.emplace(bin.begin(), bin.end());
        args = &invoke.body_args;
      }
      auto reply = run_fs_command(command, *args, body, scope, vars);
      if (!reply.ok()) {
        log::debug(kTarget, "{} failed: {}", invoke.command, reply.error().chain_text());
        return invoke.resolver.reject(reply.error().chain_text());
      }
      // Bytes are tested first, so an empty file is still answered as zero bytes and not as JSON
      // null.
      if (reply->bytes) return invoke.resolver.resolve_bytes(std::move(*reply->bytes));
      invoke.resolver.resolve(std::move(reply->json));
    });
  }

 private:
  PathVars vars_;
};

}  // namespace

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace nembrosa::shell
