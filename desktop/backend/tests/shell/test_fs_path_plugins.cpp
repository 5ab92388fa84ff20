// The file-system plugin against its real scope table, and the path commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "common/fs_util.hpp"
#include "shell/acl.hpp"
#include "shell/plugins/fs.hpp"
#include "shell/plugins/path.hpp"
#include "shell/resources.hpp"
#include "../support/temp_dir.hpp"

using nembrosa::test::TempDir;
using nembrosa::UniqueFd;

namespace nembrosa::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class FsPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() / "home";
    fs::create_directories(home_);
    vars_ = fs_path_vars(XdgAppPaths("com.nembrosa.daverizezi", env_of({{"HOME", home_.string()}})),
                         env_of({{"HOME", home_.string()}}));
    auto scope = resolve_plugin_access("main", "main", OriginKind::Local, "plugin:fs|write_text_file");
    ASSERT_TRUE(scope.ok()) << scope.error().chain_text();
    scope_ = *scope;
  }
  Result<FsReply> run(std::string_view cmd, json args, std::optional<std::string> body = {}) {
    return run_fs_command(cmd, args, body, scope_, vars_);
  }
  // Runs a command on a thread of its own, as the plugin's workers do. A call
  // still under way at the deadline is a worker left waiting: that fails, and
  // `release` unblocks it so the test can end.
  Result<FsReply> run_within(std::string_view cmd, const json& args, std::optional<std::string> body,
                             const std::function<void()>& release) {
    auto call = std::async(std::launch::async, [&] { return run(cmd, args, body); });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << cmd << " left its worker waiting";
      release();
    }
    return call.get();
  }
  TempDir root_;
  fs::path home_;
  PathVars vars_;
  CallScope scope_;
};

// The application's table admits every absolute path (entry 11), hidden
// folders included; anything not normalisable is refused before any work.
TEST_F(FsPlugin, ScopeAdmitsHomeHiddenAndOutsidePathsAndRefusesTheRest) {
  const fs::path hidden = home_ / ".config/some app/notes.txt";
  const fs::path outside = root_.path() / "mnt/drive/out.txt";  // not under HOME
  fs::create_directories(hidden.parent_path());
  fs::create_directories(outside.parent_path());
  for (const auto& p : {home_ / "a.txt", hidden, outside}) {
    auto r = run("write_text_file", {{"path", p.string()}, {"data", "hi"}});
    ASSERT_TRUE(r.ok()) << p << ": " << r.error().chain_text();
    EXPECT_EQ(slurp(p), "hi");
  }
  // ".." is resolved lexically before the check, so the file is the one named.
  auto dotted = run("read_text_file", {{"path", (home_ / ".config/x/../some app/notes.txt").string()}});
  ASSERT_TRUE(dotted.ok()) << dotted.error().chain_text();
  EXPECT_EQ(dotted->json, "hi");

  for (const std::string& bad : std::vector<std::string>{"relative/a.txt", "", std::string("/tmp/a\0b", 8)}) {
    auto r = run("write_text_file", {{"path", bad}, {"data", "x"}});
    EXPECT_FALSE(r.ok()) << bad;
  }
  // A scope of the plugin's application folders alone refuses the home folder.
  CallScope narrow;
  narrow.allow = {{{"path", "$APPDATA/**"}}};
  auto refused = run_fs_command("write_text_file", {{"path", (home_ / "b.txt").string()}, {"data", "x"}},
                                std::nullopt, narrow, vars_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().short_form(), "forbidden path: " + (home_ / "b.txt").string());
  EXPECT_FALSE(fs::exists(home_ / "b.txt"));
  auto app_data = run_fs_command("mkdir",
                                 {{"path", (vars_.app_data / "projects").string()}, {"options", {{"recursive", true}}}},
                                 std::nullopt, narrow, vars_);
  EXPECT_TRUE(app_data.ok()) << app_data.error().chain_text();
  EXPECT_EQ(vars_.app_data, home_ / ".local/share/com.nembrosa.daverizezi");
}

TEST_F(FsPlugin, BytesRoundTripAndTheFileCommands) {
  const std::string bytes("\x00\xff\x01png\r\n", 8);
  const fs::path file = home_ / "d/media.bin";
  ASSERT_TRUE(run("mkdir", {{"path", (home_ / "d").string()}}).ok());
  ASSERT_TRUE(run("write_file", {{"path", file.string()}}, bytes).ok());
  auto read = run("read_file", {{"path", file.string()}});
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->bytes.has_value());
  EXPECT_EQ(*read->bytes, bytes);

  ASSERT_TRUE(run("write_text_file", {{"path", file.string()}, {"data", "more"}, {"options", {{"append", true}}}}).ok());
  EXPECT_EQ(slurp(file), bytes + "more");
  // Without "create" a missing file is an error, not a new file.
  EXPECT_FALSE(run("write_text_file", {{"path", (home_ / "d/none").string()}, {"data", "x"}, {"options", {{"create", false}}}}).ok());
  EXPECT_FALSE(fs::exists(home_ / "d/none"));

  ASSERT_TRUE(run("copy_file", {{"fromPath", file.string()}, {"toPath", (home_ / "d/copy.bin").string()}}).ok());
  EXPECT_EQ(slurp(home_ / "d/copy.bin"), bytes + "more");
  ASSERT_TRUE(run("rename", {{"oldPath", (home_ / "d/copy.bin").string()}, {"newPath", (home_ / "d/moved.bin").string()}}).ok());
  auto truncated = run("truncate", {{"path", (home_ / "d/moved.bin").string()}, {"len", 3u}});
  ASSERT_TRUE(truncated.ok()) << truncated.error().chain_text();
  EXPECT_EQ(slurp(home_ / "d/moved.bin"), std::string("\x00\xff\x01", 3));
  EXPECT_EQ(run("exists", {{"path", (home_ / "d/copy.bin").string()}})->json, false);
  EXPECT_EQ(run("exists", {{"path", (home_ / "d/moved.bin").string()}})->json, true);

  auto list = run("read_dir", {{"path", (home_ / "d").string()}});
  ASSERT_TRUE(list.ok());
  std::map<std::string, json> by_name;
  for (const auto& e : list->json) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["media.bin"], json({{"name", "media.bin"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}));

  // A FIFO would hold the reader in open(); it is refused at once.
  ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0600), 0);
  for (const char* cmd : {"read_file", "read_text_file", "read_text_file_lines"}) {
    auto fifo = run(cmd, {{"path", (home_ / "pipe").string()}});
    ASSERT_FALSE(fifo.ok()) << cmd;
    EXPECT_EQ(fifo.error().short_form(), (home_ / "pipe").string() + " is not a file");
  }
  EXPECT_FALSE(run("copy_file", {{"fromPath", (home_ / "pipe").string()}, {"toPath", (home_ / "p2").string()}}).ok());

  // A missing file reports the system's reason.
  auto missing = run("read_text_file", {{"path", (home_ / "nope.txt").string()}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().chain_text().find("No such file"), std::string::npos) << missing.error().chain_text();
}

TEST_F(FsPlugin, HandlesAndLineReader) {
  const fs::path file = home_ / "lines.txt";
  auto rid = run("create", {{"path", file.string()}});
  ASSERT_TRUE(rid.ok()) << rid.error().chain_text();
  const json handle = {{"rid", rid->json}};
  EXPECT_EQ(run("write", handle, std::string("one\r\ntwo\nlast"))->json, 13);
  ASSERT_TRUE(run("ftruncate", {{"rid", rid->json}, {"len", 12u}}).ok());
  EXPECT_EQ(slurp(file), "one\r\ntwo\nlas");

  auto lines = run("read_text_file_lines", {{"path", file.string()}});
  ASSERT_TRUE(lines.ok());
  std::vector<json> got;
  for (int i = 0; i < 5; ++i) got.push_back(run("read_text_file_lines_next", {{"rid", lines->json}})->json);
  EXPECT_EQ(got, (std::vector<json>{{"one", false}, {"two", false}, {"las", false}, {nullptr, true}, {nullptr, true}}));
  EXPECT_FALSE(run("write", {{"rid", 999999}}, std::string("x")).ok());
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A FIFO as the destination of a write is refused, whether a reader holds it
// open (the bytes would go to that process) or not (the open would wait for
// one forever), and nothing is written into it.
TEST_F(FsPlugin, WritesRefuseAFifoDestination) {
  const fs::path pipe = home_ / "pipe";
  const fs::path source = home_ / "source.txt";
  std::ofstream(source) << "source bytes";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* cmd;
    json args;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases{
      {"write_file", {{"path", pipe.string()}}, std::string("bytes")},
      {"write_text_file", {{"path", pipe.string()}, {"data", "text"}}, {}},
      {"write_text_file", {{"path", pipe.string()}, {"data", "text"}, {"options", {{"append", true}}}}, {}},
      {"copy_file", {{"fromPath", source.string()}, {"toPath", pipe.string()}}, {}},
      {"create", {{"path", pipe.string()}}, {}},
  };
  for (const bool reader_waits : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.cmd) + (reader_waits ? " with a reader" : " without a reader"));
      UniqueFd reader;
      if (reader_waits) reader.reset(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      auto r = run_within(c.cmd, c.args, c.body, [&] {
        if (!reader.valid()) reader.reset(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      });
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().short_form(), pipe.string() + " is not a file");
      char buf[64];
      EXPECT_LE(::read(reader.get(), buf, sizeof buf), 0) << "bytes reached the FIFO's reader";
    }
  }
  struct stat st {};
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The name of a line read swaps between a file and a FIFO: each call reads
// the file it checked, or refuses the FIFO, and never waits on the FIFO.
TEST_F(FsPlugin, LineReadReadsTheFileItChecked) {
  const fs::path file = home_ / "lines.txt";
  const fs::path other = home_ / "other";
  std::ofstream(file) << "first line\nsecond\n";
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  std::atomic<int> swaps{0};
  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  auto release = [&] {
    swapper.request_stop();
    if (swapper.joinable()) swapper.join();
    for (const fs::path& p : {file, other}) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // A writer that comes and goes hands the waiting reader an end of file.
        UniqueFd writer(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    }
  };
  int read = 0, refused = 0;
  for (int i = 0; i < 400 && !HasFailure(); ++i) {
    auto r = run_within("read_text_file_lines", {{"path", file.string()}}, {}, release);
    if (!r.ok()) {
      EXPECT_EQ(r.error().short_form(), file.string() + " is not a file");
      ++refused;
      continue;
    }
    auto line = run("read_text_file_lines_next", {{"rid", r->json}});
    ASSERT_TRUE(line.ok()) << line.error().chain_text();
    EXPECT_EQ(line->json, json({"first line", false}));
    EXPECT_TRUE(ResourceTable::shared().close(r->json.get<std::uint32_t>()).ok());
    ++read;
  }
  swapper.request_stop();
  if (swapper.joinable()) swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(read + refused, 400);
}

// A file over the read limit is refused from its size, before any of it is read.
TEST_F(FsPlugin, AnOverLimitFileIsRefusedUnread) {
  const fs::path big = home_ / "big.bin";
  {
    UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), 600ll * 1024 * 1024), 0);
  }
  for (const char* cmd : {"read_file", "read_text_file"}) {
    const std::uint64_t before = bytes_read_so_far();
    auto r = run(cmd, {{"path", big.string()}});
    const std::uint64_t read = bytes_read_so_far() - before;
    ASSERT_FALSE(r.ok()) << cmd;
    EXPECT_NE(r.error().short_form().find("is 629145600 bytes, larger than"), std::string::npos) << r.error().short_form();
    EXPECT_LT(read, 1024u * 1024) << cmd << " read the file before refusing it";
  }
}

// Recursive removal unlinks a link inside the tree and leaves what it points
// at alone; recursive creation stops at a folder swapped for a link.
TEST_F(FsPlugin, RecursiveRemoveAndMkdirNeverFollowLinks) {
  const fs::path precious = root_.path() / "precious";
  fs::create_directories(precious / "inner");
  std::ofstream(precious / "inner/keep.txt") << "keep";
  const fs::path project = home_ / "Projects/talk-20250131-090500";
  fs::create_directories(project);
  std::ofstream(project / "transcript.json") << "{}";
  fs::create_directory_symlink(precious, project / "linked");

  ASSERT_TRUE(run("remove", {{"path", project.string()}, {"options", {{"recursive", true}}}}).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(project)));
  EXPECT_EQ(slurp(precious / "inner/keep.txt"), "keep");

  // The path named is itself a link: the link goes, its target stays.
  fs::create_directory_symlink(precious, home_ / "alias");
  ASSERT_TRUE(run("remove", {{"path", (home_ / "alias").string()}, {"options", {{"recursive", true}}}}).ok());
  EXPECT_TRUE(fs::exists(precious / "inner/keep.txt"));
  // Non-recursive removal of a folder with contents fails and keeps it.
  EXPECT_FALSE(run("remove", {{"path", precious.string()}}).ok());
  EXPECT_TRUE(fs::exists(precious / "inner/keep.txt"));

  ASSERT_TRUE(run("mkdir", {{"path", (home_ / "a/b/c").string()}, {"options", {{"recursive", true}}}}).ok());
  EXPECT_TRUE(fs::is_directory(home_ / "a/b/c"));
  ASSERT_TRUE(run("mkdir", {{"path", (home_ / "a/b/c").string()}, {"options", {{"recursive", true}}}}).ok());
  EXPECT_FALSE(run("mkdir", {{"path", (home_ / "a/b/c").string()}}).ok());
  std::ofstream(home_ / "file") << "x";
  EXPECT_FALSE(run("mkdir", {{"path", (home_ / "file/sub").string()}, {"options", {{"recursive", true}}}}).ok());
  EXPECT_FALSE(run("remove", {{"path", "/"}, {"options", {{"recursive", true}}}}).ok());
}

TEST(FsPluginTable, HandleCommandsStayRefused) {
  for (const char* cmd : {"plugin:fs|open", "plugin:fs|read", "plugin:fs|seek", "plugin:fs|fstat"}) {
    auto r = resolve_plugin_access("main", "main", OriginKind::Local, cmd);
    ASSERT_FALSE(r.ok()) << cmd;
    EXPECT_EQ(r.error().short_form(), fmt::format("Command {} not allowed by ACL", cmd));
  }
}

TEST(PathPlugin, Commands) {
  TempDir dir;
  const fs::path home = dir.path();
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs here\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n";
  const auto env = env_of({{"HOME", home.string()}, {"XDG_DATA_HOME", "/data"}});
  XdgAppPaths paths("com.nembrosa.daverizezi", env);
  auto run = [&](std::string_view cmd, json args) { return run_path_command(cmd, args, paths, env); };

  const std::vector<std::pair<int, std::string>> dirs = {
      {6, (home / "Docs here").string()},
      // A folder switched off (set to HOME itself) falls back to the usual name.
      {7, (home / "Downloads").string()},
      {14, "/data/com.nembrosa.daverizezi"},
      {15, "/data/com.nembrosa.daverizezi"},
      {21, home.string()},
  };
  for (const auto& [id, expected] : dirs) {
    auto r = run("resolve_directory", {{"directory", id}});
    ASSERT_TRUE(r.ok()) << id << ": " << r.error().chain_text();
    EXPECT_EQ(*r, expected) << id;
  }
  EXPECT_EQ(*run("resolve_directory", {{"directory", 6}, {"path", "Nembrosa Daverizezi/"}}),
            (home / "Docs here/Nembrosa Daverizezi").string());
  EXPECT_FALSE(run("resolve_directory", {{"directory", 12}}).ok());
  EXPECT_FALSE(run("resolve_directory", {{"directory", 6}, {"path", "/etc"}}).ok());

  struct Case {
    std::string cmd;
    json args;
    json expected;  // null: the command fails
  };
  const std::vector<Case> cases = {
      {"join", {{"paths", {"/home/u", "Docs", "../Music/", "a.mp3"}}}, "/home/u/Music/a.mp3"},
      {"join", {{"paths", {"a", "/abs", "b"}}}, "/abs/b"},
      {"join", {{"paths", {"a", "", "b"}}}, "a/b"},
      {"normalize", {{"path", "/a//b/./c/.."}}, "/a/b"},
      {"normalize", {{"path", "../x/../../y"}}, "../../y"},
      {"normalize", {{"path", "/../.."}}, "/"},
      {"normalize", {{"path", ""}}, "."},
      {"resolve", {{"paths", {"/x", "y/../z"}}}, "/x/z"},
      {"dirname", {{"path", "/home/u/talk.mp4"}}, "/home/u"},
      {"dirname", {{"path", "/talk.mp4"}}, "/"},
      {"dirname", {{"path", "talk.mp4"}}, "."},
      {"dirname", {{"path", "/"}}, nullptr},
      {"basename", {{"path", "/home/u/talk.mp4"}}, "talk.mp4"},
      {"basename", {{"path", "/home/u/talk.mp4"}, {"ext", ".mp4"}}, "talk"},
      {"basename", {{"path", "/home/u/"}}, "u"},
      {"basename", {{"path", "/"}}, nullptr},
      {"extname", {{"path", "/a/Dr. Smith talk.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/.hidden"}}, nullptr},
      {"extname", {{"path", "/a/noext"}}, nullptr},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"seek", {{"path", "/a"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = run(c.cmd, c.args);
    if (c.expected.is_null()) {
      EXPECT_FALSE(r.ok()) << c.cmd << " " << c.args.dump() << " gave " << (r.ok() ? r->dump() : "");
    } else {
      ASSERT_TRUE(r.ok()) << c.cmd << " " << c.args.dump() << ": " << r.error().chain_text();
      EXPECT_EQ(*r, c.expected) << c.cmd << " " << c.args.dump();
    }
  }
  auto cwd = run("resolve", {{"paths", {"rel"}}});
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(*cwd, (fs::current_path() / "rel").string());
}

}  // namespace
}  // namespace nembrosa::shell
