// What the commands reach outside the program, chosen once by the program and
// managed as the application's state: the shipped program keeps the build's,
// the test build points them at its loopback servers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/download_client.hpp"

namespace nembrosa::shell {
class App;
}

namespace nembrosa {

// Where yt-dlp releases come from: the release API on `api`, the release
// files on `download`, each a host with an optional ":port", always over https.
struct YtdlpHosts {
  std::string api;
  std::string download;
};

struct CommandSettings {
  // Whom every HTTPS fetch of the commands trusts besides the system's authorities.
  net::DownloadTrust trust;
  YtdlpHosts ytdlp_hosts;
  // Replaces the online probes' targets when it answers (given the command's arguments).
  std::function<std::optional<std::vector<std::string>>(const nlohmann::json& args)> online_probes;
};

// The build's own: the system's authorities only, the build's yt-dlp hosts,
// the usual probes.
CommandSettings build_command_settings();
// The application's settings, or the build's own when it manages none.
std::shared_ptr<const CommandSettings> command_settings(const shell::App& app);

}  // namespace nembrosa
