// A tray icon with a menu, through the desktop's StatusNotifier tray. The
// indicator library is loaded at run time: without it there is no tray, and
// the program runs on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "shell/app_context.hpp"

namespace nembrosa::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

// Runs on the main thread with the chosen item's id.
using TrayMenuHandler = std::function<void(const std::string& id)>;

// Main thread only. Dropping it takes the icon out of the tray.
class TrayIcon {
 public:
  struct Options {
    std::string id;
    const RgbaImage* icon = nullptr;
    // A private folder the icon's image is written to: the tray reads it from a file.
    std::filesystem::path icon_dir;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    TrayMenuHandler on_menu;
    // The indicator libraries to try, in order; empty: the desktop's usual ones.
    std::vector<std::string> libraries;
  };
  static Result<std::unique_ptr<TrayIcon>> create(Options options);
  // Replaces the menu; the image, tooltip and handler stay.
  Status set_menu(const std::vector<TrayMenuItem>& items);
  ~TrayIcon();

  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

 private:
  TrayIcon() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nembrosa::shell
