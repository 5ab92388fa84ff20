// Ending and restarting the program from the interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace nembrosa::shell {

// "process": "exit" {code} ends the event loop with that code; "restart" ends
// it and, once the loop and the exit handling are done, replaces this process
// with a new copy of the program started with the same command line.
std::unique_ptr<Plugin> process_plugin();

// This process's command line as it was started, from /proc/self/cmdline.
std::vector<std::string> original_argv();

}  // namespace nembrosa::shell
