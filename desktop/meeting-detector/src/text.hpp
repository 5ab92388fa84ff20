// Small text helpers of the detector: UTF-8 decoding and white-space
// trimming; ASCII case folding is the shared one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace nembrosa::meeting_detector {

inline constexpr std::uint32_t kNotUtf8 = 0xFFFFFFFF;

// The character starting at `i` (advancing `i` past it), or kNotUtf8 with `i`
// past the one byte that starts no valid sequence.
inline std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kNotUtf8;
  }
  if (i + len > s.size()) {
    ++i;
    return kNotUtf8;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kNotUtf8;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kNotUtf8;
  }
  i += len;
  return cp;
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (decode_utf8(s, i) == kNotUtf8) return false;
  }
  return true;
}

// Invalid sequences replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (decode_utf8(s, i) == kNotUtf8) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

inline bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Without leading and trailing Unicode white space (bytes that are no valid
// UTF-8 are never space).
inline std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_unicode_space(decode_utf8(s, i))) break;
    begin = i;
  }
  std::size_t end = begin;  // one past the last character that is not space
  for (std::size_t i = begin; i < s.size();) {
    const std::uint32_t c = decode_utf8(s, i);
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace nembrosa::meeting_detector
