// "notification": desktop notifications through the session bus's
// org.freedesktop.Notifications service.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace nembrosa::shell {

std::unique_ptr<Plugin> notification_plugin();

}  // namespace nembrosa::shell
