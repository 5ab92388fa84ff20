#include "core/command_error.hpp"

#include "core/logging.hpp"

namespace nembrosa {

CommandError internal_command_error(Error error) {
  return CommandError{"internal_error", error.short_form()};
}

void log_error(std::optional<Error> error) {
  if (!error) return;
  log::error(kErrorTarget, "Error: {}", error->full_form());
}

void log_shell_error(const Status& result) {
  if (result.ok()) return;
  log::error(kErrorTarget, "Error: {}", result.error().full_form());
}

}  // namespace nembrosa
