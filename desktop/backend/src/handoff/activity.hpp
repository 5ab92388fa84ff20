// "handoff_activity": what the phone handoff is doing, told to the window "main".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "core/records.hpp"
#include "handoff/host.hpp"

namespace nembrosa::handoff {

inline constexpr std::string_view kActivityEvent = "handoff_activity";

struct HandoffActivity {
  std::string state;
  std::optional<std::string> message{};  // the failure's text for "error", else null
  std::optional<std::string> saved_path{};
  std::optional<std::string> name{};
  std::optional<std::vector<TranscriptSegment>> segments{};
  std::optional<std::string> language{};
  std::optional<std::string> model_path{};
  static constexpr RecordFields fields{"HandoffActivity",
                                       field("state", &HandoffActivity::state),
                                       field("message", &HandoffActivity::message),
                                       field("savedPath", &HandoffActivity::saved_path, WhenNone::omit),
                                       field("name", &HandoffActivity::name, WhenNone::omit),
                                       field("segments", &HandoffActivity::segments, WhenNone::omit),
                                       field("language", &HandoffActivity::language, WhenNone::omit),
                                       field("modelPath", &HandoffActivity::model_path, WhenNone::omit)};
};

// The payload as compact JSON, keys in the table's order.
std::string handoff_activity_json(const HandoffActivity& activity);
// Emits it to "main" only.
Status emit_handoff_activity(const HandoffHost& host, const HandoffActivity& activity);
// An activity of only "state" and "message"; a failed emit is logged and otherwise ignored.
void emit_handoff_state(const HandoffHost& host, std::string state, std::optional<std::string> message = std::nullopt);

}  // namespace nembrosa::handoff
