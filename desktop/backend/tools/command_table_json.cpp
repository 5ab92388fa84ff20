// Writes the program's command table as JSON to the file named on the command
// line, with the plugin commands each window may call and the events pages may
// send, which the interface's mock of the program must match.
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cmd/table.hpp"
#include "shell/acl.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.json\n", argv[0]);
    return 2;
  }
  using namespace nembrosa;
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(command_table_json());
  nlohmann::ordered_json acl = nlohmann::ordered_json::object();
  for (const char* label : {"main", "meeting-prompt", "dictation-indicator"}) {
    auto& allowed = acl[label] = nlohmann::ordered_json::array();
    for (auto cmds : {shell::allowed_plugin_commands(), shell::main_window_only_commands()})
      for (auto cmd : cmds)
        if (shell::resolve_plugin_access(label, label, shell::OriginKind::Local, cmd).ok()) allowed.push_back(cmd);
  }
  doc["pluginAccess"] = std::move(acl);
  doc["pageEvents"] = nlohmann::ordered_json::array();
  for (auto e : command_page_events()) doc["pageEvents"].push_back(e);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << doc.dump(2) << "\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
