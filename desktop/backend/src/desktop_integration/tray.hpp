// The tray icon's state, registered at process start.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace nembrosa {

// The tray icon, when one is shown (filled by the tray feature).
struct TrayState {
  std::mutex mutex;
  std::optional<std::string> icon_id;
};

}  // namespace nembrosa
