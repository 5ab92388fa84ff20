// Cleaning error texts of usage events: home folders, paths, file names and
// user names become "<path>", and long texts keep only their end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/env.hpp"

namespace nembrosa::analytics {

inline constexpr std::string_view kPathMarker = "<path>";
// Longer texts keep "..." and their last kSanitizedTail characters.
inline constexpr std::size_t kSanitizedMaxChars = 180;
inline constexpr std::size_t kSanitizedTail = 178;

// Reads HOME, USERPROFILE, USER, USERNAME and LOGNAME through `env` on every call.
std::string sanitize_error_message(std::string_view text, const EnvLookup& env = process_env());

// Whether the character at `index` ends a path.
bool is_path_boundary(std::u32string_view chars, std::size_t index);
// A word that ends in a name with a short alphanumeric extension; strict: one
// of the extensions the program deals with.
bool looks_like_file_name(std::u32string_view word, bool strict);

// UTF-8 to characters (a malformed byte becomes U+FFFD) and back.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view chars);

}  // namespace nembrosa::analytics
