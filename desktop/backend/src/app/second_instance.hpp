// What the running instance does when the program is launched again.
#pragma once

#include <string>
#include <vector>

#include "shell/app.hpp"

namespace nembrosa {

// The argument list as a bracketed list of quoted strings: ["/usr/bin/x", "--hidden"].
std::string quoted_list(const std::vector<std::string>& items);

// Brings "main" forward and emits "single-instance" with the new launch's arguments.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace nembrosa
