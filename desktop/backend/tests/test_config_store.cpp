/*
 * Drives ConfigStore, which keeps one JSON object in memory for one file, against real files in a
 * temporary folder. Changes made by set(), remove() and clear() stay unsaved until an explicit or
 * delayed save writes them, while reload() drops them for what the file holds. Edits made outside
 * come in through apply_external() or the next save(), and there unsaved keys win over the file.
 * Many tests turn the delayed save off and write by hand, which fixes the order of their steps;
 * where it is on, they wait on a real clock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config_store.hpp"
#include "log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

using nembrosa::test::mode_of;
using nembrosa::test::read_text;
using nembrosa::test::TempDir;
using nembrosa::test::write_text;

namespace fs = std::filesystem;
using namespace nembrosa;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Sorted, because a directory iterator promises no order. Hidden files are listed too, so a
// leftover temporary file shows up in the comparisons.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ASSERT cannot be used in a function that returns a value, so a failure is recorded and null
// returned; callers assert the pointer before using it.
std::shared_ptr<ConfigStore> open_or_die(const fs::path& p, ConfigStoreOptions o = {}) {
  auto s = ConfigStore::open(p, o);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().full_form();
    return nullptr;
  }
  return *s;
}

// Polls `pred` for up to `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return pred();
}

// No save delay: the tests using this write the file through save() themselves.
const ConfigStoreOptions kManual{std::nullopt};

}  // namespace

TEST(ConfigStore, OneStorePerFileWhateverThePathSpelling) {
  TempDir t;
  fs::create_directories(t.path() / "real");
  fs::create_symlink(t.path() / "real", t.path() / "link");
  // Held until the end of the test, so the later opens and find() meet a store that is still in
  // use.
  auto first = open_or_die(t.path() / "real" / "app_config.json", kManual);
  ASSERT_TRUE(first);
  first->set("k", 1);

  const std::vector<fs::path> same = {
      t.path() / "real" / "app_config.json",
      t.path() / "real" / "." / "app_config.json",
      t.path() / "real" / "sub" / ".." / "app_config.json",
      t.path() / "link" / "app_config.json",
  };
  // These opens pass default options, yet must return the store opened with kManual. The folder
  // "sub" was never created, so its ".." has to resolve without one.
  for (const auto& p : same) {
    auto s = open_or_die(p);
    ASSERT_TRUE(s) << p;
    EXPECT_EQ(s.get(), first.get()) << p;
    EXPECT_EQ(s->get("k"), json(1)) << p;
  }
  auto other = open_or_die(t.path() / "real" / "other.json", kManual);
  ASSERT_TRUE(other);
  EXPECT_NE(other.get(), first.get());
  EXPECT_FALSE(other->has("k"));
  // find() gives the open store under another spelling of its path, and null for a file nobody
  // opened, rather than opening it.
  EXPECT_EQ(ConfigStore::find(t.path() / "link" / "app_config.json").get(), first.get());
  EXPECT_EQ(ConfigStore::find(t.path() / "real" / "never-opened.json"), nullptr);
}

// The names in `dir` other than `name`.
std::vector<std::string> others_in(const fs::path& dir, const std::string& name) {
  auto all = names_in(dir);
  all.erase(std::remove(all.begin(), all.end(), name), all.end());
  return all;
}

// Matched against the whole name, with eight digits for the date and six for the time, as in
// app_config.json.bad-20261217T100405Z.
const std::regex kSetAside(R"(app_config\.json\.bad-\d{8}T\d{6}Z)");

TEST(ConfigStore, AFirstOpenOfAnUnusableFileStartsEmptyAndKeepsTheFileAside) {
  // 70,000 levels deep (140 KB): copying or writing it would overflow the stack.
  const std::string deep = "{\"k\":" + std::string(69'999, '[') + std::string(69'999, ']') + "}";
  // Some of these are valid JSON but no object. The repeated key would even pass nlohmann's
  // default parse, which keeps the last value, so the store has to be stricter than that.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"truncated", "{\"a\": 1"},
      {"array", "[1, 2]"},
      {"null", "null"},
      {"string", "\"text\""},
      {"repeated key", "{\"a\": 1, \"a\": 2}"},
      {"bad utf-8", "{\"a\": \"\xff\"}"},
      {"trailing text", "{} {}"},
      {"nested 70,000 deep", deep},
  };
  for (const auto& [name, text] : cases) {
    TempDir t;
    const auto file = t.path() / "app_config.json";
    write_text(file, text);
    ::chmod(file.c_str(), 0644);
    auto s = open_or_die(file, kManual);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->entries(), json::object()) << name;
    EXPECT_EQ(s->length(), 0u) << name;
    // The file is kept beside, byte for byte and private, where no save reaches it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << name;
    const auto aside = others_in(t.path(), "app_config.json");
    // Must end the test on a mismatch, since aside[0] is read next.
    ASSERT_EQ(aside.size(), 1u) << name;
    EXPECT_TRUE(std::regex_match(aside[0], kSetAside)) << aside[0];
    EXPECT_EQ(read_text(t.path() / aside[0]), text) << name;
    // The file was 0644 before the open, so 0600 shows that setting it aside also took away the
    // access of others.
    EXPECT_EQ(mode_of(t.path() / aside[0]), 0600u) << name;
    s->set("new", 1);
    ASSERT_TRUE(s->save().ok()) << name;
    EXPECT_EQ(json::parse(read_text(file)), (json{{"new", 1}})) << name;
    EXPECT_EQ(read_text(t.path() / aside[0]), text) << name;
  }

  // A missing file is a first start: nothing to keep.
  {
    TempDir t;
    auto s = open_or_die(t.path() / "app_config.json", kManual);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->length(), 0u);
    // Opening alone writes nothing: neither a new config file nor a set-aside one appears.
    EXPECT_TRUE(names_in(t.path()).empty());
  }

  // What is no regular file is not read (a FIFO would wait for a writer) but kept aside too.
  for (const std::string kind : {"fifo", "folder"}) {
    TempDir t;
    const auto file = t.path() / "app_config.json";
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directory(file);
    }
    auto s = open_or_die(file, kManual);
    ASSERT_TRUE(s) << kind;
    EXPECT_EQ(s->length(), 0u) << kind;
    const auto aside = others_in(t.path(), "app_config.json");
    ASSERT_EQ(aside.size(), 1u) << kind;
    EXPECT_TRUE(std::regex_match(aside[0], kSetAside)) << aside[0];
  }

  TempDir t;
  // Whitespace around the object is accepted, unlike the trailing text above, and a nested null is
  // kept.
  write_text(t.path() / "app_config.json", " \n{\"a\": {\"b\": [1, null]}, \"c\": null}\t");
  auto s = open_or_die(t.path() / "app_config.json", kManual);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries(), json::parse(R"({"a": {"b": [1, null]}, "c": null})"));
  EXPECT_TRUE(s->has("c"));  // a stored null is present
  EXPECT_EQ(s->get("c"), json(nullptr));
  // An absent key gives nullopt, which tells it apart from the stored null just read.
  EXPECT_EQ(s->get("missing"), std::nullopt);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"app_config.json"});
}

TEST(ConfigStore, SetAsideNamesCarryTheTimeInUtc) {
  using namespace std::chrono;
  // The 678 ms are cut off, not rounded: 10:04:05.678 becomes 100405, where rounding would give
  // 100406.
  const auto when = sys_days{year{2026} / 12 / 17} + hours{10} + minutes{4} + seconds{5} + milliseconds{678};
  EXPECT_EQ(set_aside_name("app_config.json", when), "app_config.json.bad-20261217T100405Z");
}

TEST(ConfigStore, TheWarningOfAnUnusableFileWaitsForLoggingAndNamesBothFiles) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  // The damage sits inside a value that may be a credential: the line must not quote it.
  write_text(file, R"({"handoff.pairing": "s3cr3t-pairing-code)");
  auto s = open_or_die(file, kManual);  // at start-up this comes before logging
  ASSERT_TRUE(s);
  // Capture begins after open() has already moved the file, so the warning can reach the log only
  // if the store held it back. The first call below writes it and the second must add nothing.
  test::captured_log();
  s->log_deferred_warning();
  s->log_deferred_warning();
  const auto aside = others_in(t.path(), "app_config.json");
  ASSERT_EQ(aside.size(), 1u);
  std::vector<json> lines;
  // The secret is looked for in each captured line before the filter by folder, so a line that
  // leaks it without naming the file is caught as well.
  for (const auto& line : test::logged_json()) {
    const std::string text = line.dump();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    if (text.find(t.path().string()) != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["target"], "nembrosa_daverizezi::config_store");
  const std::string message = lines[0]["fields"]["message"];
  // Only the start is compared; the reason after the colon is left open, apart from the check
  // above that it does not quote the file.
  EXPECT_TRUE(message.starts_with(file.string() + " is not a JSON object, moved it to " +
                                  (t.path() / aside[0]).string() + " and started empty: "))
      << message;
}

TEST(ConfigStore, ABurstOfChangesIsSavedOnceAfterTheLastOne) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  auto s = open_or_die(file, ConfigStoreOptions{300ms});
  ASSERT_TRUE(s);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    // Sleeping until fixed points keeps delays from adding up: the changes fall at 0, 150, 300 and
    // 450 ms. Each gap is shorter than the 300 ms delay, so each change restarts it and the save
    // is due at 750 ms.
    std::this_thread::sleep_until(start + i * 150ms);
    s->set("k" + std::to_string(i), i);
  }
  // 750 ms after the start the last change is 300 ms old; without the restart
  // the first save would have come at 300 ms.
  std::this_thread::sleep_until(start + 600ms);
  EXPECT_EQ(s->save_count(), 0u);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(eventually([&] { return s->save_count() == 1; }));
  // Longer than the delay, so a second save still pending would have come by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(s->save_count(), 1u);
  EXPECT_EQ(json::parse(read_text(file)), json::parse(R"({"k0":0,"k1":1,"k2":2,"k3":3})"));

  // A removal is a change too.
  EXPECT_TRUE(s->remove("k0"));
  ASSERT_TRUE(eventually([&] { return s->save_count() == 2; }));
  EXPECT_FALSE(json::parse(read_text(file)).contains("k0"));
}

TEST(ConfigStore, RemovingAnAbsentKeyChangesNothing) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  // A short delay on purpose: a save wrongly scheduled at 20 ms would show well within the 200 ms
  // wait below.
  auto s = open_or_die(file, ConfigStoreOptions{20ms});
  ASSERT_TRUE(s);
  int notices = 0;
  s->on_change([&](const std::string&, const std::optional<json>&) { ++notices; });
  EXPECT_FALSE(s->remove("absent"));
  s->clear();  // empty: nothing to remove either
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(s->save_count(), 0u);
  EXPECT_FALSE(fs::exists(file));
}

TEST(ConfigStore, NoticesFollowTheChangesInOrderAndReloadSendsNone) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  auto s = open_or_die(file, kManual);
  ASSERT_TRUE(s);
  std::vector<std::pair<std::string, std::optional<json>>> seen;
  const auto id = s->on_change(
      [&](const std::string& k, const std::optional<json>& v) { seen.emplace_back(k, v); });
  s->set("a", 1);
  s->set("b", nullptr);
  s->set("a", json{{"x", true}});
  EXPECT_TRUE(s->remove("a"));
  s->set("c", "z");
  s->clear();
  using P = std::pair<std::string, std::optional<json>>;
  // A stored null arrives as json(nullptr) and a removal as nullopt, so listeners can tell them
  // apart. clear() sends one removal for each key still there, "b" and then "c"; "a" went before
  // and is not announced twice.
  EXPECT_EQ(seen, (std::vector<P>{{"a", json(1)},
                                  {"b", json(nullptr)},
                                  {"a", json{{"x", true}}},
                                  {"a", std::nullopt},
                                  {"c", json("z")},
                                  {"b", std::nullopt},
                                  {"c", std::nullopt}}));

  write_text(file, R"({"d": 4})");
  seen.clear();
  // Listeners hear nothing although "d" has come in, so whoever calls reload() has to tell others
  // itself.
  ASSERT_TRUE(s->reload().ok());
  EXPECT_TRUE(seen.empty());

  s->remove_listener(id);
  s->set("e", 5);
  EXPECT_TRUE(seen.empty());
}

TEST(ConfigStore, SaveIsAtomicPrivateAndLeavesNoTemporaryFile) {
  TempDir t;
  const auto dir = t.path() / "made" / "by" / "save";
  const auto file = dir / "app_config.json";
  // None of the three folders exists yet; opening accepts that and leaves creating them to the
  // first save.
  auto s = open_or_die(file, kManual);
  ASSERT_TRUE(s);
  s->set("model.path", "/m/ggml-base.bin");
  s->set("text", "é 🎤");
  ASSERT_TRUE(s->save().ok());  // creates the folders
  EXPECT_EQ(mode_of(file), 0600u);
  // The exact list also rules out a temporary file left behind by the save.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"app_config.json"});
  EXPECT_EQ(json::parse(read_text(file)), s->entries());

  // An existing file readable by others ends up private as well.
  ::chmod(file.c_str(), 0644);
  s->set("x", 1);
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"app_config.json"});
  // An explicit save writes even without a change.
  const auto before = s->save_count();
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(s->save_count(), before + 1);
}

TEST(ConfigStore, AFailedSaveKeepsItsChangesForTheNextOne) {
  TempDir t;
  // A plain file where the parent folder should be makes the save fail for root too, which a
  // permission bit would not do. Opening still succeeds, with an empty store.
  write_text(t.path() / "not-a-folder", "");
  auto s = open_or_die(t.path() / "not-a-folder" / "app_config.json", kManual);
  ASSERT_TRUE(s);
  s->set("k", 1);
  auto saved = s->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().full_form().find("not-a-folder"), std::string::npos) << saved.error().full_form();
  // The counter moves on successful saves only.
  EXPECT_EQ(s->save_count(), 0u);
  // "k" is still unsaved: an outside file without it does not take it away.
  EXPECT_EQ(s->apply_external(json{{"other", 2}}), (json{{"other", 2}, {"k", 1}}));
}

TEST(ConfigStore, ReloadTakesExactlyTheFileOrFailsAndKeepsTheEntries) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  write_text(file, R"({"a": 1, "b": 2})");
  auto s = open_or_die(file, kManual);
  ASSERT_TRUE(s);
  // An unsaved key put in before the reload: reload() must drop it, whereas apply_external() would
  // keep it.
  s->set("unsaved", true);

  write_text(file, R"({"b": 3, "c": [4]})");
  ASSERT_TRUE(s->reload().ok());
  EXPECT_EQ(s->entries(), json::parse(R"({"b": 3, "c": [4]})"));
  EXPECT_FALSE(s->has("a"));
  EXPECT_FALSE(s->has("unsaved"));

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[1]", "is not a JSON object"},
      {"null", "is not a JSON object"},
      {"{\"a\":", "is not a JSON object"},
  };
  // The entries are compared after each failure, as a reload that emptied the store before parsing
  // would lose them.
  for (const auto& [text, wanted] : bad) {
    write_text(file, text);
    auto r = s->reload();
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().full_form().find(wanted), std::string::npos) << r.error().full_form();
    EXPECT_EQ(s->entries(), json::parse(R"({"b": 3, "c": [4]})")) << text;
  }
  // A missing file is an error for reload(), though it is an empty start for open().
  fs::remove(file);
  auto gone = s->reload();
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().full_form().find("cannot read"), std::string::npos) << gone.error().full_form();
}

TEST(ConfigStore, MergeExternalConfigKeepsUnsavedKeys) {
  // `disk` is the content the store last knew the file to have. An outside edit is recognised by
  // the file differing from it, not from memory, which may have moved on since the save.
  const json disk = {{"a", 1}, {"b", 2}};
  struct Case {
    const char* name;
    json file;
    json current;
    std::set<std::string> unsaved;
    std::optional<json> want;
  };
  // nullopt means there is nothing to take in. Otherwise the file is the base and each unsaved key
  // is laid over it: with a=5, b=7 in the file, a=1, b=8 in memory and "b" unsaved, the result is
  // a=5, b=8. An unsaved key absent from memory is a removal, so it is taken out of the result. A
  // file emptied outside gives an empty object, which is not the same as nullopt.
  const std::vector<Case> cases = {
      {"own save coming back", disk, disk, {}, std::nullopt},
      {"own save, memory changed since", disk, {{"a", 1}, {"b", 2}, {"n", 9}}, {"n"}, std::nullopt},
      {"outside edit", {{"a", 5}}, disk, {}, json{{"a", 5}}},
      {"outside edit, unsaved set kept", {{"a", 5}, {"b", 2}}, {{"a", 1}, {"b", 2}, {"n", 9}}, {"n"},
       json{{"a", 5}, {"b", 2}, {"n", 9}}},
      {"outside edit, unsaved change wins", {{"a", 5}, {"b", 7}}, {{"a", 1}, {"b", 8}}, {"b"},
       json{{"a", 5}, {"b", 8}}},
      {"outside edit, unsaved removal kept", {{"a", 5}, {"b", 2}}, {{"a", 1}}, {"b"}, json{{"a", 5}}},
      {"outside edit equal to memory", {{"a", 1}, {"b", 2}, {"n", 9}}, {{"a", 1}, {"b", 2}, {"n", 9}},
       {"n"}, std::nullopt},
      {"emptied outside", json::object(), disk, {}, json::object()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_external_config(c.file, disk, c.current, c.unsaved), c.want) << c.name;
  }
}

TEST(ConfigStore, AChangeJustAfterASaveSurvivesTheWatchersLook) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  auto s = open_or_die(file, kManual);
  ASSERT_TRUE(s);
  s->set("a", 1);
  // From here the store knows the file as {"a": 1}, and "late", set next, is its one unsaved key.
  ASSERT_TRUE(s->save().ok());
  s->set("late", "kept");  // after the save, before the watcher compares

  // The watcher sees our own save: nothing happens, the late change stays.
  EXPECT_EQ(s->apply_external(json::parse(read_text(file))), std::nullopt);
  EXPECT_EQ(s->get("late"), json("kept"));

  // A real outside edit then is merged with it, and the next save writes both.
  write_text(file, R"({"a": 2, "outside": true})");
  // "a" was saved before, so the file's 2 replaces the 1 in memory; "late" has not reached the
  // file yet, so it is added.
  EXPECT_EQ(s->apply_external(json::parse(read_text(file))),
            (json{{"a", 2}, {"outside", true}, {"late", "kept"}}));
  EXPECT_EQ(s->entries(), (json{{"a", 2}, {"outside", true}, {"late", "kept"}}));
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(json::parse(read_text(file)), s->entries());
  // Seeing the same outside content again is not a new edit.
  EXPECT_EQ(s->apply_external(json{{"a", 2}, {"outside", true}, {"late", "kept"}}), std::nullopt);
}

TEST(ConfigStore, ASaveTakesInAnOutsideEditTheWatcherHasNotSeenYet) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  auto s = open_or_die(file, kManual);
  ASSERT_TRUE(s);
  std::vector<json> announced;
  // Called with the full merged entries, not with the outside edit alone.
  s->on_external_merge([&](const json& entries) { announced.push_back(entries); });
  s->set("a", 1);
  ASSERT_TRUE(s->save().ok());
  EXPECT_TRUE(announced.empty());  // its own file is no outside edit

  write_text(file, R"({"a": 1, "outside": 2})");
  s->set("late", true);
  // No apply_external() came before this, so save() itself has to compare the file with what it
  // last wrote and merge the difference before replacing it.
  ASSERT_TRUE(s->save().ok());
  const json both = {{"a", 1}, {"outside", 2}, {"late", true}};
  EXPECT_EQ(json::parse(read_text(file)), both);
  EXPECT_EQ(announced, std::vector<json>{both});
  // The watcher, looking afterwards, finds nothing more to do.
  EXPECT_EQ(s->apply_external(both), std::nullopt);

  // A file that is no object is not taken in: the save replaces it.
  write_text(file, "[]");
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(json::parse(read_text(file)), both);
  // Still one: replacing an unusable file is not announced as a merge.
  EXPECT_EQ(announced.size(), 1u);
}

// As an editor saves: a new file renamed over the old one.
void edit_outside(const fs::path& file, const std::string& text) {
  // In the same folder, so that the rename stays on one filesystem and swaps the file in one step;
  // a reader finds the old text or the new, not a part.
  const fs::path tmp = file.parent_path() / ".editor-save";
  write_text(tmp, text);
  fs::rename(tmp, file);
}

TEST(ConfigStore, AnOutsideEditLandingWhileASaveWritesIsMergedNotLost) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  std::vector<std::string> edits;  // landed one per save, just before it replaces the file
  ConfigStoreOptions o{std::nullopt};
  // Runs at each attempt to replace the file and uses up one edit. Once the list is empty the file
  // stays as it is and the save can finish. `edits` is declared before the store because the hook
  // holds a reference to it.
  o.before_replace = [&] {
    if (edits.empty()) return;
    edit_outside(file, edits.front());
    edits.erase(edits.begin());
  };
  auto s = open_or_die(file, o);
  ASSERT_TRUE(s);
  std::vector<json> announced;
  s->on_external_merge([&](const json& entries) { announced.push_back(entries); });

  struct Step {
    const char* name;
    std::vector<std::string> edits;
    std::string key;
    json want;
  };
  // The steps build on each other: each edit carries the keys saved by the steps before, since a
  // saved key missing from the file would count as removed outside. In the last step the first
  // attempt meets outside=3 and the second outside=4, so the third writes, after two merges.
  const Step steps[] = {
      // There was no file when the save looked; one appears before it is written.
      {"file created meanwhile", {R"({"outside": 1})"}, "a", json{{"outside", 1}, {"a", 1}}},
      // The file the save looked at is replaced before the save's own replaces it.
      {"file replaced meanwhile", {R"({"outside": 2, "a": 1})"}, "b", json{{"outside", 2}, {"a", 1}, {"b", 1}}},
      // Edited again while the save writes the merge: merged again.
      {"edited twice",
       {R"({"outside": 3, "a": 1, "b": 1})", R"({"outside": 4, "a": 1, "b": 1, "more": true})"},
       "c",
       json{{"outside", 4}, {"a", 1}, {"b", 1}, {"more", true}, {"c", 1}}},
  };
  for (const auto& step : steps) {
    edits = step.edits;
    const auto announced_before = announced.size();
    s->set(step.key, 1);
    ASSERT_TRUE(s->save().ok()) << step.name;
    // Shows that the save really met each planned edit and did not finish before one landed.
    EXPECT_TRUE(edits.empty()) << step.name;
    EXPECT_EQ(json::parse(read_text(file)), step.want) << step.name;
    EXPECT_EQ(s->entries(), step.want) << step.name;
    // The windows hear of the edit as of any outside edit; the watcher then finds nothing new.
    ASSERT_EQ(announced.size(), announced_before + step.edits.size()) << step.name;
    EXPECT_EQ(announced.back(), step.want) << step.name;
    EXPECT_EQ(s->apply_external(json::parse(read_text(file))), std::nullopt) << step.name;
  }
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"app_config.json"});

  // Edited at every attempt: the save gives up with an error, but the last
  // edit is in memory and the next save writes it with the change.
  edits = {R"({"e": 1})", R"({"e": 2})", R"({"e": 3})", R"({"e": 4})"};
  s->set("mine", true);
  // Four edits for four attempts: each finds the file changed again, and after the fourth the save
  // returns an error. A fifth attempt would have met an empty list and succeeded.
  auto busy = s->save();
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().short_form().find("kept changing while it was saved"), std::string::npos)
      << busy.error().short_form();
  // The edits hold nothing but "e", so the keys saved earlier are gone from memory as removed
  // outside. "mine" never reached the file and therefore stays.
  EXPECT_EQ(s->entries(), (json{{"e", 4}, {"mine", true}}));
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(json::parse(read_text(file)), (json{{"e", 4}, {"mine", true}}));
}

TEST(ConfigStore, ConcurrentChangesAllReachTheFile) {
  TempDir t;
  const auto file = t.path() / "app_config.json";
  // With a delay this short, saves can run while the threads are still changing entries.
  auto s = open_or_die(file, ConfigStoreOptions{5ms});
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      // The thread number in the key keeps writers apart, and i % 20 makes each of them overwrite
      // its 20 keys ten times.
      for (int i = 0; i < 200; ++i) s->set(fmt::format("t{}.k{}", w, i % 20), i);
    });
  }
  for (auto& th : threads) th.join();
  // The threads are joined by now, so the entries hold still while the file catches up. The parse
  // throws on a half-written file, so this polling also leans on the save replacing the file in
  // one step.
  ASSERT_TRUE(eventually([&] { return fs::exists(file) && json::parse(read_text(file)) == s->entries(); }));
  // Four threads with 20 keys each make 80; fewer would mean a change was lost.
  EXPECT_EQ(s->length(), 80u);
}
