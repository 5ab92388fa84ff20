// The shell's plugins: the core ones the shell itself answers ("app", "event",
// "window", ...) and the named plugins the program registers in its order.
#pragma once

#include <memory>
#include <string_view>

#include "app.hpp"

namespace nembrosa::shell {

// Core plugins, always present: "app", "event", "window", "webview", "path",
// "menu", "tray", "resources".
std::vector<std::unique_ptr<Plugin>> core_plugins();

// A plugin whose commands are not available in this build yet: each call is
// refused with a message that says so (never a fake success).
std::unique_ptr<Plugin> unavailable_plugin(std::string_view name);

}  // namespace nembrosa::shell
