#include "media_env.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace nembrosa::shell {

namespace {

// The parent in the sense "the folder that holds it": none for the root, for
// an empty path, or for a path without a last component.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// The Unicode White_Space characters, so trimming works as the text's own
// notion of white space rather than ASCII only.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// `s` must be valid UTF-8.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::uint32_t cp;
    const std::size_t len = decode_at(s, begin, cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp;
    decode_at(s, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string allowed_protocols(const std::optional<std::string>& previous) {
  constexpr std::string_view kAsset = "asset";
  if (!previous || !is_valid_utf8(*previous)) return std::string(kAsset);
  const std::string_view trimmed = trim(*previous);
  if (trimmed.empty()) return std::string(kAsset);
  std::size_t i = 0;
  while (i <= trimmed.size()) {
    const std::size_t comma = std::min(trimmed.find(',', i), trimmed.size());
    if (trim(trimmed.substr(i, comma - i)) == kAsset) return std::string(trimmed);
    i = comma + 1;
  }
  return std::string(trimmed) + "," + std::string(kAsset);
}

}  // namespace

std::vector<EnvAssignment> media_environment(const std::filesystem::path& executable,
                                             const EnvLookup& env,
                                             const RegularFileExists& regular_file_exists) {
  const auto name = executable.filename();
  if (name.empty() || name == "." || name == "..") return {};
  const auto parent = parent_of(executable);
  if (!parent) return {};
  const auto prefix = parent_of(*parent);
  if (!prefix) return {};
  const std::filesystem::path folder = *prefix / "lib" / name / "gstreamer-1.0";
  if (!regular_file_exists(folder / kAssetGstPluginFile)) return {};

  const auto old_path = env("GST_PLUGIN_PATH");
  std::string plugin_path = folder.native();
  if (old_path && !old_path->empty()) plugin_path += ":" + *old_path;
  return {
      {"GST_PLUGIN_PATH", std::move(plugin_path)},
      {"WEBKIT_GST_ALLOWED_URI_PROTOCOLS", allowed_protocols(env("WEBKIT_GST_ALLOWED_URI_PROTOCOLS"))},
  };
}

void apply_media_environment(const std::filesystem::path& executable) {
  const auto vars = media_environment(executable, process_env(), [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
  // setenv fails only on a malformed name (ours are fixed) or out of memory;
  // the media environment is an aid, so start-up goes on either way.
  for (const auto& v : vars) (void)::setenv(v.name.c_str(), v.value.c_str(), 1);
}

}  // namespace nembrosa::shell
