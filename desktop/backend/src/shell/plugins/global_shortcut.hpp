// "global-shortcut": keys that reach the page whichever application has the
// focus, through key grabs on the X root window. Each press and release goes
// to the channel the page registered with, as {shortcut, state} with the
// state "Pressed" or "Released"; a held key gives one of each.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace nembrosa::shell {

std::unique_ptr<Plugin> global_shortcut_plugin();

}  // namespace nembrosa::shell
