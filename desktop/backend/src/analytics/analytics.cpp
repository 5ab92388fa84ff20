#include "analytics/analytics.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "analytics/client.hpp"
#include "app/app_info.hpp"
#include "app/launch_mode.hpp"
#include "app/test_hooks.hpp"
#include "config/config_store.hpp"
#include "core/logging.hpp"
#include "shell/desktop.hpp"
#include "shell/plugins/os.hpp"

#ifndef NEMBROSA_ANALYTICS_KEY
#define NEMBROSA_ANALYTICS_KEY ""
#endif
#ifndef NEMBROSA_ANALYTICS_ENDPOINT
#define NEMBROSA_ANALYTICS_ENDPOINT ""
#endif

namespace nembrosa {

namespace {

struct Settings {
  std::string key;
  std::string endpoint;
};

// The build's key and endpoint; the test build may bring its own (its
// loopback server's port is known only when a test runs).
const Settings& settings() {
  static const Settings s = [] {
    if (const auto& hooked = test_hooks().analytics) return Settings{hooked->key, hooked->endpoint};
    return Settings{NEMBROSA_ANALYTICS_KEY, NEMBROSA_ANALYTICS_ENDPOINT};
  }();
  return s;
}

// Set once by the first event and never destroyed: the exit-time flush may
// still be using it while the process ends.
std::once_flag g_client_once;
std::atomic<analytics::AnalyticsClient*> g_client{nullptr};

analytics::AnalyticsClient* client_for(const shell::App& app) {
  std::call_once(g_client_once, [&app] {
    analytics::ClientOptions options;
    options.endpoint = settings().endpoint;
    options.app_key = settings().key;
    options.app_commit = commit_hash();
    options.system = {app.context().identity.version, shell::os_type(), shell::os_version(),
                      shell::locale_from_env().value_or(""), shell::web_view_version()};
    options.trust.extra_authority = test_hooks().extra_download_authority;
    options.open_store = [app]() { return open_config_store(app); };
    options.save_install_id = decide_launch_mode(app.args()) == LaunchMode::Window;
    auto made = analytics::AnalyticsClient::create(std::move(options));
    if (!made.ok()) {
      log::debug(analytics::kTarget, "analytics client could not be set up: {}", made.error().chain_text());
      return;
    }
    g_client = made->release();
  });
  return g_client.load();
}

}  // namespace

bool analytics_client_present() { return !settings().key.empty() && !settings().endpoint.empty(); }

void track_event(const shell::App& app, std::string_view name, std::optional<nlohmann::json> properties) {
  analytics::AnalyticsClient* client = analytics_client_present() ? client_for(app) : nullptr;
  if (client == nullptr) {
    log::debug(analytics::kTarget, "analytics event '{}' dropped: no Aptabase key in this build", name);
    return;
  }
  client->track(name, properties);
}

void flush_analytics(std::chrono::milliseconds deadline) {
  if (!analytics_client_present()) return;
  // None before the first event: nothing is queued and no handle was registered.
  if (auto* client = g_client.load()) client->flush(deadline);
}

}  // namespace nembrosa
