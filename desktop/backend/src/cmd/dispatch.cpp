#include "dispatch.hpp"

#include <mutex>
#include <vector>

#include "../shell/runtime.hpp"

namespace nembrosa {

namespace {

// Commands of this build, by name; a name of the full table that is not here
// has not been built yet and is answered as unknown, never faked.
const std::vector<CommandEntry>& built_commands() {
  static const std::vector<CommandEntry> table = {};
  return table;
}

std::vector<CommandEntry>& extra_commands() {
  static std::vector<CommandEntry> extra;
  return extra;
}

bool run_entry(const CommandEntry& entry, shell::Invoke invoke) {
  if (entry.mode == CommandMode::Sync) {
    entry.run(std::move(invoke));
  } else {
    shell::Runtime::shared().spawn(
        [run = entry.run, invoke = std::move(invoke)]() mutable { run(std::move(invoke)); });
  }
  return true;
}

}  // namespace

void register_extra_commands(std::span<const CommandEntry> entries) {
  for (const auto& e : entries) extra_commands().push_back(e);
}

bool dispatch_invoke(shell::Invoke invoke) {
  if (auto info = match_command(invoke.command)) {
    for (const auto& entry : built_commands()) {
      if (entry.name == info->name) return run_entry(entry, std::move(invoke));
    }
    return false;
  }
  for (const auto& entry : extra_commands()) {
    if (entry.name == invoke.command) return run_entry(entry, std::move(invoke));
  }
  return false;
}

}  // namespace nembrosa
