// The start-up routine, run once on the main thread when the loop is ready.
#pragma once

#include <mutex>
#include <optional>

#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa {

// The application handle a fatal-signal report may use; set by the start-up routine.
struct CrashAppHandle {
  std::mutex mutex;
  std::optional<shell::App> app;
};
CrashAppHandle& crash_app_handle();

Status setup(shell::App& app);

// The main window of window mode.
shell::WindowOptions main_window_options(bool visible);

}  // namespace nembrosa
