// The start-up routine, run once on the main thread when the loop is ready.
#pragma once

#include "common/error.hpp"
#include "shell/app.hpp"

namespace nembrosa {

Status setup(shell::App& app);

// The main window of window mode.
shell::WindowOptions main_window_options(bool visible);

}  // namespace nembrosa
