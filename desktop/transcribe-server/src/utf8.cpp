#include "utf8.hpp"

#include <cstdint>

namespace nembrosa::server {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i]; 0 when invalid; -1 when the
// bytes seen so far are a valid but unfinished prefix at the end of `s`.
int sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
  else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
  else if (b0 == 0xED) { need = 2; hi = 0x9F; }
  else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
  else if (b0 == 0xF0) { need = 3; lo = 0x90; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
  }
  return need + 1;
}

// Appends the valid part of `s` to `out`; returns the offset of an unfinished
// sequence at the end (s.size() when there is none).
size_t append_valid(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    const int n = sequence_length(s, i);
    if (n < 0) return i;
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return i;
}

}  // namespace

std::string Utf8Carry::feed(std::string_view piece) {
  std::string joined = std::move(pending_);
  joined.append(piece);
  std::string out;
  const size_t cut = append_valid(joined, out);
  pending_ = joined.substr(cut);
  return out;
}

std::string Utf8Carry::finish() {
  std::string out = pending_.empty() ? std::string{} : std::string(kReplacement);
  pending_.clear();
  return out;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  const size_t cut = append_valid(text, out);
  if (cut < text.size()) out += kReplacement;
  return out;
}

}  // namespace nembrosa::server
