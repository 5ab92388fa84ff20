// Telling outside coding agents where our programs are, and the skill file
// they read.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace nembrosa {

// The folder SKILL.md goes in: `home`/.claude or .codex, then
// skills/nembrosa-transcribe. Other targets (any other letter case too) fail.
Result<std::filesystem::path> agent_skill_folder(const std::filesystem::path& home, std::string_view target);

// Writes `contents` as SKILL.md there, replacing an older file atomically (a
// failed write keeps it). The agent's own folder may be a link; the folders
// below it may not, so the file lands only where it is meant to.
Result<std::filesystem::path> install_agent_skill(const std::filesystem::path& home, std::string_view target,
                                                  std::string_view contents);

// The user's home folder: HOME, else the password database.
Result<std::filesystem::path> home_folder();

// {"server": path or null, "app": path or null}, in that order.
nlohmann::ordered_json agent_paths();

}  // namespace nembrosa
