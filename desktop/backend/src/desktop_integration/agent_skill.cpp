#include "desktop_integration/agent_skill.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/fs_util.hpp"
#include "core/logging.hpp"
#include "server/binary_lookup.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::cmd::skill";

Error os_error(const std::error_code& ec) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

}  // namespace

Result<std::filesystem::path> agent_skill_folder(const std::filesystem::path& home, std::string_view target) {
  std::string_view agent_dir;
  if (target == "claude") {
    agent_dir = ".claude";
  } else if (target == "codex") {
    agent_dir = ".codex";
  } else {
    return Error(fmt::format("unknown agent target: {}", target));
  }
  return home / agent_dir / "skills" / "nembrosa-transcribe";
}

Result<std::filesystem::path> install_agent_skill(const std::filesystem::path& home, std::string_view target,
                                                  std::string_view contents) {
  const auto folder = NEMBROSA_TRY(agent_skill_folder(home, target));
  // The agent's own folder may be a link (the user's choice); below it every
  // folder is checked before it is used, so nothing lands outside it.
  const auto agent = folder.parent_path().parent_path();
  std::error_code ec;
  std::filesystem::create_directories(agent, ec);
  if (ec) return os_error(ec).context("create the agent skill folder");
  for (const auto& dir : {folder.parent_path(), folder}) {
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(dir, ec))) {
      return Error(fmt::format("{} is a symbolic link", dir.string())).context("create the agent skill folder");
    }
    std::filesystem::create_directory(dir, ec);
    if (ec) return os_error(ec).context("create the agent skill folder");
  }
  const AtomicWriteSteps steps{"write the agent skill file", "write the agent skill file",
                               "write the agent skill file", "write the agent skill file",
                               "write the agent skill file",
                               [](const Error& e) { log::warn(kTarget, "{}", e.chain_text()); }};
  NEMBROSA_TRY(write_file_atomically(folder, "SKILL.md", ".SKILL.md.tmp", contents, steps));
  const auto file = folder / "SKILL.md";
  log::debug(kTarget, "installed the agent skill to {}", file.string());
  return file;
}

Result<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir);
  }
  return Error("no home directory is set for this user");
}

nlohmann::ordered_json agent_paths() {
  nlohmann::ordered_json out;
  auto server = server::find_server_binary(server::default_binary_locations());
  out["server"] = server.ok() ? nlohmann::ordered_json(server->string()) : nlohmann::ordered_json(nullptr);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  out["app"] = ec ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(exe.string());
  return out;
}

}  // namespace nembrosa
