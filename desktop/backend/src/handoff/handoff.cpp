/*
 * Connects the handoff to the application by building a HandoffHost of callbacks over the app's
 * paths, store, events and runtime, and by starting the restore at start-up. The callbacks capture
 * the app by value, so the host can be copied into background tasks. server_host and models_folder
 * stay empty here and must be set before anything calls them.
 */
#include "handoff/handoff.hpp"

#include <cstdlib>

#include "analytics/analytics.hpp"
#include "config/config_store.hpp"
#include "core/logging.hpp"
#include "core/staging.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace nembrosa {

handoff::HandoffHost handoff_host(const shell::App& app) {
  handoff::HandoffHost host;
  host.app_data_dir = [app] { return app.paths().app_data_dir(); };
  host.open_store = [app] { return open_config_store(app); };
  host.emit_to_main = [app](std::string_view event, std::string payload) {
    return app.emit_to_json_text("main", event, std::move(payload));
  };
  host.spawn = [](std::function<void()> task) { shell::Runtime::shared().spawn(std::move(task)); };
  host.server_state = app.try_state<ServerState>();
  host.staging_dir = [] { return staging_dir(); };
  host.track_event = [app](std::string_view name, std::optional<nlohmann::json> props) {
    track_event(app, name, std::move(props));
  };
  // The name is copied into a std::string because getenv needs a terminated string, which a
  // string_view does not promise.
  if (const char* listen = std::getenv(std::string(kHandoffListenVariable).c_str())) {
    if (auto parsed = handoff::parse_listen_address(listen)) {
      host.listen_address = parsed->first;
      host.listen_port = parsed->second;
    } else {
      log::warn(handoff::kTarget, "{} is not ADDRESS:PORT, ignored: {}", kHandoffListenVariable, listen);
    }
  }
  return host;
}

void restore_handoff_at_startup(const shell::App& app, handoff::HandoffHost host) {
  auto slot = app.try_state<HandoffState>();
  // Without a managed slot there is nowhere to keep a running endpoint, so nothing is started.
  if (!slot) return;
  handoff::restore_handoff(std::move(host), std::move(slot));
}

}  // namespace nembrosa
