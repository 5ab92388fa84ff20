/*
 * Turns one progress value into an event for the interface and, by way of taskbar_for, a state for
 * the taskbar bar.
 */
#include "desktop_integration/progress.hpp"

#include <cmath>
#include <limits>

#include "core/logging.hpp"
#include "shell/desktop.hpp"

namespace nembrosa {

std::optional<TaskbarProgress> taskbar_for(std::optional<double> value) {
  if (!value) return TaskbarProgress{false, 0};
  // Written as a negation so that NaN, for which each comparison is false, leaves the bar alone
  // like 0.5 or 1.0; 42.7 gives 42.
  if (!(*value > 1.0)) return std::nullopt;
  // The bar is a percentage: anything past 100 shows a full bar.
  const double clamped = std::min(*value, 100.0);
  return TaskbarProgress{true, static_cast<std::uint64_t>(std::trunc(clamped))};
}

Status set_progress(const shell::App& app, std::optional<double> value) {
  if (!app.get_window("main")) return Error("get window");
  if (value) {
    log::debug(kUiTarget, "set_progress_bar {}", *value);
    app.emit("daverizezi_progress", std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr));
  }
  auto bar = taskbar_for(value);
  if (!bar) return {};
  return shell::set_launcher_progress(app, bar->visible, bar->progress);
}

}  // namespace nembrosa
