// Typing a dictation result into the window that has the keyboard focus.
// Only right after a dictation recording finished (a one-shot permission), and
// on a worker of its own: a long text takes minutes at 12 ms a key, and every
// window would freeze if the main thread typed it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "desktop_integration/last_dictation.hpp"

namespace nembrosa {

inline constexpr std::size_t kMaxTypedChars = 50'000;
// How long after a finished recording its text may still be typed.
inline constexpr std::chrono::seconds kTypingWindow{1800};
// Lets the focus settle back on the target window before the first key.
inline constexpr std::chrono::milliseconds kTypingSettle{100};
inline constexpr std::chrono::microseconds kKeystrokeDelay{12'000};

// Keeps tab, line feed and every printable character; drops the other C0
// controls (carriage return included), DEL and the C1 controls. Bytes that
// are not UTF-8 are dropped too.
std::u32string filter_typed_text(std::string_view utf8);

// The checks before typing: the length, then the one-shot permission (taken
// out of `last` on every call that passes the length check). The text to
// type, or an empty text when there is nothing to type.
Result<std::u32string> check_typing_request(std::string_view text, LastDictationFinished& last,
                                            LastDictationFinished::Clock::time_point now);

// Types into the focused window of the display named by the environment.
Status type_into_focused_window(const std::u32string& text);

// One typing at a time, in call order: `done` runs on the typing thread when
// this text has been typed (or could not be).
void queue_typing(std::u32string text, std::function<void(Status)> done);

}  // namespace nembrosa
