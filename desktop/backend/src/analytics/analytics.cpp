/*
 * Connects the application to one analytics client for the whole process. track_event reads the
 * settings from the application's state and, when key and endpoint are filled in, has client_for
 * build the client on first use. flush_analytics only reads the g_client pointer, so it never
 * creates a client itself.
 */
#include "analytics/analytics.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "analytics/client.hpp"
#include "config/config_store.hpp"
#include "core/build_info.hpp"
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

bool complete(const AnalyticsSettings* settings) {
  return settings != nullptr && !settings->key.empty() && !settings->endpoint.empty();
}

// Set once by the first event and never destroyed: the exit-time flush may
// still be using it while the process ends.
std::once_flag g_client_once;
// Atomic because flush_analytics reads it without passing through the once flag.
std::atomic<analytics::AnalyticsClient*> g_client{nullptr};

analytics::AnalyticsClient* client_for(const shell::App& app, const AnalyticsSettings& settings) {
  // Runs once for the process: later calls get the same client, whatever settings they bring. A
  // failed set-up returns normally and so uses up the flag too; g_client then stays null and no
  // later event tries again.
  std::call_once(g_client_once, [&app, &settings] {
    analytics::ClientOptions options;
    options.endpoint = settings.endpoint;
    options.app_key = settings.key;
    options.app_commit = commit_hash();
    options.system = {app.context().identity.version, shell::os_type(), shell::os_version(),
                      shell::locale_from_env().value_or(""), shell::web_view_version()};
    options.trust = settings.trust;
    // Captures the application by value, since the client keeps this function long after the call
    // that set it up.
    options.open_store = [app]() { return open_config_store(app); };
    options.save_install_id = settings.save_install_id;
    auto made = analytics::AnalyticsClient::create(std::move(options));
    if (!made.ok()) {
      log::debug(analytics::kTarget, "analytics client could not be set up: {}", made.error().chain_text());
      return;
    }
    // Ownership ends here on purpose; the raw pointer stays valid until the process is gone.
    g_client = made->release();
  });
  return g_client.load();
}

}  // namespace

AnalyticsSettings build_analytics_settings() {
  AnalyticsSettings settings;
  settings.key = NEMBROSA_ANALYTICS_KEY;
  settings.endpoint = NEMBROSA_ANALYTICS_ENDPOINT;
  return settings;
}

bool analytics_client_present(const shell::App& app) {
  return complete(app.try_state<AnalyticsSettings>().get());
}

void track_event(const shell::App& app, std::string_view name, std::optional<nlohmann::json> properties) {
  const auto settings = app.try_state<AnalyticsSettings>();
  // The completeness check comes first, so incomplete settings never use up the once flag.
  analytics::AnalyticsClient* client = complete(settings.get()) ? client_for(app, *settings) : nullptr;
  if (client == nullptr) {
    log::debug(analytics::kTarget, "analytics event '{}' dropped: no Aptabase key in this build", name);
    return;
  }
  client->track(name, properties);
}

void flush_analytics(std::chrono::milliseconds deadline) {
  // None without settings for one, or before the first event: nothing is
  // queued and no handle was registered.
  if (auto* client = g_client.load()) client->flush(deadline);
}

}  // namespace nembrosa
