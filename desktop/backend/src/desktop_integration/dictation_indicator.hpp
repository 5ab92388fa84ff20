// The dictation indicator: a small window at the bottom centre of the monitor
// under the pointer that shows the state the main window sends it. It never
// takes the focus and lets clicks through, so dictation into another
// application is not disturbed.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "shell/app.hpp"

namespace nembrosa {

inline constexpr std::string_view kIndicatorLabel = "dictation-indicator";
inline constexpr int kIndicatorWidth = 280;
inline constexpr int kIndicatorHeight = 64;
// Gap between the indicator's bottom edge and the monitor's, in logical pixels.
inline constexpr int kIndicatorBottomMargin = 48;

struct DictationIndicatorPayload {
  std::uint64_t session_id = 0;
  std::string status;
  std::optional<std::string> output;
  std::optional<std::string> message;
  // Written in this order, absent texts as null.
  static constexpr RecordFields fields{"DictationIndicatorPayload",
      field("sessionId", &DictationIndicatorPayload::session_id), field("status", &DictationIndicatorPayload::status),
      field("output", &DictationIndicatorPayload::output), field("message", &DictationIndicatorPayload::message)};
};

// The payload stored while the indicator is meant to be visible.
struct DictationIndicatorRuntime {
  std::mutex mutex;
  std::optional<DictationIndicatorPayload> payload;
};

// Off only when "dictation_indicator_enabled" is the boolean false.
bool is_dictation_indicator_enabled(const shell::App& app);

// Where the indicator goes on a monitor given in physical pixels: centred,
// its bottom edge 48 logical pixels above the monitor's, rounded half away
// from zero and clamped to 32 bits (not-a-number as 0).
std::pair<int, int> indicator_position_on(const shell::Monitor& physical);

// What placement sees: the pointer, the monitor under it and the primary one
// (physical pixels), and the main window's outer position. Returns the
// position to move to, none to leave the window where it is, or the error.
struct IndicatorPlacementInput {
  std::optional<std::pair<int, int>> pointer;
  std::optional<shell::Monitor> monitor_at_pointer;
  std::optional<shell::Monitor> primary;
  std::optional<Result<std::pair<int, int>>> main_position;  // none: no main window
};
Result<std::optional<std::pair<int, int>>> choose_indicator_position(const IndicatorPlacementInput& in);

Result<shell::Window> create_dictation_indicator_window(const shell::App& app);
Status position_dictation_indicator(const shell::App& app, const shell::Window& window);

// Window mode start-up: logs the setting and, when on, creates the window hidden.
void init_dictation_indicator(const shell::App& app);

Status show_dictation_indicator(const shell::App& app, DictationIndicatorPayload state);
Status hide_dictation_indicator(const shell::App& app, std::uint64_t session_id);
Status set_dictation_indicator_enabled(const shell::App& app, bool enabled);

}  // namespace nembrosa
