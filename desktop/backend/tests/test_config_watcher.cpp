#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_watcher.hpp"
#include "shell/store_plugin.hpp"
#include "support/temp_dir.hpp"

using nembrosa::test::TempDir;

namespace fs = std::filesystem;
using namespace nembrosa;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {


void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Counts the batches a FolderWatch reports, with the time of each.
struct Batches {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;

  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex);
      at.push_back(Clock::now());
      cv.notify_all();
    };
  }
  std::size_t wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return at.size() >= n; });
    return at.size();
  }
};

}  // namespace

TEST(ConfigWatcher, OnlyNoticesAboutTheConfigFileAreRelevant) {
  const fs::path dir = "/data/com.nembrosa.daverizezi";
  struct Case {
    WatchNotice notice;
    bool relevant;
  };
  const std::vector<Case> cases = {
      {{{dir / "app_config.json"}, {}}, true},
      {{{dir / "models" / "app_config.json"}, {}}, true},
      {{{dir / "ggml-base.bin", dir / "app_config.json"}, {}}, true},  // a rename names both
      {{{dir / "app_config.json.tmp"}, {}}, false},
      {{{dir / ".app_config.json.0123456789abcdef.save"}, {}}, false},
      {{{dir / "App_Config.json"}, {}}, false},
      {{{dir / "app_config.json "}, {}}, false},
      {{{dir}, {}}, false},
      {{{}, {}}, false},
      {{{dir / "app_config.json"}, std::string("queue overflow")}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& p : c.notice.paths) shown += p.string() + " ";
    EXPECT_EQ(is_config_file_event(c.notice), c.relevant) << shown;
  }
}

TEST(ConfigWatcher, ParseConfigObjectTakesOneObjectOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true},
      {" \t\r\n{\"a\": [1, {\"b\": null}]}\n", true},
      {"[]", false},
      {"null", false},
      {"1", false},
      {"\"{}\"", false},
      {"{} x", false},
      {"{}{}", false},
      {"{\"a\": 1,}", false},
      {"{\"a\": 1, \"a\": 2}", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    auto r = parse_config_object(text);
    EXPECT_EQ(r.ok(), ok) << text;
  }
  auto arr = parse_config_object("[]");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().short_form(), "invalid type: sequence, expected a map");
}

TEST(ConfigWatcher, ApplyConfigFileTellsOwnSavesFromOutsideEdits) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  auto opened = ConfigStore::open(file, ConfigStoreOptions{std::nullopt});
  ASSERT_TRUE(opened.ok());
  ConfigStore& s = **opened;

  auto missing = apply_config_file(s, file);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, std::nullopt);

  s.set("a", 1);
  ASSERT_TRUE(s.save().ok());
  s.set("late", true);
  auto own = apply_config_file(s, file);
  ASSERT_TRUE(own.ok()) << own.error().full_form();
  EXPECT_EQ(*own, std::nullopt);

  write_text(file, R"({"a": 2})");
  auto outside = apply_config_file(s, file);
  ASSERT_TRUE(outside.ok()) << outside.error().full_form();
  EXPECT_EQ(*outside, (json{{"a", 2}, {"late", true}}));

  // The last one: 70,000 levels deep, which the store could not even copy.
  const std::string deep = "{\"k\":" + std::string(69'999, '[') + std::string(69'999, ']') + "}";
  for (const std::string& text : {std::string("[]"), std::string("null"), std::string("{\"a\": "), deep}) {
    write_text(file, text);
    auto bad = apply_config_file(s, file);
    ASSERT_FALSE(bad.ok()) << text.substr(0, 20);
    EXPECT_NE(bad.error().full_form().find("app_config.json is not a JSON object"), std::string::npos)
        << bad.error().full_form();
    EXPECT_EQ(s.entries(), (json{{"a", 2}, {"late", true}})) << text.substr(0, 20);
  }
  // A FIFO put in its place is refused at once, not waited on for a writer.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = apply_config_file(s, file);
  ASSERT_FALSE(fifo.ok());
  EXPECT_NE(fifo.error().full_form().find("not a regular file"), std::string::npos) << fifo.error().full_form();
}

TEST(ConfigWatcher, ASaveDuringTheWatchersLookIsNeitherUndoneNorAnnounced) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  auto opened = ConfigStore::open(file, ConfigStoreOptions{std::nullopt});
  ASSERT_TRUE(opened.ok());
  ConfigStore& s = **opened;
  s.set("n", 0);
  ASSERT_TRUE(s.save().ok());

  // The watcher looking again and again, as a busy folder makes it, while
  // the store saves: nobody else touches the file, so nothing is an edit.
  std::atomic<bool> stop{false};
  std::atomic<int> announced{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      auto applied = apply_config_file(s, file);
      if (!applied.ok() || *applied) ++announced;
    }
  });
  int reverted = 0;
  for (int i = 1; i <= 300; ++i) {
    s.set("n", i);
    ASSERT_TRUE(s.save().ok());
    if (s.get("n") != json(i)) ++reverted;
  }
  stop.store(true);
  watcher.join();
  EXPECT_EQ(reverted, 0);
  EXPECT_EQ(announced.load(), 0);
  EXPECT_EQ(s.get("n"), json(300));
}

TEST(ConfigWatcher, AWriteAndRenameIsOneBatchAfterTheQuietPeriod) {
  // The editor's steps below are 50 ms apart; on a busy machine this thread
  // can be late by more than the quiet period, and then two batches are
  // right. Such a try proves nothing and is done again in a new folder. A gap
  // is bounded by the clock read before one step and after the next.
  for (int attempt = 1;; ++attempt) {
    TempDir t;
    Batches batches;
    auto watch = FolderWatch::start(t.path(), 200ms, batches.callback());
    ASSERT_TRUE(watch.ok()) << watch.error().full_form();

    // Other files of the folder, the command's temporary file among them, are not relevant.
    write_text(t.path() / "ggml-base.bin", "model");
    write_text(t.path() / "app_config.json.tmp", "{}");
    fs::rename(t.path() / "app_config.json.tmp", t.path() / "elsewhere.json");
    EXPECT_EQ(batches.wait_for_count(1, 600ms), 0u);

    // An editor's way: a new file, written in pieces, renamed over the old one.
    std::vector<Clock::time_point> before, after;
    const auto step = [&](auto&& act) {
      before.push_back(Clock::now());
      act();
      after.push_back(Clock::now());
    };
    Clock::time_point last;
    step([&] { write_text(t.path() / "app_config.json", "{}"); });
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) {
      step([&] { write_text(t.path() / ".edit.swp", std::string(100 * (i + 1), 'x')); });
      std::this_thread::sleep_for(50ms);
    }
    step([&] {
      write_text(t.path() / "app_config.json.new", R"({"a": 1})");
      // Read before the rename: the batch can end no sooner than a quiet period after this.
      last = Clock::now();
      fs::rename(t.path() / "app_config.json.new", t.path() / "app_config.json");
    });
    bool quick = true;
    for (std::size_t i = 1; i < before.size(); ++i) quick = quick && after[i] - before[i - 1] < 180ms;
    if (!quick) {
      ASSERT_LT(attempt, 5) << "this thread was late in every try";
      continue;
    }
    ASSERT_EQ(batches.wait_for_count(1, 2000ms), 1u);
    EXPECT_EQ(batches.wait_for_count(2, 600ms), 1u);
    EXPECT_GE(batches.at[0] - last, 190ms);

    // Deleting the file is a relevant notification too (the handler drops it).
    fs::remove(t.path() / "app_config.json");
    EXPECT_EQ(batches.wait_for_count(2, 2000ms), 2u);
    break;
  }
}

TEST(ConfigWatcher, StopsWhenDestroyedAndWhenTheFolderGoes) {
  {
    TempDir t;
    Batches batches;
    auto watch = FolderWatch::start(t.path(), 200ms, batches.callback());
    ASSERT_TRUE(watch.ok());
    const auto before = Clock::now();
    watch->reset();
    EXPECT_LT(Clock::now() - before, 1000ms);
  }
  {
    TempDir t;
    fs::create_directories(t.path() / "data");
    Batches batches;
    auto watch = FolderWatch::start(t.path() / "data", 200ms, batches.callback());
    ASSERT_TRUE(watch.ok());
    fs::remove_all(t.path() / "data");
    std::this_thread::sleep_for(300ms);
    const auto before = Clock::now();
    watch->reset();  // the loop has ended by itself: nothing to wait for
    EXPECT_LT(Clock::now() - before, 500ms);
  }
  TempDir t;
  auto missing = FolderWatch::start(t.path() / "absent", 200ms, [] {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full_form().find("watch "), std::string::npos) << missing.error().full_form();
}

TEST(StorePlugin, StorePathsStayInsideTheDataFolder) {
  TempDir t;
  const auto data = t.path() / "data";
  fs::create_directories(data / "sub");
  fs::create_directories(t.path() / "outside");
  fs::create_symlink(t.path() / "outside", data / "escape");
  fs::create_symlink(data / "sub", data / "inner");
  struct Case {
    std::string name;
    std::optional<fs::path> want;  // none: refused
  };
  const std::vector<Case> cases = {
      {"app_config.json", data / "app_config.json"},
      {"./app_config.json", data / "app_config.json"},
      {"sub/settings.json", data / "sub" / "settings.json"},
      {"sub//x.json", data / "sub" / "x.json"},
      {"inner/x.json", data / "inner" / "x.json"},
      {"new/folder/x.json", data / "new" / "folder" / "x.json"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"sub/", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {(data / "app_config.json").string(), std::nullopt},
      {"../app_config.json", std::nullopt},
      {"sub/../../x.json", std::nullopt},
      {"sub/../x.json", std::nullopt},
      {"..", std::nullopt},
      {"escape/x.json", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = shell::resolve_store_path(data, c.name);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_form();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      EXPECT_FALSE(r.ok()) << c.name << " was admitted as " << (r.ok() ? r->string() : "");
    }
  }
}
