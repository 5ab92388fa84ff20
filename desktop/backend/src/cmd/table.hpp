// The command table: the one place that knows every application command, its
// mode, its handler and the argument keys it reads.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_args.hpp"
#include "shell/invoke.hpp"

namespace nembrosa::shell {
class AppBuilder;
}

namespace nembrosa {

enum class CommandMode { Sync, Async };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  // Reads the arguments and answers through the invoke's resolver. Empty for
  // a command this build does not carry yet: it is answered as unknown, never faked.
  std::function<void(shell::Invoke)> run;
  // The camelCase argument keys a built command reads.
  std::vector<std::string_view> arg_keys;

  bool built() const { return static_cast<bool>(run); }
};

// A command without arguments.
CommandEntry command(std::string_view name, CommandMode mode, void (*handler)(shell::Invoke));

// A command whose arguments are the declared record `Args`, read once before
// the handler runs; a bad argument rejects with the reader's message.
template <DeclaredRecord Args>
CommandEntry command(std::string_view name, CommandMode mode, void (*handler)(shell::Invoke, Args)) {
  const auto keys = record_field_names<Args>();
  return CommandEntry{
      name, mode,
      [name, handler](shell::Invoke invoke) {
        auto args = read_command_args<Args>(invoke.args, name);
        if (!args.ok()) return invoke.resolver.reject(args.error().short_form());
        handler(std::move(invoke), std::move(args).value());
      },
      {keys.begin(), keys.end()}};
}

// A command of the full table that this build does not carry yet.
CommandEntry not_built(std::string_view name, CommandMode mode);

// Every application command, in table order.
std::span<const CommandEntry> command_table();

// The command of that exact name (bytes, case-sensitive): compared only with
// names of the same length, and nothing is compared outside 8..38 bytes.
const CommandEntry* match_command(std::string_view name);

// The table as JSON for the interface's command-map test:
// {"commands":[{"name","mode","built","args"}...]}, "args" null when not built.
std::string command_table_json();

// True when the name is a command this build carries (the invoke then belongs
// to it); false leaves "Command {} not found" to the shell.
bool dispatch_invoke(shell::Invoke invoke);

// The events pages send to the commands' listeners (and to each other's
// windows); a page may send no other.
std::span<const std::string_view> command_page_events();

// Hands the table to the application: its commands and the events pages may send.
void install_command_table(shell::AppBuilder& builder);

// Commands compiled into test builds only, looked up after the real table.
void register_extra_commands(std::span<const CommandEntry> entries);

}  // namespace nembrosa
