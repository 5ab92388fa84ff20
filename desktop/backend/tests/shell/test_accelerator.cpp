// Shortcut texts as the interface's shortcut recorder writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/accelerator.hpp"

using namespace nembrosa::shell;

TEST(ShellAccelerator, RecorderFormsParse) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* key;
  };
  // Spellings fold together: CmdOrCtrl, CommandOrControl, Control and Ctrl all give kModCtrl,
  // Super and Meta both give kModSuper. Keys come out under X keysym names, so "Num5" becomes
  // "KP_5", "Enter" becomes "Return" and a letter turns lower case. A key without modifiers, such
  // as F13, is valid.
  const std::vector<Case> cases = {
      {"CmdOrCtrl+Shift+R", kModCtrl | kModShift, "r"},
      {"CommandOrControl+Alt+Space", kModCtrl | kModAlt, "space"},
      {"Control+7", kModCtrl, "7"},
      {"Super+Alt+F24", kModSuper | kModAlt, "F24"},
      {"Meta+F1", kModSuper, "F1"},
      {"Alt+F10", kModAlt, "F10"},
      {"Shift+Num5", kModShift, "KP_5"},
      {"CmdOrCtrl+Enter", kModCtrl, "Return"},
      {"Alt+Escape", kModAlt, "Escape"},
      {"Ctrl+Tab", kModCtrl, "Tab"},
      {"Ctrl+Up", kModCtrl, "Up"},
      {"Ctrl+ArrowLeft", kModCtrl, "Left"},
      {"Ctrl+PageDown", kModCtrl, "Page_Down"},
      {"Ctrl+Backspace", kModCtrl, "BackSpace"},
      {"Alt+Minus", kModAlt, "minus"},
      {"Alt+Equal", kModAlt, "equal"},
      {"Alt+BracketLeft", kModAlt, "bracketleft"},
      {"Alt+Quote", kModAlt, "apostrophe"},
      {"Alt+Backquote", kModAlt, "grave"},
      {"Alt+Slash", kModAlt, "slash"},
      // Case and spaces around the parts do not matter; the order of modifiers neither.
      {"shift + cmdorctrl + r", kModCtrl | kModShift, "r"},
      {"F13", 0, "F13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().short_form();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key, c.key);
  }
  // Different spellings of one shortcut are one shortcut.
  EXPECT_EQ(*parse_accelerator("CmdOrCtrl+Shift+R"), *parse_accelerator("Shift+Control+r"));
}

TEST(ShellAccelerator, BadFormsSayWhatIsWrong) {
  struct Case {
    // A std::string, unlike the table above, because the last row is built at run time.
    std::string text;
    const char* says;
  };
  // Modifiers are compared by meaning, so Ctrl followed by CmdOrCtrl is a repeat, yet the message
  // quotes the spelling that was typed. F0 and F25 lie just outside the function keys, and Num
  // takes a single digit. The last row is one character over the limit and must be reported for
  // its length, not as an unknown key.
  const std::vector<Case> cases = {
      {"", "it is empty"},
      {"  ", "it is empty"},
      {"Ctrl+Shift", "no key, only modifiers"},
      {"Ctrl+", "an empty part"},
      {"Ctrl++R", "an empty part"},
      {"Ctrl+Hyper+R", "unknown key \"Hyper\""},
      {"Ctrl+F25", "unknown key \"F25\""},
      {"Ctrl+F0", "unknown key \"F0\""},
      {"Ctrl+Num10", "unknown key \"Num10\""},
      {"Ctrl+AB", "unknown key \"AB\""},
      {"Ctrl+é", "unknown key"},
      {"Ctrl+A+B", "a second key \"B\""},
      {"R+Ctrl", "modifier \"Ctrl\" after the key"},
      {"Ctrl+CmdOrCtrl+R", "modifier \"CmdOrCtrl\" given twice"},
      {"Super+Meta+R", "modifier \"Meta\" given twice"},
      {"Ctrl+Control+A", "modifier \"Control\" given twice"},
      {std::string(kMaxAcceleratorLength + 1, 'A'), "longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed.ok());
    // Looks for a part of the message only, so the wording around it may change without breaking
    // the table.
    EXPECT_NE(parsed.error().short_form().find(c.says), std::string::npos) << parsed.error().short_form();
  }
}
