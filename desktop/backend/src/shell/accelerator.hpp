// Global shortcuts as the interface's shortcut recorder writes them:
// modifiers, then one key, joined by "+" ("CmdOrCtrl+Shift+R").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace nembrosa::shell {

enum Modifier : std::uint8_t {
  kModCtrl = 1,
  kModAlt = 2,
  kModShift = 4,
  kModSuper = 8,
};

struct Accelerator {
  std::uint8_t modifiers = 0;  // Modifier bits
  // The key as an X keysym name ("r", "F5", "space", "KP_1"), lower-case
  // letters, so one key has one name.
  std::string key;
  bool operator==(const Accelerator&) const = default;
};

// Longest shortcut text taken; a real one is a few dozen characters.
inline constexpr std::size_t kMaxAcceleratorLength = 256;

// Names compare without case. "CmdOrCtrl", "CommandOrControl", "Ctrl" and
// "Control" are Ctrl; "Super", "Meta", "Cmd" and "Command" the Super key;
// "Alt" and "Option" Alt. A shortcut without a key, with two keys, a repeated
// modifier or an unknown name is refused, saying which part is wrong.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace nembrosa::shell
