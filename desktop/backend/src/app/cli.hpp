// Command-line mode: the program as a front end of the transcription server.
// It runs the server with this process's arguments, passes its output through
// line by line and ends with the server's exit code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs_util.hpp"
#include "shell/app.hpp"

namespace nembrosa {

// The first argument when it is 1 to 32 characters of lowercase ASCII letters,
// digits, "_" and "-" and does not begin with "-"; otherwise "other".
std::string cli_subcommand_label(const std::vector<std::string>& args);

// `parent` ("NAME=value" entries) with the resource folder's ffmpeg set for
// the server when there is one and GGML_BACKEND_PATH removed; nothing else.
std::vector<std::string> cli_server_environment(std::vector<std::string> parent,
                                                const std::optional<std::filesystem::path>& ffmpeg);

// Copies `from` to `to` line by line until the end of the data: a line's
// final CR LF becomes LF, a last line without a line feed gains one, every
// other byte passes unchanged. A failed write ends the copy; `from` is closed
// at the end either way.
void cli_relay_lines(UniqueFd from, int to);

// The command-line task, run on the shell's runtime: ends the program through
// `app.exit` with the server's exit code, or 1.
void run_cli(const shell::App& app);

}  // namespace nembrosa
