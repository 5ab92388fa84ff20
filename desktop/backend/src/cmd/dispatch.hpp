// The command table: the one place that knows every application command.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "core/command_error.hpp"
#include "shell/app.hpp"

namespace nembrosa {

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  // Reads its arguments from the invoke and answers through its resolver.
  std::function<void(shell::Invoke)> run;
};

// True when the name is a known command that this build carries (the invoke
// then belongs to the command); false leaves "Command {} not found" to the shell.
bool dispatch_invoke(shell::Invoke invoke);

// Commands compiled into test builds only, looked up after the real table.
void register_extra_commands(std::span<const CommandEntry> entries);

}  // namespace nembrosa
