#include "core/command_args.hpp"

#include <fmt/format.h>

namespace nembrosa::command_args_detail {

Error arg_error(std::string_view key, std::string_view command, std::string_view message,
                std::source_location loc) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, message), loc);
}

Result<const json*> find_arg(const json& args, std::string_view key, std::string_view command,
                             std::source_location loc) {
  if (!args.is_object()) {
    return arg_error(key, command,
                     fmt::format("invalid type: {}, expected the arguments as a map",
                                 describe_json_value(args)),
                     loc);
  }
  const auto found = args.find(key);
  if (found == args.end() || found->is_null()) return static_cast<const json*>(nullptr);
  return &*found;
}

}  // namespace nembrosa::command_args_detail
