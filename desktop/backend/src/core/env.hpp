// Reading the process environment through a seam tests can replace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nembrosa {

// Looks up one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment.
EnvLookup process_env();

// Whether `text` is well-formed UTF-8 (a variable that is not counts as unset where text is needed).
bool is_valid_utf8(std::string_view text);

}  // namespace nembrosa
