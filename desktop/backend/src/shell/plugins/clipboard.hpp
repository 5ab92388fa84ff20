// "clipboard-manager": text onto the desktop's clipboard.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace nembrosa::shell {

std::unique_ptr<Plugin> clipboard_plugin();

}  // namespace nembrosa::shell
