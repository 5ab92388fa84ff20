/*
 * Checks the command table against two renderings of it: the JSON file the build wrote and the
 * text command_table_json() returns at run time. Names, order, modes, built flags and argument
 * keys in the file must equal the table in the program, since the interface's tests rely on that
 * file. Name lookup through match_command() is tested apart, with exact names and near misses.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/table.hpp"

using namespace nembrosa;

namespace {

// The list the build wrote for the interface's tests (tools/command_table_json.cpp).
nlohmann::json generated_command_list() {
  std::ifstream in(NEMBROSA_COMMAND_TABLE_JSON, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << NEMBROSA_COMMAND_TABLE_JSON;
  // With exceptions off, unreadable or malformed text gives a discarded value, which is no object,
  // so the caller's ASSERT ends the test instead of a throw.
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

std::string_view mode_name(CommandMode mode) { return mode == CommandMode::Sync ? "sync" : "async"; }

}  // namespace

TEST(CommandNames, TableShape) {
  const auto table = command_table();
  // A second entry of a name would never be reached: the first one answers.
  std::set<std::string_view> names;
  for (const auto& c : table) EXPECT_TRUE(names.insert(c.name).second) << "named twice: " << c.name;
  EXPECT_TRUE(names.contains("get_build_features"));

  // The generated list holds the table as it is: every command once, in
  // table order, with its mode, whether it is built and its argument keys.
  const nlohmann::json doc = generated_command_list();
  // This has to stop the test: operator[] on a const json value is undefined for an absent key.
  ASSERT_TRUE(doc.is_object() && doc.contains("commands")) << doc.dump();
  std::map<std::string, nlohmann::json> rows;
  std::vector<std::string> listed_order, table_order;
  for (const auto& row : doc["commands"]) {
    const auto name = row.at("name").get<std::string>();
    EXPECT_TRUE(rows.emplace(name, row).second) << "listed twice: " << name;
    EXPECT_TRUE(names.contains(name)) << "listed but not in the table: " << name;
    listed_order.push_back(name);
  }
  for (const auto& c : table) {
    table_order.emplace_back(c.name);
    const auto it = rows.find(std::string(c.name));
    if (it == rows.end()) {
      ADD_FAILURE() << "missing from the generated list: " << c.name;
      continue;
    }
    const nlohmann::json& row = it->second;
    EXPECT_EQ(row.at("mode"), mode_name(c.mode)) << c.name;
    EXPECT_EQ(row.at("built"), c.built()) << c.name;
    // Null and an empty array mean different things here: null is a command that is not built, []
    // a built one that takes no arguments.
    const nlohmann::json keys = c.built() ? nlohmann::json(std::vector<std::string>(c.arg_keys.begin(), c.arg_keys.end()))
                                          : nlohmann::json(nullptr);
    EXPECT_EQ(row.at("args"), keys) << c.name;
  }
  // The map above sorts by name and loses the order, so the two vectors carry it.
  EXPECT_EQ(listed_order, table_order) << "the list is not in table order";

  // The events pages may send, as the program allows them.
  std::vector<std::string> events(command_page_events().begin(), command_page_events().end());
  EXPECT_EQ(doc.at("pageEvents"), nlohmann::json(events));
  EXPECT_EQ(std::set<std::string>(events.begin(), events.end()).size(), events.size()) << "an event named twice";
}

TEST(CommandNames, Matching) {
  struct Case {
    std::string name;
    std::optional<std::string_view> expected;
  };
  // Each refused name misses a real one narrowly: by length, letter case, a trailing space or a
  // NUL inside. That last one is built with an explicit length of 8, because a plain C string
  // would end at "get_".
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
  // Both names were asserted in the loop above, which ends the test on a null result, so these
  // pointers can be followed unchecked.
  EXPECT_EQ(match_command("daverizezi")->mode, CommandMode::Async);
  EXPECT_EQ(match_command("get_logs")->mode, CommandMode::Sync);
}

TEST(CommandNames, TableFileListsBuiltCommandsWithTheirKeys) {
  const auto doc = nlohmann::json::parse(command_table_json());
  // Comparing the sizes first shows up a repeated or dropped row, which the map below would hide
  // by overwriting.
  ASSERT_EQ(doc.at("commands").size(), command_table().size());
  std::map<std::string, nlohmann::json> rows;
  for (const auto& row : doc["commands"]) rows[row.at("name").get<std::string>()] = row;
  // A name absent from the map yields null here and fails the comparison. Key order within an
  // object does not matter to it, but the order of the argument keys does.
  EXPECT_EQ(rows["load_model"], nlohmann::json::parse(
      R"({"name":"load_model","mode":"async","built":true,"args":["modelPath","gpuDevice","unloadTimeoutMinutes","noGpu"]})"));
  EXPECT_EQ(rows["daverizezi"]["args"], nlohmann::json::parse(R"(["options","transcriptionId"])"));
  EXPECT_EQ(rows["get_logs"]["args"], nlohmann::json::array());
  EXPECT_EQ(rows["download_model"], nlohmann::json::parse(
      R"({"name":"download_model","mode":"async","built":true,"args":["url","path","integrity"]})"));
  EXPECT_EQ(rows["download_ytdlp"], nlohmann::json::parse(
      R"({"name":"download_ytdlp","mode":"async","built":true,"args":["version"]})"));
  EXPECT_EQ(rows["download_audio"]["args"], nlohmann::json::parse(R"(["url","outPath"])"));
  EXPECT_EQ(rows["handoff_revoke_device"], nlohmann::json::parse(
      R"({"name":"handoff_revoke_device","mode":"async","built":true,"args":["deviceId"]})"));
}
