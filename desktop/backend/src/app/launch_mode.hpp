// Whether a launch opens windows or runs on the command line.
#pragma once

#include <string>
#include <vector>

namespace nembrosa {

enum class LaunchMode { Window, CommandLine };

// `args` are the arguments after the program name. Window mode when every
// argument is "--hidden" or a deep link (trimmed and lower-cased, it starts
// with "nembrosa:"); any other argument means command-line mode.
LaunchMode decide_launch_mode(const std::vector<std::string>& args);

// The main window starts hidden only when "--hidden" is the one argument.
bool starts_hidden(const std::vector<std::string>& args);

}  // namespace nembrosa
