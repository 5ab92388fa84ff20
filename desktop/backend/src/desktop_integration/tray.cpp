/*
 * Puts up the tray icon, changes its menu or takes it down, and carries out the menu's choices.
 * set_tray works on the registered TrayState under its mutex. The ids given out by menu_items come
 * back through the icon's on_menu callback to on_tray_menu_event, so both must use the same
 * strings.
 */
#include "desktop_integration/tray.hpp"

#include "shell/desktop.hpp"
#include "core/command_error.hpp"
#include "core/logging.hpp"
#include "core/staging.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTrayTarget = "nembrosa_daverizezi::tray";

std::vector<shell::TrayMenuItem> menu_items(const TrayLabels& labels) {
  return {{"show", labels.show}, {"hide", labels.hide}, {"quit", labels.quit}};
}

}  // namespace

void on_tray_menu_event(const shell::App& app, const std::string& id) {
  if (id == "show") {
    shell::show_main_window(app);
  } else if (id == "hide") {
    if (auto main = app.get_window("main")) {
      if (auto s = main->hide(); !s.ok()) log_error(std::move(s).error());
    }
  } else if (id == "quit") {
    app.exit(0);
  }
}

Status set_tray(const shell::App& app, bool enabled, const TrayLabels& labels) {
  log::debug(kTrayTarget, "tray {} requested", enabled ? "on" : "off");
  auto state = app.try_state<TrayState>();
  if (!state) return Error("the tray state is not registered");
  std::lock_guard lock(state->mutex);
  if (!enabled) {
    state->icon.reset();
    return {};
  }
  // An icon already shown keeps its callback and tooltip; just the menu is replaced.
  if (state->icon) return state->icon->set_menu(menu_items(labels));
  const auto& icon = app.context().default_icon;
  if (!icon) return Error("the app has no icon to put in the tray");
  shell::TrayIcon::Options o;
  o.id = "main";
  o.icon = &*icon;
  o.icon_dir = staging_dir();
  o.tooltip = app.context().identity.product_name;
  o.menu = menu_items(labels);
  // Captures a copy of app, since the callback is called after this function has returned.
  o.on_menu = [app](const std::string& id) { on_tray_menu_event(app, id); };
  state->icon = NEMBROSA_TRY(shell::TrayIcon::create(std::move(o)));
  return {};
}

}  // namespace nembrosa
