// The tray icon: show, hide and quit, with the texts the interface supplies.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace nembrosa {

// The tray icon, while one is shown; dropping it removes the icon.
struct TrayState {
  std::mutex mutex;
  std::unique_ptr<shell::TrayIcon> icon;
};

struct TrayLabels {
  std::string show;
  std::string hide;
  std::string quit;
  static constexpr RecordFields fields{"TrayLabels",
      field("show", &TrayLabels::show), field("hide", &TrayLabels::hide), field("quit", &TrayLabels::quit)};
};

// Main thread. True puts the icon in the tray or gives the existing one the
// new menu; false removes it. A failure leaves the previous tray as it was.
Status set_tray(const shell::App& app, bool enabled, const TrayLabels& labels);

// The menu's choices: "show", "hide", "quit" (an orderly exit with code 0).
void on_tray_menu_event(const shell::App& app, const std::string& id);

}  // namespace nembrosa
