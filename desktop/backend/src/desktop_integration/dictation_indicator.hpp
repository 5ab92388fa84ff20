// The dictation indicator's shared state.
#pragma once

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace nembrosa {

// The dictation indicator's current payload, if one is shown.
struct DictationIndicatorRuntime {
  std::mutex mutex;
  std::optional<nlohmann::json> payload;
};

}  // namespace nembrosa
