/*
 * Checks where temporary recordings are staged and the file helpers that this rests on. A
 * StagingFolder takes its place from the app's cache folder or the environment, and dir() checks
 * or creates it on each call; if it is unusable, a randomly named folder under TMPDIR is used, and
 * if that cannot be made, TMPDIR itself. Environment values come from a lookup function and app
 * folders from a fake, so the tests steer both without changing the process environment. The later
 * tests cover random names, private file creation, tree removal that does not follow links,
 * directory listing and descriptor ownership.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fs_util.hpp"
#include "core/staging.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace nembrosa;
using nembrosa::test::TempDir;

namespace {

// The 26 + 26 + 10 = 62 characters that random_alphanumeric may return.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Used by a test that runs as root (uid 0), where any other number means a different user.
constexpr uid_t kOtherUid = 65534;

// An absent name gives nullopt while an empty value is passed on as an empty string, so tests can
// tell the two apart. The closure owns its map, so the lookup can outlive the caller's variables.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Answers for the cache folder alone. The other two calls return errors, so code that asked for
// the wrong folder would not get a usable path.
class FakeAppPaths : public AppPaths {
 public:
  // Taking a Result lets a test pass either a path or an Error for the cache folder.
  explicit FakeAppPaths(Result<fs::path> cache) : cache_(std::move(cache)) {}
  Result<fs::path> app_data_dir() const override { return Error("no data dir here"); }
  Result<fs::path> app_config_dir() const override { return Error("no config dir here"); }
  Result<fs::path> app_cache_dir() const override { return cache_; }

 private:
  Result<fs::path> cache_;
};

// lstat reports on a link itself and not on its target. The mask keeps the sticky, setuid and
// setgid bits besides the permissions, which the 01777 check needs. A missing entry gives 0, which
// matches none of the modes expected in these tests.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next step reads it.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a private tree with its own TMPDIR, so a fallback folder can be recognised by
// its parent and counted.
class StagingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(tmp_); }

  std::unique_ptr<StagingFolder> make(std::map<std::string, std::string> vars = {}) {
    // emplace leaves a TMPDIR given by the caller as it is. HOME and XDG_CACHE_HOME stay unset
    // unless a test passes them, so the real ones cannot leak in.
    vars.emplace("TMPDIR", tmp_.string());
    return std::make_unique<StagingFolder>(env_of(std::move(vars)));
  }

  // A private fallback folder made in our TMPDIR.
  void expect_fallback(const fs::path& p) {
    EXPECT_EQ(p.parent_path(), tmp_);
    EXPECT_TRUE(p.filename().string().starts_with(kTempStagingPrefix)) << p;
    // The name is the prefix followed by 16 random characters.
    EXPECT_EQ(p.filename().string().size(), kTempStagingPrefix.size() + 16) << p;
    // symlink_status does not follow links, so a link to a directory would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(p))) << p;
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }

  // `cache`/staging is refused (with `error`, unless empty: whatever the OS
  // says), and a folder set there falls back, to the same place every time.
  void expect_refused_with_fallback(const fs::path& cache, const std::string& error) {
    // Called directly because dir() returns just a path and would not tell why the folder was
    // refused.
    const Status checked = ensure_private_dir(cache / "staging");
    ASSERT_FALSE(checked.ok());
    if (!error.empty()) {
      EXPECT_EQ(checked.error().message(), error);
    }
    auto folder = make();
    folder->set_location(FakeAppPaths(cache));
    const fs::path first = folder->dir();
    expect_fallback(first);
    // A StagingFolder makes one fallback folder and keeps it; a new one per call would scatter
    // files over several folders.
    EXPECT_EQ(folder->dir(), first);
  }

  // The order of these members matters: root_ is built from tree_ and tmp_ from root_, and members
  // are initialised in the order they are declared.
  TempDir tree_{"nembrosa-staging-test"};
  fs::path root_ = tree_.path();
  fs::path tmp_ = root_ / "tmp";
};

TEST_F(StagingFolderTest, RepairsAWideFolderTo0700) {
  const fs::path staging = root_ / "cache" / "staging";
  fs::create_directories(staging);
  // Set with chmod because the mode given by create_directories depends on the umask.
  ASSERT_EQ(::chmod(staging.c_str(), 0755), 0);

  auto folder = make();
  folder->set_location(FakeAppPaths(root_ / "cache"));
  EXPECT_EQ(folder->dir(), staging);
  EXPECT_EQ(mode_of(staging), 0700u);
}

TEST_F(StagingFolderTest, CreatesTheFolderAndRecreatesItAfterDeletion) {
  const fs::path staging = root_ / "a" / "b" / "staging";
  auto folder = make();
  folder->set_location(FakeAppPaths(root_ / "a" / "b"));

  EXPECT_EQ(folder->dir(), staging);
  EXPECT_EQ(mode_of(staging), 0700u);

  // Removing the folder between two calls shows that dir() looks again each time and does not rely
  // on what the first call found.
  fs::remove_all(staging);
  EXPECT_EQ(folder->dir(), staging);
  EXPECT_EQ(mode_of(staging), 0700u);
}

TEST_F(StagingFolderTest, UnusableFoldersFallBackOnEveryCall) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& staging)> make_unusable;
    std::string error;  // empty: whatever the OS says
  };
  // Target of the link case. Its mode is 0755 so that a chmod to 0700 passing through the link
  // would be seen at the end.
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);

  const std::vector<Case> cases{
      {"link to a directory",
       [&](const fs::path& s) {
         // Makes just the parent, leaving the staging name free for the link.
         fs::create_directories(s.parent_path());
         fs::create_directory_symlink(outside, s);
       },
       "not a directory (or a symlink)"},
      {"dangling link",
       [&](const fs::path& s) {
         fs::create_directories(s.parent_path());
         fs::create_symlink(root_ / "nowhere", s);
       },
       "not a directory (or a symlink)"},
      {"regular file",
       [&](const fs::path& s) {
         fs::create_directories(s.parent_path());
         write_file(s, "x");
       },
       "not a directory (or a symlink)"},
      {"parent is a file",
       [&](const fs::path& s) {
         // Stops one level higher and puts a file where the cache folder should be, so the staging
         // folder can be neither opened nor created.
         fs::create_directories(s.parent_path().parent_path());
         write_file(s.parent_path(), "x");
       },
       ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own cache folder, so what one leaves behind cannot affect the next.
    const fs::path cache = root_ / "case" / c.name;
    c.make_unusable(cache / "staging");
    expect_refused_with_fallback(cache, c.error);
  }

  // Nothing was changed through the link.
  EXPECT_EQ(mode_of(outside), 0755u);
  // The link is refused but left in place, neither removed nor replaced by a real folder.
  EXPECT_TRUE(is_link(root_ / "case" / "link to a directory" / "staging"));
}

TEST_F(StagingFolderTest, AFolderOfAnotherUserFallsBackAndKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  const fs::path cache = root_ / "cache";
  const fs::path staging = cache / "staging";
  fs::create_directories(staging);
  ASSERT_EQ(::chmod(staging.c_str(), 0755), 0);
  ASSERT_EQ(::chown(staging.c_str(), kOtherUid, kOtherUid), 0);

  expect_refused_with_fallback(cache, "folder is not owned by this user");
  // Root is able to chmod any folder, so the mode survives only if the owner is checked before the
  // mode is repaired.
  EXPECT_EQ(mode_of(staging), 0755u);
}

TEST_F(StagingFolderTest, FolderSwappedForALinkAfterVerificationIsRefused) {
  const fs::path staging = root_ / "cache" / "staging";
  auto folder = make();
  folder->set_location(FakeAppPaths(root_ / "cache"));
  // The first call accepts a real folder at this path, so the refusal below comes from a later
  // check of the same location.
  ASSERT_EQ(folder->dir(), staging);

  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  // fs::remove deletes a directory only when it is empty, which holds here as nothing has been
  // staged.
  fs::remove(staging);
  fs::create_directory_symlink(elsewhere, staging);
  expect_fallback(folder->dir());
}

TEST_F(StagingFolderTest, AnEarlierCallFixesTheLocation) {
  auto folder = make({{"XDG_CACHE_HOME", (root_ / "xdg").string()}});
  const fs::path from_env = root_ / "xdg" / "com.nembrosa.daverizezi" / "staging";
  EXPECT_EQ(folder->dir(), from_env);

  // Comes too late: the first dir() has settled the location, so this one is neither used nor
  // created.
  folder->set_location(FakeAppPaths(root_ / "other"));
  EXPECT_EQ(folder->dir(), from_env);
  EXPECT_FALSE(fs::exists(root_ / "other"));
}

TEST_F(StagingFolderTest, NoAppCacheDirUsesTheComputedFolder) {
  auto folder = make({{"XDG_CACHE_HOME", (root_ / "xdg").string()}});
  // With an error in place of the cache folder, the location is worked out from the environment as
  // if it had not been set.
  folder->set_location(FakeAppPaths(Error("no cache folder")));
  EXPECT_EQ(folder->dir(), root_ / "xdg" / "com.nembrosa.daverizezi" / "staging");
}

TEST_F(StagingFolderTest, CacheStagingDirFromTheEnvironment) {
  const std::string home = (root_ / "home").string();
  const std::string xdg = (root_ / "xdg").string();
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::optional<fs::path> expected;  // none: the fallback folder
  };
  // An empty XDG_CACHE_HOME counts as unset and HOME is used instead. A relative one does not pass
  // on to HOME, even when HOME is absolute; it leads straight to the fallback folder, as does a
  // relative or empty HOME.
  const std::vector<Case> cases{
      {"XDG_CACHE_HOME", {{"XDG_CACHE_HOME", xdg}}, fs::path(xdg) / "com.nembrosa.daverizezi/staging"},
      {"XDG_CACHE_HOME before HOME",
       {{"XDG_CACHE_HOME", xdg}, {"HOME", home}},
       fs::path(xdg) / "com.nembrosa.daverizezi/staging"},
      {"empty XDG_CACHE_HOME",
       {{"XDG_CACHE_HOME", ""}, {"HOME", home}},
       fs::path(home) / ".cache/com.nembrosa.daverizezi/staging"},
      {"relative XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "rel/cache"}, {"HOME", home}}, std::nullopt},
      {"relative HOME", {{"HOME", "rel/home"}}, std::nullopt},
      {"empty HOME", {{"HOME", ""}}, std::nullopt},
      {"neither", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = make(c.vars);
    const fs::path got = folder->cache_staging_dir();
    if (c.expected) {
      EXPECT_EQ(got, *c.expected);
    } else {
      expect_fallback(got);
      // Asking for the fallback directly gives the same folder, so both ways share the one that
      // was made first.
      EXPECT_EQ(got, folder->temp_staging_dir());
    }
  }
}

TEST_F(StagingFolderTest, ConcurrentFirstCallersShareOneFallbackFolder) {
  auto folder = make();
  // Sized before the threads start, so the elements stay where they are while each thread writes
  // to its own slot.
  std::vector<fs::path> seen(8);
  {
    // A jthread joins when destroyed, so the end of this block waits for the threads before the
    // results are read.
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&] { slot = folder->temp_staging_dir(); });
  }
  expect_fallback(seen.front());
  for (const auto& p : seen) EXPECT_EQ(p, seen.front());
  // A single entry in TMPDIR shows that no caller made a second folder and then dropped it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
}

// When no fallback folder can be made, the shared temp folder itself is used:
// as is, never chmod-ed (which root could do, closing it to everyone).
TEST_F(StagingFolderTest, LastResortIsTheTempFolderLeftUntouched) {
  // A TMPDIR so long that no name can be added to it.
  fs::path shared = root_;
  while (shared.string().size() < 4000) shared /= std::string(200, 'd');
  shared /= std::string(4080 - shared.string().size() - 1, 'e');
  fs::create_directories(shared);
  // World-writable with the sticky bit, as a shared temp folder usually is; chmod is used because
  // the umask would narrow the mode.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

  auto folder = StagingFolder(env_of({{"TMPDIR", shared.string()}}));
  // At 4080 bytes, adding a slash and 16 random characters already passes Linux's path limit of
  // 4096 bytes, whatever the prefix, so making the fallback folder fails.
  EXPECT_EQ(folder.temp_staging_dir(), shared);
  EXPECT_TRUE(folder.is_last_resort(shared));
  // A trailing slash still names the same folder, so a plain comparison of the texts would not be
  // enough.
  EXPECT_TRUE(folder.is_last_resort(shared.string() + "/"));
  EXPECT_FALSE(folder.is_last_resort(root_));

  // No XDG_CACHE_HOME nor HOME: the location itself becomes the shared folder.
  EXPECT_EQ(folder.dir(), shared);
  EXPECT_EQ(mode_of(shared), 01777u);
}

TEST(StagingTempDir, TmpdirOrSlashTmp) {
  EXPECT_EQ(system_temp_dir(env_of({{"TMPDIR", "/var/tmp/x"}})), fs::path("/var/tmp/x"));
  // An empty TMPDIR counts as unset; taken literally it would give an empty path.
  EXPECT_EQ(system_temp_dir(env_of({{"TMPDIR", ""}})), fs::path("/tmp"));
  EXPECT_EQ(system_temp_dir(env_of({})), fs::path("/tmp"));
}

TEST(StagingRandom, LengthAndAlphabet) {
  for (std::size_t n : {1u, 10u, 16u, 1000u}) {
    const std::string s = random_alphanumeric(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.find_first_not_of(kAlphabet), std::string::npos) << s;
  }
  // Two equal draws have odds of one in 62^16, about 5e28, so a failure here means the generator
  // repeats itself.
  EXPECT_NE(random_alphanumeric(16), random_alphanumeric(16));
}

TEST(StagingRandom, EveryCharacterTurnsUp) {
  // 6200 draws miss one of 62 characters with odds of about 1e-42; a wrong
  // shift or rejection bound would leave whole ranges out.
  const std::string s = random_alphanumeric(6200);
  const std::set<char> seen(s.begin(), s.end());
  EXPECT_EQ(seen.size(), kAlphabet.size());
}

class StagingPrivateFileTest : public ::testing::Test {
 protected:
  // No umask: the mode seen is the mode asked for.
  void SetUp() override { old_umask_ = ::umask(0); }
  // The umask belongs to the whole process, so it has to be put back for the tests that follow.
  void TearDown() override { ::umask(old_umask_); }

  TempDir tree_{"nembrosa-staging-test"};
  fs::path root_ = tree_.path();
  mode_t old_umask_ = 0;
};

TEST_F(StagingPrivateFileTest, CreatesA0600FileForWriting) {
  const fs::path p = root_ / "capture.wav";
  auto fd = create_private_file(p);
  ASSERT_TRUE(fd.ok()) << fd.error().chain_text();
  EXPECT_EQ(mode_of(p), 0600u);
  // Writing through the returned descriptor shows that it was opened for writing and not just
  // created.
  EXPECT_EQ(::write(fd->get(), "abc", 3), 3);
  // Closes the descriptor before the file is read back by name.
  fd->reset();
  EXPECT_EQ(read_file(p), "abc");
}

TEST_F(StagingPrivateFileTest, RefusesWhateverIsAlreadyThere) {
  const fs::path existing = root_ / "existing";
  const fs::path target = root_ / "target";
  write_file(existing, "old");
  write_file(target, "old");
  fs::create_symlink(target, root_ / "link");
  fs::create_symlink(root_ / "missing", root_ / "dangling");

  // The dangling link is the subtle case: an open with O_CREAT but without O_EXCL would follow it
  // and create the file it points to.
  for (const char* name : {"existing", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto fd = create_private_file(root_ / name);
    ASSERT_FALSE(fd.ok());
    // The message has to name the path, so that a log line tells which file was in the way.
    EXPECT_NE(fd.error().message().find((root_ / name).string()), std::string::npos);
  }
  EXPECT_EQ(read_file(existing), "old");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

class FsUtilTest : public ::testing::Test {
 protected:
  TempDir tree_{"nembrosa-staging-test"};
  fs::path root_ = tree_.path();
};

TEST_F(FsUtilTest, RemoveTreeNeverFollowsLinks) {
  // Lies outside the doomed tree and is reached from it through links to a folder and to a file,
  // at different depths.
  const fs::path victim = root_ / "victim";
  fs::create_directories(victim / "sub");
  write_file(victim / "keep.txt", "keep");

  const fs::path doomed = root_ / "doomed";
  fs::create_directories(doomed / "sub" / "deeper");
  write_file(doomed / "a.txt", "a");
  write_file(doomed / "sub" / "b.txt", "b");
  fs::create_directory_symlink(victim, doomed / "link_to_dir");
  fs::create_symlink(victim / "keep.txt", doomed / "sub" / "deeper" / "link_to_file");
  fs::create_symlink(root_ / "nowhere", doomed / "dangling");
  // Opening a fifo for reading normally waits for a writer, so a removal that opened each entry to
  // see what it is could hang here.
  ASSERT_EQ(::mkfifo((doomed / "fifo").c_str(), 0600), 0);

  const Status removed = remove_tree(doomed);
  ASSERT_TRUE(removed.ok()) << removed.error().chain_text();
  // Looks at the entry itself, so even a dangling link left under this name would count as still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(doomed)));
  EXPECT_EQ(read_file(victim / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(victim / "sub"));
}

TEST_F(FsUtilTest, RemoveTreeOfALinkRemovesOnlyTheLink) {
  const fs::path victim = root_ / "victim";
  fs::create_directory(victim);
  write_file(victim / "keep.txt", "keep");
  // Here the starting path is itself a link, so the rule must hold for the top entry and not just
  // for entries found inside.
  fs::create_directory_symlink(victim, root_ / "link");

  ASSERT_TRUE(remove_tree(root_ / "link").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
  EXPECT_EQ(read_file(victim / "keep.txt"), "keep");
}

TEST_F(FsUtilTest, RemoveTreeReportsWhatFailed) {
  const Status missing = remove_tree(root_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find((root_ / "missing").string()), std::string::npos);
  ASSERT_FALSE(missing.error().causes().empty());
  // Error 2 is ENOENT on Linux; the last cause carries the system's own reason, while the message
  // above names the path.
  EXPECT_NE(missing.error().causes().back().find("os error 2"), std::string::npos);
}

// Paths that name no entry of their own are refused, and nothing is removed.
// Each would only reach into this test's own folder if the guard gave way.
TEST_F(FsUtilTest, RemoveTreeRefusesPathsWithoutAName) {
  const fs::path keep = root_ / "keep";
  fs::create_directories(keep / "sub");
  write_file(keep / "sub" / "file.txt", "keep");

  // These paths end in a dot, two dots or a slash after them. Resolved, "sub/.." would mean the
  // keep folder itself and "keep/.." its parent, so the refusal has to look at the last component
  // as written.
  for (const fs::path& p : {keep / ".", keep / "..", keep / "sub" / "..", keep / "./", keep / "sub" / "../"}) {
    SCOPED_TRACE(p.string());
    const Status removed = remove_tree(p);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().message(), "cannot remove " + p.string() + ": not a removable entry");
  }
  // The empty path, from inside the folder: like "/", it has no last component.
  const fs::path cwd = fs::current_path();
  fs::current_path(keep / "sub");
  const Status empty = remove_tree("");
  // The working directory is shared by the whole process and is restored before the assertions,
  // since a failed ASSERT returns from the test at once.
  fs::current_path(cwd);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "cannot remove : not a removable entry");

  EXPECT_EQ(read_file(keep / "sub" / "file.txt"), "keep");
}

TEST_F(FsUtilTest, ListsNamesAndLeavesTheDescriptorUsable) {
  write_file(root_ / "a", "");
  write_file(root_ / ".hidden", "");
  fs::create_directory(root_ / "dir");

  auto dir = open_directory(root_);
  ASSERT_TRUE(dir.ok());
  // The read position belongs to the open directory and is shared with duplicates of its
  // descriptor, so a listing that did not start from the beginning would find nothing in the
  // second round.
  for (int round = 0; round < 2; ++round) {
    auto names = list_directory(dir->get());
    ASSERT_TRUE(names.ok());
    // Compared as sets because directory order is not fixed. Hidden names are listed, but "." and
    // ".." are not.
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
              (std::set<std::string>{"a", ".hidden", "dir"}));
  }
  EXPECT_TRUE(remove_tree_at(dir->get(), "dir").ok());
  EXPECT_FALSE(fs::exists(root_ / "dir"));
}

TEST_F(FsUtilTest, OpenDirectoryAtRefusesALink) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  auto dir = open_directory(root_);
  ASSERT_TRUE(dir.ok());
  // The real folder opens through the same descriptor, so the refusal on the next line is due to
  // the link.
  EXPECT_TRUE(open_directory_at(dir->get(), "real").ok());
  EXPECT_FALSE(open_directory_at(dir->get(), "link").ok());

  auto missing = open_directory_if_exists(root_ / "missing");
  // Absence is not an error here: the Result is ok and holds an empty optional, which callers must
  // check separately.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(FsUtilFd, ClosesExactlyOnce) {
  // Opened with O_CLOEXEC so that F_GETFD gives exactly FD_CLOEXEC for as long as the descriptor
  // is open.
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT: checking the moved-from state
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    // After a move construction and a move assignment the descriptor is still open, so handing it
    // over closed nothing.
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  // F_GETFD fails on a closed descriptor, which shows that the last owner closed it at the end of
  // the block.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
