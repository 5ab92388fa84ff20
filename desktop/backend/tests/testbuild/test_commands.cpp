#include "test_commands.hpp"

#include "app/test_hooks.hpp"
#include "core/command_args.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/command_args.hpp"
#include "cmd/table.hpp"
#include "desktop_integration/last_dictation.hpp"
#include "meetings/meeting_prompt.hpp"

namespace nembrosa {

namespace {

std::mutex g_events_mutex;
nlohmann::json g_native_events = nlohmann::json::array();
std::atomic<int> g_counter{0};

void test_echo(shell::Invoke inv) {
  auto value = read_arg<std::optional<nlohmann::json>>(inv.args, "value", "test_echo");
  if (!value.ok()) return inv.resolver.reject(value.error().short_form());
  inv.resolver.resolve(value->value_or(nullptr));
}

void test_sleep(shell::Invoke inv) {
  auto ms = read_arg<std::int64_t>(inv.args, "ms", "test_sleep");
  if (!ms.ok()) return inv.resolver.reject(ms.error().short_form());
  std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
  inv.resolver.resolve(nullptr);
}

void test_fail_async(shell::Invoke inv) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  inv.resolver.reject_error(Error("the task failed after the dispatcher returned"));
}

void test_emit(shell::Invoke inv) {
  auto event = read_arg<std::string>(inv.args, "event", "test_emit");
  if (!event.ok()) return inv.resolver.reject(event.error().short_form());
  auto payload = read_arg<std::optional<nlohmann::json>>(inv.args, "payload", "test_emit");
  if (!payload.ok()) return inv.resolver.reject(payload.error().short_form());
  inv.handle().emit(*event, payload->value_or(nullptr));
  inv.resolver.resolve(nullptr);
}

void test_native_events(shell::Invoke inv) {
  std::lock_guard lock(g_events_mutex);
  inv.resolver.resolve(g_native_events);
}

void test_counter(shell::Invoke inv) { inv.resolver.resolve(++g_counter); }

// As if a dictation recording had finished `secondsAgo` seconds ago (default now).
void test_dictation_finished(shell::Invoke inv) {
  auto ago = read_arg<std::optional<std::uint32_t>>(inv.args, "secondsAgo", "test_dictation_finished");
  if (!ago.ok()) return inv.resolver.reject(ago.error().short_form());
  LastDictationFinished::instance().store(LastDictationFinished::Clock::now() -
                                          std::chrono::seconds(ago->value_or(0)));
  inv.resolver.resolve(nullptr);
}

// A window's visibility and geometry as GTK has them (main thread).
void test_window_geometry(shell::Invoke inv) {
  auto label = read_arg<std::string>(inv.args, "label", "test_window_geometry");
  if (!label.ok()) return inv.resolver.reject(label.error().short_form());
  auto window = inv.handle().get_window(*label);
  if (!window) return inv.resolver.resolve(nullptr);
  auto visible = window->is_visible();
  auto position = window->position();
  auto size = window->inner_size();
  if (!visible.ok() || !position.ok() || !size.ok()) return inv.resolver.reject("window state unreadable");
  inv.resolver.resolve({{"visible", *visible},
                        {"x", position->first},
                        {"y", position->second},
                        {"width", size->first},
                        {"height", size->second}});
}

// Stands in for the recording code's calls of the meeting prompt's hooks.
void test_meeting_recording(shell::Invoke inv) {
  auto started = read_arg<bool>(inv.args, "started", "test_meeting_recording");
  if (!started.ok()) return inv.resolver.reject(started.error().short_form());
  if (*started) {
    meeting_prompt_recording_started(inv.handle());
  } else {
    meeting_prompt_recording_stopped(inv.handle());
  }
  inv.resolver.resolve(nullptr);
}

// The meeting prompt's runtime as the recording hooks leave it; "offer": true
// first pretends the detector found a meeting and offered the prompt.
void test_meeting_prompt(shell::Invoke inv) {
  auto offer = read_arg<std::optional<bool>>(inv.args, "offer", "test_meeting_prompt");
  if (!offer.ok()) return inv.resolver.reject(offer.error().short_form());
  auto runtime = inv.handle().try_state<MeetingPromptRuntime>();
  if (!runtime) return inv.resolver.reject("no meeting prompt runtime");
  std::lock_guard lock(runtime->mutex);
  if (offer->value_or(false)) {
    runtime->current = MeetingSource::Zoom;
    runtime->pending = MeetingSource::Zoom;
    runtime->handled = false;
  }
  inv.resolver.resolve(nlohmann::json{{"recordings", runtime->recordings},
                                      {"pending", runtime->pending.has_value()},
                                      {"handled", runtime->handled}});
}

// The model catalog the interface uses instead of its built-in one: the JSON
// file named by NEMBROSA_TEST_MODEL_CATALOG, or null when that is not set.
void test_model_catalog(shell::Invoke inv) {
  const char* file = std::getenv("NEMBROSA_TEST_MODEL_CATALOG");
  if (file == nullptr || *file == '\0') return inv.resolver.resolve(nullptr);
  std::ifstream in(file);
  if (!in) return inv.resolver.reject(fmt::format("cannot read the test catalog {}", file));
  const auto value = nlohmann::json::parse(in, nullptr, false);
  if (value.is_discarded()) return inv.resolver.reject(fmt::format("the test catalog {} is not JSON", file));
  inv.resolver.resolve(value);
}

// Where the interface sends Claude's requests instead of the service: the base
// address in NEMBROSA_TEST_CLAUDE_API (a loopback fake), or null.
void test_claude_api(shell::Invoke inv) {
  const char* base = std::getenv("NEMBROSA_TEST_CLAUDE_API");
  if (base == nullptr || *base == '\0') return inv.resolver.resolve(nullptr);
  inv.resolver.resolve(std::string(base));
}

}  // namespace

void register_test_commands() {
  static const CommandEntry entries[] = {
      command("test_echo", CommandMode::Sync, test_echo),
      command("test_sleep", CommandMode::Async, test_sleep),
      command("test_fail_async", CommandMode::Async, test_fail_async),
      command("test_emit", CommandMode::Sync, test_emit),
      command("test_native_events", CommandMode::Sync, test_native_events),
      command("test_counter", CommandMode::Sync, test_counter),
      command("test_dictation_finished", CommandMode::Sync, test_dictation_finished),
      command("test_window_geometry", CommandMode::Sync, test_window_geometry),
      command("test_meeting_recording", CommandMode::Sync, test_meeting_recording),
      command("test_meeting_prompt", CommandMode::Sync, test_meeting_prompt),
      command("test_model_catalog", CommandMode::Sync, test_model_catalog),
      command("test_claude_api", CommandMode::Sync, test_claude_api),
  };
  register_extra_commands(entries);
}

namespace {

// Native listeners the suites observe through "test_native_events".
void install_test_listeners(const shell::App& app) {
  for (const char* name : {"abort_download", "record_finish"}) {
    app.listen(name, [name = std::string(name)](const nlohmann::json& payload) {
      std::lock_guard lock(g_events_mutex);
      g_native_events.push_back({{"event", name}, {"payload", payload}});
    });
  }
}

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

}  // namespace

void install_test_build_hooks() {
  TestHooks hooks;
  hooks.while_crash_handler_attached = [] {
    if (env_is_one("NEMBROSA_TEST_CRASH_IN_SETUP")) std::raise(SIGSEGV);
  };
  hooks.before_launch_mode = []() -> Status {
    if (env_is_one("NEMBROSA_TEST_FAIL_SETUP")) return Error("the start-up routine was asked to fail (test hook)");
    return {};
  };
  hooks.after_setup = install_test_listeners;
  hooks.crash_report_presses_report = env_is_one("NEMBROSA_TEST_CRASH_AUTOREPORT");
  hooks.main_close_keeps_running = env_is_one("NEMBROSA_TEST_MAIN_CLOSE_KEEPS_RUNNING");
  // The suites point the online probes at loopback: tests send nothing outside.
  // The page asks without probes of its own: NEMBROSA_TEST_ONLINE_PROBES ("host:port,...") stands in for the defaults.
  hooks.online_probes = [](const nlohmann::json& args) -> std::optional<std::vector<std::string>> {
    if (!args.is_object() || !args.contains("testProbes")) {
      const char* env = std::getenv("NEMBROSA_TEST_ONLINE_PROBES");
      if (env == nullptr || *env == '\0') return std::nullopt;
      std::vector<std::string> out;
      std::string_view rest = env;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto part = rest.substr(0, comma);
        if (!part.empty()) out.emplace_back(part);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      return out;
    }
    auto probes = read_arg<std::vector<std::string>>(args, "testProbes", "is_online");
    if (!probes.ok()) return std::vector<std::string>{};
    return *probes;
  };
  // The suites' loopback HTTPS servers (downloads, updates) carry certificates of their own authority.
  if (const char* ca = std::getenv("NEMBROSA_TEST_CA_BUNDLE"); ca != nullptr && *ca != '\0') {
    hooks.extra_download_authority = ca;
  }
  // yt-dlp's releases come from the suites' loopback HTTPS server ("127.0.0.1:port").
  if (const char* host = std::getenv("NEMBROSA_TEST_YTDLP_HOST"); host && *host) hooks.ytdlp_host = host;
  // Updates come from the suites' loopback HTTPS server, signed with their key.
  if (const char* url = std::getenv("NEMBROSA_TEST_UPDATE_ENDPOINT"); url && *url) {
    const char* key = std::getenv("NEMBROSA_TEST_UPDATE_PUBKEY");
    hooks.updater_settings = nlohmann::json{{"endpoints", {url}}, {"pubkey", key ? key : ""}};
  }
  // Usage events go to the suites' loopback ingest server.
  const char* analytics_key = std::getenv("NEMBROSA_TEST_ANALYTICS_KEY");
  const char* analytics_endpoint = std::getenv("NEMBROSA_TEST_ANALYTICS_ENDPOINT");
  if (analytics_key && *analytics_key && analytics_endpoint && *analytics_endpoint) {
    hooks.analytics = TestHooks::Analytics{analytics_key, analytics_endpoint};
  }
  install_test_hooks(std::move(hooks));
}

}  // namespace nembrosa
