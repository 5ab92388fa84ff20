#include "handoff/handoff.hpp"

#include <cstdlib>

#include "config/config_store.hpp"
#include "core/logging.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace nembrosa {

std::optional<std::pair<std::string, std::uint16_t>> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

handoff::HandoffHost handoff_host(const shell::App& app) {
  handoff::HandoffHost host;
  host.app_data_dir = [app] { return app.paths().app_data_dir(); };
  host.open_store = [app] { return open_config_store(app); };
  host.emit_to_main = [app](std::string_view event, std::string payload) {
    return app.emit_to_json_text("main", event, std::move(payload));
  };
  host.spawn = [](std::function<void()> task) { shell::Runtime::shared().spawn(std::move(task)); };
  if (const char* listen = std::getenv(std::string(kHandoffListenVariable).c_str())) {
    if (auto parsed = parse_listen_address(listen)) {
      host.listen_address = parsed->first;
      host.listen_port = parsed->second;
    } else {
      log::warn(handoff::kTarget, "{} is not ADDRESS:PORT, ignored: {}", kHandoffListenVariable, listen);
    }
  }
  return host;
}

void restore_handoff_at_startup(const shell::App& app) {
  auto slot = app.try_state<HandoffState>();
  if (!slot) return;
  handoff::restore_handoff(handoff_host(app), std::move(slot));
}

}  // namespace nembrosa
