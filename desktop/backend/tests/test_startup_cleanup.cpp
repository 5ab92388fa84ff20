/*
 * Checks the startup sweeps that remove old logs, legacy temp folders, aged staged entries and
 * updater leftovers. The fixture builds separate log, temp, staging and outside folders and passes
 * them in through CleanupOptions together with a fixed clock, so ages are exact and nothing
 * depends on real user folders. Most tests run one sweep and then look at which entries are still
 * present. The last ones call run_cleanup, which runs the sweeps together, to show how a failure
 * in one affects the others.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/startup_cleanup.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace nembrosa;
using nembrosa::test::TempDir;
using std::chrono::seconds;

namespace {

constexpr uid_t kOtherUid = 65534;
// One day in seconds, the age beyond which staged entries are removed.
constexpr long kDay = 86'400;

// Looks at the entry itself: a dangling link counts as present, and a link whose target is gone is
// not mistaken for a removed one.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {logs_, temp_, staging_, outside_}) fs::create_directory(d);
    ASSERT_EQ(::chmod(staging_.c_str(), 0700), 0);
  }

  CleanupOptions options() {
    CleanupOptions o;
    // Names the log in use, which the log sweep must spare; the file exists only in tests that
    // create it.
    o.log_file_path = [this]() -> Result<fs::path> { return logs_ / "log_2025-06-15.txt"; };
    o.logs_folder = [this]() -> Result<fs::path> { return logs_; };
    o.temp_dir = temp_;
    // Reads the fixture when called, so a test may change staging_ or last_resort_ even after
    // building the options, whereas temp_dir above is copied at once.
    o.staging = [this] { return StagingLocation{staging_, last_resort_}; };
    o.now = [this] { return now_; };
    return o;
  }

  void file(const fs::path& p) { std::ofstream(p) << "x"; }

  // Sets the entry's own modification time (a link's, not its target's).
  void age(const fs::path& p, long age_seconds) {
    // Counted back from the fixed now_, not from the real clock; a negative age gives a time in
    // the future.
    const auto t = now_ - seconds(age_seconds);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    timespec times[2];
    // Sets access and modification time alike. With now_ at 1750000000.25 s, an age of one day
    // gives 1749913600 s and 250000000 ns, so the quarter second is kept and the one-day limit can
    // be met exactly.
    for (auto& ts : times) {
      ts.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  TempDir tree_{"nembrosa-cleanup-test"};
  fs::path root_ = tree_.path();
  fs::path logs_ = root_ / "logs";
  fs::path temp_ = root_ / "tmp";
  fs::path staging_ = root_ / "staging";
  fs::path outside_ = root_ / "outside";
  bool last_resort_ = false;
  std::chrono::system_clock::time_point now_{seconds(1'750'000'000) + std::chrono::milliseconds(250)};
};

TEST(CleanupSearchText, DropsOneSlashThenOneBackslash) {
  EXPECT_EQ(search_text("/tmp", "p*"), "/tmp/p*");
  EXPECT_EQ(search_text("/tmp/", "p*"), "/tmp/p*");
  // The text is /tmp\/ : dropping the slash bares the backslash, which is then dropped too.
  EXPECT_EQ(search_text("/tmp\\/", "p*"), "/tmp/p*");
  // Just one slash is taken off before the separator is added, so a double slash stays double.
  EXPECT_EQ(search_text("/tmp//", "p*"), "/tmp//p*");
  // The root shrinks to nothing and gets its slash back from the separator.
  EXPECT_EQ(search_text("/", "p*"), "/p*");
}

TEST_F(CleanupTest, OldLogsGoTheCurrentLogAndOtherFilesStay) {
  // A match begins with "log" and ends in ".txt", so logger.txt goes too. mylog.txt fails at the
  // start and log.txt.bak at the end, while log_2025-06-15.txt matches but is kept as the current
  // log.
  for (const char* name : {"log_2025-06-14.txt", "log.txt", "logger.txt", "log_2025-06-15.txt",
                           "app_config.json", "mylog.txt", "log.txt.bak"})
    file(logs_ / name);
  file(outside_ / "target.txt");
  // Matches by name, so the link goes while the file it points to must stay.
  fs::create_symlink(outside_ / "target.txt", logs_ / "log_link.txt");

  const Status s = clean_old_logs(options());
  ASSERT_TRUE(s.ok()) << s.error().chain_text();
  for (const char* gone : {"log_2025-06-14.txt", "log.txt", "logger.txt", "log_link.txt"})
    EXPECT_FALSE(present(logs_ / gone)) << gone;
  for (const char* kept : {"log_2025-06-15.txt", "app_config.json", "mylog.txt", "log.txt.bak"})
    EXPECT_TRUE(present(logs_ / kept)) << kept;
  EXPECT_TRUE(present(outside_ / "target.txt"));
}

TEST_F(CleanupTest, ADirectoryNamedLikeALogStopsTheLogSweep) {
  fs::create_directory(logs_ / "log_a.txt");
  file(logs_ / "log_b.txt");

  // The directory matches the pattern but cannot be removed as a file, so the sweep ends with an
  // error that names it.
  const Status s = clean_old_logs(options());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("log_a.txt"), std::string::npos);
  EXPECT_TRUE(present(logs_ / "log_a.txt"));
  EXPECT_TRUE(present(logs_ / "log_b.txt"));  // after the stop, in name order
}

TEST_F(CleanupTest, LogSweepWithoutItsFolders) {
  file(logs_ / "log_old.txt");
  CleanupOptions o = options();
  o.log_file_path = []() -> Result<fs::path> { return Error("no config dir"); };
  // Without the path of the current log the sweep cannot tell which file to spare, so it passes
  // the error on and removes nothing.
  const Status s = clean_old_logs(o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "no config dir");
  EXPECT_TRUE(present(logs_ / "log_old.txt"));

  // A logs folder that does not exist yet has nothing to clean.
  o = options();
  o.logs_folder = [this]() -> Result<fs::path> { return root_ / "no-logs"; };
  EXPECT_TRUE(clean_old_logs(o).ok());
}

TEST_F(CleanupTest, LegacySweepRemovesOnlyRealFolders) {
  fs::create_directories(outside_ / "dir");
  file(outside_ / "dir" / "keep");
  const fs::path legacy = temp_ / "nembrosa_daverizezi_temp";
  fs::create_directories(legacy / "nested");
  file(legacy / "nested" / "f");
  // A link deep inside a folder that will be removed; following it would delete the keep file
  // outside.
  fs::create_directory_symlink(outside_ / "dir", legacy / "nested" / "link");
  fs::create_directory(temp_ / "nembrosa_daverizezi_temp_2");
  file(temp_ / "nembrosa_daverizezi_temp.txt");
  // Matches the prefix and leads to a directory, but is a link and so is kept, as is the plain
  // file above.
  fs::create_directory_symlink(outside_ / "dir", temp_ / "nembrosa_daverizezi_templink");
  fs::create_directory(temp_ / "other_dir");

  ASSERT_TRUE(clean_legacy_temp_folders(options()).ok());
  EXPECT_FALSE(present(legacy));
  EXPECT_FALSE(present(temp_ / "nembrosa_daverizezi_temp_2"));
  EXPECT_TRUE(present(temp_ / "nembrosa_daverizezi_temp.txt"));
  EXPECT_TRUE(present(temp_ / "nembrosa_daverizezi_templink"));
  EXPECT_TRUE(present(temp_ / "other_dir"));
  EXPECT_TRUE(present(outside_ / "dir" / "keep"));
}

TEST_F(CleanupTest, StagedEntriesOlderThanADayGo) {
  struct Case {
    const char* name;
    long age;
    bool kept;
  };
  // The limit itself is kept: at 86400 s an entry stays and at 86401 s it goes. A time in the
  // future counts as new.
  const std::vector<Case> cases{
      {"future", -100, true},          {"fresh", 0, true},
      {"almost", kDay - 1, true},      {"exactly_a_day", kDay, true},
      {"a_second_more", kDay + 1, false}, {"ten_days", 10 * kDay, false},
  };
  for (const auto& c : cases) {
    file(staging_ / c.name);
    age(staging_ / c.name, c.age);
  }
  // A folder goes whole by its own age, whatever is inside.
  fs::create_directories(staging_ / "old_dir" / "sub");
  file(staging_ / "old_dir" / "sub" / "fresh");
  // Done last, because making an entry inside a folder renews that folder's modification time.
  age(staging_ / "old_dir", kDay + 1);

  clean_old_staged_files(options());
  for (const auto& c : cases) EXPECT_EQ(present(staging_ / c.name), c.kept) << c.name;
  EXPECT_FALSE(present(staging_ / "old_dir"));
  EXPECT_TRUE(present(staging_));
}

TEST_F(CleanupTest, StagedLinksGoAsLinksByTheirOwnAge) {
  const fs::path target = outside_ / "old_dir";
  fs::create_directory(target);
  file(target / "keep");
  age(target, 10 * kDay);
  fs::create_directory_symlink(target, staging_ / "old_link");
  age(staging_ / "old_link", 10 * kDay);
  // Keeps the time of its creation, so it stays although the folder it points to is ten days old.
  fs::create_directory_symlink(target, staging_ / "fresh_link");

  clean_old_staged_files(options());
  EXPECT_FALSE(present(staging_ / "old_link"));
  EXPECT_TRUE(present(staging_ / "fresh_link"));
  EXPECT_TRUE(present(target / "keep"));
}

TEST_F(CleanupTest, StagingSweepSkipsTheSharedTempFolder) {
  staging_ = temp_;
  // Marks the staging location as the shared temp folder. Without this flag the ten-day-old file
  // below would be old enough to be removed, though it may belong to another program.
  last_resort_ = true;
  file(temp_ / "someone_elses");
  age(temp_ / "someone_elses", 10 * kDay);

  clean_old_staged_files(options());
  EXPECT_TRUE(present(temp_ / "someone_elses"));
}

TEST_F(CleanupTest, UpdaterSweepRemovesUpdaterFoldersOnly) {
  fs::create_directory(outside_ / "target");
  file(outside_ / "target" / "keep");
  // The staging folder is placed in the temp folder under a name the updater sweep matches, so it
  // survives only if the sweep compares paths with the staging location.
  staging_ = temp_ / "nembrosa-transcribe-updater-staging";
  fs::create_directory(staging_);

  // A folder goes, and so does a link that leads to a folder, though as a link, with its target
  // untouched. This differs from the legacy sweep, which keeps such links. A plain file and a
  // dangling link stay.
  const std::vector<std::pair<const char*, bool>> expected{
      {"nembrosa-transcribe-updater-1", false},
      {"nembrosa-transcribe-v2-updater-x", false},
      {"nembrosa-transcribe-updater-link", false},
      {"nembrosa-transcribe-staging-AbCdEf0123456789", true},
      {"nembrosa-transcribe-updater.log", true},
      {"nembrosa-transcribe-updater-dangling", true},
      {"nembrosa-transcribe-updater-staging", true},
  };
  fs::create_directories(temp_ / "nembrosa-transcribe-updater-1" / "sub");
  fs::create_directory(temp_ / "nembrosa-transcribe-v2-updater-x");
  fs::create_directory_symlink(outside_ / "target", temp_ / "nembrosa-transcribe-updater-link");
  fs::create_directory(temp_ / "nembrosa-transcribe-staging-AbCdEf0123456789");
  file(temp_ / "nembrosa-transcribe-updater.log");
  fs::create_symlink(root_ / "nowhere", temp_ / "nembrosa-transcribe-updater-dangling");

  ASSERT_TRUE(clean_updater_leftovers(options()).ok());
  for (const auto& [name, kept] : expected) EXPECT_EQ(present(temp_ / name), kept) << name;
  EXPECT_TRUE(present(outside_ / "target" / "keep"));
}

TEST_F(CleanupTest, OtherUsersMatchesAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::vector<fs::path> theirs{
      logs_ / "log_theirs.txt",
      temp_ / "nembrosa_daverizezi_temp_theirs",
      staging_ / "theirs",
      temp_ / "nembrosa-transcribe-updater-theirs",
  };
  const std::vector<fs::path> ours{
      logs_ / "log_ours.txt",
      temp_ / "nembrosa_daverizezi_temp_ours",
      staging_ / "ours",
      temp_ / "nembrosa-transcribe-updater-ours",
  };
  // Both lists have the same order, one entry per sweep: log file, legacy folder, staged file,
  // updater folder. The staged file alone needs an age, since the other three are matched by name.
  for (const auto* set : {&theirs, &ours}) {
    file((*set)[0]);
    fs::create_directory((*set)[1]);
    file((*set)[2]);
    fs::create_directory((*set)[3]);
    age((*set)[2], 2 * kDay);
  }
  // lchown changes the entry itself and would not follow a link.
  for (const auto& p : theirs) ASSERT_EQ(::lchown(p.c_str(), kOtherUid, kOtherUid), 0) << p;

  run_cleanup(options());
  for (const auto& p : theirs) EXPECT_TRUE(present(p)) << p;
  // These have the same kinds of names and ages, so their removal shows that ownership alone kept
  // the others.
  for (const auto& p : ours) EXPECT_FALSE(present(p)) << p;
}

TEST_F(CleanupTest, AnUnsearchableTempFolderSkipsTheStagingSweep) {
  const fs::path loop = root_ / "loop";
  // A link to itself can never be resolved, so searching this folder fails even for root, which a
  // folder without permissions would not ensure.
  fs::create_symlink(loop, loop);
  CleanupOptions o = options();
  o.temp_dir = loop;
  file(staging_ / "old");
  age(staging_ / "old", 2 * kDay);

  EXPECT_FALSE(clean_legacy_temp_folders(o).ok());
  // The staged file is two days old and would normally go. It stays because run_cleanup does not
  // reach the staging sweep once the legacy sweep has failed.
  run_cleanup(o);
  EXPECT_TRUE(present(staging_ / "old"));
}

TEST_F(CleanupTest, AMissingStagingFolderDoesNotStopTheOtherSweeps) {
  fs::remove(staging_);
  file(logs_ / "log_old.txt");
  fs::create_directory(temp_ / "nembrosa-transcribe-updater-1");

  // The log and the updater folder belong to different sweeps, and both must be gone although the
  // staging sweep has no folder to read.
  run_cleanup(options());
  EXPECT_FALSE(present(logs_ / "log_old.txt"));
  EXPECT_FALSE(present(temp_ / "nembrosa-transcribe-updater-1"));
}

}  // namespace
