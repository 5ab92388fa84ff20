// Message and file dialogs, modal to the window that asked. Each command
// answers when the user does; the main loop keeps running meanwhile.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace nembrosa::shell {

// "dialog":
//   "message" {message, title?, kind?, okButtonLabel?} -> null once dismissed
//   "ask"     {message, title?, kind?, okButtonLabel?, cancelButtonLabel?} -> true for "Yes"
//   "confirm" {same as ask} -> true for "Ok"
//   "open"    {title?, filters?, defaultPath?, multiple?, directory?} -> path, paths or null
//   "save"    {title?, filters?, defaultPath?} -> path or null
// kind: "info" (the default), "warning" or "error"; filters: [{name, extensions}].
std::unique_ptr<Plugin> dialog_plugin();

}  // namespace nembrosa::shell
