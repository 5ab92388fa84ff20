#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/table.hpp"

using namespace nembrosa;

TEST(CommandNames, TableShape) {
  const auto table = command_table();
  EXPECT_EQ(table.size(), 70u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    if (c.mode == CommandMode::Sync) ++sync;
  }
  EXPECT_EQ(names.size(), 70u);
  EXPECT_EQ(sync, 43u);
  EXPECT_TRUE(names.contains("get_build_features"));
}

TEST(CommandNames, Matching) {
  struct Case {
    std::string name;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"get_argv", "get_argv"},                      // 8 bytes, shortest
      {"get_logs", "get_logs"},                      // same length, other bytes
      {"get_log", std::nullopt},                     // 7 bytes
      {"get_screen_recording_permission_status",    // 38 bytes, longest
       "get_screen_recording_permission_status"},
      {"get_screen_recording_permission_status_", std::nullopt},  // 39 bytes
      {"handoff_stop", "handoff_stop"},              // three names of 12 bytes
      {"start_record", "start_record"},
      {"get_path_dst", "get_path_dst"},
      {"get_path_dsT", std::nullopt},
      {"GET_LOGS", std::nullopt},
      {"get_logs ", std::nullopt},
      {"daverizezi", "daverizezi"},
      {"", std::nullopt},
      {std::string("get_\0ogs", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    const CommandEntry* m = match_command(c.name);
    if (c.expected) {
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->name, *c.expected);
    } else {
      EXPECT_FALSE(m) << c.name;
    }
  }
  EXPECT_EQ(match_command("daverizezi")->mode, CommandMode::Async);
  EXPECT_EQ(match_command("get_logs")->mode, CommandMode::Sync);
}

TEST(CommandNames, TableFileListsBuiltCommandsWithTheirKeys) {
  const auto doc = nlohmann::json::parse(command_table_json());
  ASSERT_EQ(doc.at("commands").size(), 70u);
  std::map<std::string, nlohmann::json> rows;
  for (const auto& row : doc["commands"]) rows[row.at("name").get<std::string>()] = row;
  EXPECT_EQ(rows["load_model"], nlohmann::json::parse(
      R"({"name":"load_model","mode":"async","built":true,"args":["modelPath","gpuDevice","unloadTimeoutMinutes","noGpu"]})"));
  EXPECT_EQ(rows["daverizezi"]["args"], nlohmann::json::parse(R"(["options","transcriptionId"])"));
  EXPECT_EQ(rows["get_logs"]["args"], nlohmann::json::array());
  EXPECT_EQ(rows["download_model"], nlohmann::json::parse(
      R"({"name":"download_model","mode":"async","built":true,"args":["url","path","integrity"]})"));
  EXPECT_EQ(rows["download_ytdlp"], nlohmann::json::parse(
      R"({"name":"download_ytdlp","mode":"async","built":true,"args":["version"]})"));
  EXPECT_EQ(rows["download_audio"]["args"], nlohmann::json::parse(R"(["url","outPath"])"));
  EXPECT_EQ(rows["handoff_start"]["built"], false);
}
