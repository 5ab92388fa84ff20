/*
 * Turns shortcut text such as "CmdOrCtrl+Shift+R" into modifier bits and one X keysym name. The
 * text is split at each "+", and each part is trimmed, put in lower case and looked up first as a
 * modifier, then as a key. The first part that breaks a rule ends the parse with a message quoting
 * it.
 */
#include "accelerator.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace nembrosa::shell {

namespace {

struct Name {
  std::string_view text;
  std::string_view keysym;
};

// Several names share one bit, which is how "Ctrl+Control+A" comes to be refused as a repeated
// modifier. Entries must be lower case, because the part is lowered before it is compared.
constexpr auto kModifierNames = std::to_array<std::pair<std::string_view, Modifier>>({
    {"cmdorctrl", kModCtrl},
    {"commandorcontrol", kModCtrl},
    {"ctrl", kModCtrl},
    {"control", kModCtrl},
    {"alt", kModAlt},
    {"option", kModAlt},
    {"shift", kModShift},
    {"super", kModSuper},
    {"meta", kModSuper},
    {"cmd", kModSuper},
    {"command", kModSuper},
});

// Named keys (lower case) and their keysyms; letters, digits, "NumN" and
// "F1".."F24" are worked out in key_keysym.
constexpr auto kKeyNames = std::to_array<Name>({
    {"space", "space"},         {"enter", "Return"},         {"return", "Return"},
    {"tab", "Tab"},             {"escape", "Escape"},        {"esc", "Escape"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},        {"insert", "Insert"},
    {"home", "Home"},           {"end", "End"},              {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},  {"up", "Up"},                {"down", "Down"},
    {"left", "Left"},           {"right", "Right"},          {"arrowup", "Up"},
    {"arrowdown", "Down"},      {"arrowleft", "Left"},       {"arrowright", "Right"},
    {"minus", "minus"},         {"equal", "equal"},          {"plus", "plus"},
    {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"},
    {"backslash", "backslash"}, {"semicolon", "semicolon"},  {"quote", "apostrophe"},
    {"comma", "comma"},         {"period", "period"},        {"slash", "slash"},
    {"backquote", "grave"},     {"printscreen", "Print"},    {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},    {"scrolllock", "Scroll_Lock"},
});

// Expects lower-case text and returns none for an unknown name. Single letters and digits are
// their own keysym, so "r" stays "r"; the patterns for "num" and "f" are tried before the table.
std::optional<std::string> key_keysym(std::string_view lower) {
  if (lower.size() == 1) {
    const char c = lower[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
  }
  // Exactly one digit is taken: "num5" gives "KP_5", while "num10" falls through to the table and
  // is unknown. "numlock" is too long to match here and is found in the table.
  if (lower.size() == 4 && lower.starts_with("num") && lower[3] >= '0' && lower[3] <= '9') {
    return fmt::format("KP_{}", lower[3]);
  }
  // The first digit may not be 0, so "f05" is no key. "f24" is worked out as 2 * 10 + 4 = 24 and
  // accepted; "f25" is refused by the range check.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' && lower[1] >= '1' && lower[1] <= '9') {
    int n = lower[1] - '0';
    if (lower.size() == 3) {
      if (lower[2] < '0' || lower[2] > '9') return std::nullopt;
      n = n * 10 + (lower[2] - '0');
    }
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
    return std::nullopt;
  }
  for (const auto& k : kKeyNames)
    if (k.text == lower) return std::string(k.keysym);
  return std::nullopt;
}

// Empty parts are kept so that the caller can refuse them: "Ctrl++" gives "Ctrl", "" and "". The
// plus key therefore has to be written "plus". The views point into the caller's text.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  // Tested first, so the later messages, which quote the whole text, stay short.
  if (text.size() > kMaxAcceleratorLength) {
    return Error(fmt::format("invalid shortcut: longer than {} characters", kMaxAcceleratorLength));
  }
  const auto bad = [&](std::string_view why) {
    return Error(fmt::format("invalid shortcut \"{}\": {}", text, why));
  };
  if (trim(text).empty()) return bad("it is empty");

  Accelerator out;
  bool have_key = false;
  for (std::string_view raw : split_plus(text)) {
    const std::string_view part = trim(raw);
    if (part.empty()) return bad("an empty part between \"+\"");
    const std::string lower = ascii_lower(part);
    std::optional<Modifier> modifier;
    for (const auto& [name, bit] : kModifierNames)
      if (name == lower) modifier = bit;
    if (modifier) {
      // The key must come last: "Ctrl+R+Shift" is refused at "Shift". For "CmdOrCtrl+Shift+R" the
      // bits add up to 1 | 4 = 5 and the key is "r".
      if (have_key) return bad(fmt::format("modifier \"{}\" after the key", part));
      if (out.modifiers & *modifier) return bad(fmt::format("modifier \"{}\" given twice", part));
      out.modifiers |= *modifier;
      continue;
    }
    auto keysym = key_keysym(lower);
    if (!keysym) return bad(fmt::format("unknown key \"{}\"", part));
    if (have_key) return bad(fmt::format("a second key \"{}\"", part));
    out.key = std::move(*keysym);
    have_key = true;
  }
  if (!have_key) return bad("no key, only modifiers");
  return out;
}

}  // namespace nembrosa::shell
