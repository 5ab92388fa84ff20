// Window geometry kept across runs: size, position, maximized, decorations
// and full-screen per window label in ".window-state.json" of the
// application configuration folder. Visibility is never saved or restored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// Which attributes a save or a restore touches (the page passes these bits).
enum StateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
};
// Everything but visibility.
inline constexpr std::uint32_t kPersistedState =
    kStateSize | kStatePosition | kStateMaximized | kStateDecorations | kStateFullscreen;

struct SavedWindowState {
  // The normal (not maximized, not full-screen) geometry, logical pixels.
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool operator==(const SavedWindowState&) const = default;
  static constexpr RecordFields fields{"WindowState",
      field("width", &SavedWindowState::width), field("height", &SavedWindowState::height),
      field("x", &SavedWindowState::x), field("y", &SavedWindowState::y),
      field("maximized", &SavedWindowState::maximized), field("fullscreen", &SavedWindowState::fullscreen),
      field("decorated", &SavedWindowState::decorated)};
};

using WindowStates = std::map<std::string, SavedWindowState, std::less<>>;

struct WindowStateSettings {
  std::uint32_t flags = kPersistedState;
  std::set<std::string, std::less<>> excluded = {"meeting-prompt"};
};

// The file's text: {"main": {"width": ..., "height": ..., "x": ..., "y": ...,
// "maximized": ..., "fullscreen": ..., "decorated": ...}, ...}.
Result<WindowStates> parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);
// `current` where `flags` select it, `previous` elsewhere.
SavedWindowState merge_window_state(const SavedWindowState& previous,
                                    const SavedWindowState& current, std::uint32_t flags);

// A missing file is no saved state; an unreadable or malformed one is an error.
Result<WindowStates> load_window_states(const std::filesystem::path& file);
// Written atomically (a temporary file renamed over the old one).
Status store_window_states(const std::filesystem::path& file, const WindowStates& states);

// "window-state": "save_window_state" {flags}, "restore_state" {label, flags};
// restores each window as it is created and saves on change and at exit.
std::unique_ptr<Plugin> window_state_plugin(WindowStateSettings settings = {});

}  // namespace nembrosa::shell
