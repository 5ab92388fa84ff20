// Reading one argument of a command invoke. The arguments are a JSON object
// keyed by the camelCase argument names; each value is read with the strict
// record rules, and a failure names the key and the command.
#pragma once

#include <source_location>
#include <string_view>

#include "common/json_record.hpp"

namespace nembrosa {

namespace command_args_detail {

// "invalid args `{key}` for command `{command}`: {message}".
Error arg_error(std::string_view key, std::string_view command, std::string_view message,
                std::source_location loc);
// The argument's value, or nullptr when it is absent or null. Fails when the
// arguments are not an object.
Result<const json*> find_arg(const json& args, std::string_view key, std::string_view command,
                             std::source_location loc);

}  // namespace command_args_detail

// A missing or null argument is an error unless T is a std::optional, which
// reads it as none. Errors are located at the caller.
template <class T>
Result<T> read_arg(const json& args, std::string_view key, std::string_view command,
                   std::source_location loc = std::source_location::current()) {
  namespace detail = command_args_detail;
  const json* value = NEMBROSA_TRY(detail::find_arg(args, key, command, loc));
  if (value == nullptr) {
    if constexpr (json_detail::is_optional_v<T>) {
      return T();
    } else {
      return detail::arg_error(key, command,
                               fmt::format("command {} missing required key {}", command, key),
                               loc);
    }
  }
  Result<T> read = JsonRead<T>::read(*value);
  if (!read.ok()) return detail::arg_error(key, command, read.error().chain_text(), loc);
  return read;
}

// A command's arguments as a declared record (see RecordFields): each member
// is read as `read_arg` reads it, in table order, under its camelCase key.
template <DeclaredRecord T>
Result<T> read_command_args(const json& args, std::string_view command) {
  T out;
  NEMBROSA_TRY(for_each_record_field(out, [&](std::string_view key, auto& member) -> Status {
    using Member = std::remove_reference_t<decltype(member)>;
    member = NEMBROSA_TRY(read_arg<Member>(args, key, command));
    return {};
  }));
  return out;
}

}  // namespace nembrosa
