// The error convention of the commands: `CommandError`, its JSON form and
// `log_error`.
#pragma once

#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_record.hpp"

namespace nembrosa {

inline constexpr std::string_view kErrorTarget = "nembrosa_daverizezi::error";

// The structured rejection of the phone-handoff commands and of `daverizezi`.
struct CommandError {
  std::string code;
  std::string message;
  bool operator==(const CommandError&) const = default;
  static constexpr RecordFields fields{"CommandError",
      field("code", &CommandError::code), field("message", &CommandError::message)};
};

// Code "internal_error" with the error's short form as message.
CommandError internal_command_error(Error error);

// ERROR "Error: {}" with the report's full form (target nembrosa_daverizezi::error);
// none logs nothing.
void log_error(std::optional<Error> error);
// For a failed shell operation whose error is already text.
void log_shell_error(const Status& result);

}  // namespace nembrosa
