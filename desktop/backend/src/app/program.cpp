// The program's run: prepares the environment, registers the shared state and
// the plugins in their order, builds the application and runs its loop.
#include "app/program.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include <string_view>

#include "app/app_icon.hpp"
#include "cmd/config.hpp"
#include "cmd/download.hpp"
#include "cmd/settings.hpp"
#include "cmd/table.hpp"
#include "cmd/server_cmd.hpp"
#include "core/command_error.hpp"
#include "app/crash_handler.hpp"
#include "app/crash_report.hpp"
#include "app/launch_mode.hpp"
#include "core/logging.hpp"
#include "app/navigation.hpp"
#include "app/second_instance.hpp"
#include "analytics/analytics.hpp"
#include "desktop_integration/keep_awake.hpp"
#include "desktop_integration/tray.hpp"
#include "handoff/handoff.hpp"
#include "app/setup.hpp"
#include "common/signal_stack.hpp"
#include "shell/app_context.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/media_env.hpp"
#include "shell/plugins.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/clipboard.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/http.hpp"
#include "shell/plugins/notification.hpp"
#include "shell/plugins/fs.hpp"
#include "shell/plugins/global_shortcut.hpp"
#include "shell/plugins/credentials.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/os.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/plugins/window_state.hpp"
#include "shell/store_plugin.hpp"
#include "app/test_hooks.hpp"

namespace {

using namespace nembrosa;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// The context is built on a thread with an 8 MiB stack, as the generated
// context of a large interface needs.
shell::AppContext build_context_on_big_stack() {
  struct Job {
    std::optional<shell::AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        const ThreadSignalStack signal_stack;
        static_cast<Job*>(p)->context = shell::build_app_context(shell::embedded_assets(), app_icon());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated application context failed during creation");
  return std::move(*job.context);
}

// The plugin registered under `name`; those not built yet refuse their commands.
std::unique_ptr<shell::Plugin> make_plugin(std::string_view name, const net::DownloadTrust& trust) {
  if (name == "opener") return shell::opener_plugin();
  if (name == "single-instance") return shell::single_instance_plugin();
  if (name == "window-state") return shell::window_state_plugin();
  if (name == "store") return shell::make_store_plugin();
  if (name == "os") return shell::os_plugin();
  if (name == "dialog") return shell::dialog_plugin();
  if (name == "fs") return shell::fs_plugin();
  if (name == "process") return shell::process_plugin();
  if (name == "autostart") return shell::autostart_plugin();
  if (name == "clipboard-manager") return shell::clipboard_plugin();
  if (name == "notification") return shell::notification_plugin();
  if (name == "global-shortcut") return shell::global_shortcut_plugin();
  if (name == "credentials") return shell::credentials_plugin();
  if (name == "http") {
    shell::HttpOptions options;
    options.trust = trust;
    return shell::http_plugin(std::move(options));
  }
  if (name == "updater") {
    shell::UpdaterOptions options;
    options.fetch.trust = trust;
    options.settings = test_hooks().updater_settings;
    return shell::updater_plugin(std::move(options));
  }
  return shell::unavailable_plugin(name);
}

// The build's settings of the commands, with the test build's hooks over them.
CommandSettings program_command_settings() {
  CommandSettings settings = build_command_settings();
  settings.trust = net::DownloadTrust{test_hooks().extra_download_authority};
  if (const auto& host = test_hooks().ytdlp_host) settings.ytdlp_hosts = YtdlpHosts{*host, *host};
  settings.online_probes = test_hooks().online_probes;
  return settings;
}

// The build's key and endpoint; the test build may bring its own (its
// loopback server's port is known only when a test runs).
AnalyticsSettings program_analytics_settings(LaunchMode mode, const net::DownloadTrust& trust) {
  AnalyticsSettings settings = build_analytics_settings();
  if (const auto& hooked = test_hooks().analytics) {
    settings.key = hooked->key;
    settings.endpoint = hooked->endpoint;
  }
  settings.trust = trust;
  settings.save_install_id = mode == LaunchMode::Window;
  return settings;
}

// The program's own arguments: shell flags are not part of the launch.
std::vector<std::string> program_args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--automation") out.emplace_back(argv[i]);
  }
  return out;
}

// A window launch hands over to a running instance, which then shows itself.
bool forwarded_to_running_instance(int argc, char** argv) {
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  auto claim = shell::claim_single_instance(kAppIdentifier, std::vector<std::string>(argv, argv + argc),
                                            cwd, on_second_instance);
  if (!claim.ok()) {
    // Without the session bus the program still runs, only without the hand-over.
    std::fprintf(stderr, "single instance unavailable: %s\n", claim.error().chain_text().c_str());
    return false;
  }
  return *claim == shell::SingleInstanceOutcome::Forwarded;
}

// Queued usage events get one bounded chance to leave: the flush has 2 s, and
// the exit waits for it 200 ms longer at most, then goes on without it.
constexpr std::chrono::seconds kExitFlushDeadline{2};
constexpr std::chrono::milliseconds kExitFlushWait{2200};

void flush_analytics_at_exit() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> flushed = done->get_future();
  start_thread([done] {
    flush_analytics(kExitFlushDeadline);
    done->set_value();
  }).detach();
  flushed.wait_for(kExitFlushWait);
}

// Both exit events run the exit steps: the event and the flush once, the
// rest every time (the second run finds the server stopped and no endpoint).
// Command-line mode ends on its own and takes no part.
void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::ExitRequested && event.kind != shell::RunEventKind::Exit) return;
  if (decide_launch_mode(app.args()) != LaunchMode::Window) return;
  static std::atomic<bool> exited{false};
  if (!exited.exchange(true)) {
    track_event(app, "app_exited");
    if (analytics_client_present(app)) flush_analytics_at_exit();
  }
  if (auto s = set_api_base_url(app, std::nullopt); !s.ok()) log_error(std::move(s).error());
  stop_server_at_exit(app);
  if (auto handoff = app.try_state<HandoffState>()) {
    std::unique_lock lock(handoff->mutex, std::try_to_lock);
    // Dropping the endpoint closes it; a busy slot is left alone.
    if (lock.owns_lock()) handoff->endpoint.reset();
  }
}

Status setup_hook(shell::App& app) {
  NEMBROSA_TRY(setup(app));
  if (test_hooks().after_setup) test_hooks().after_setup(app);
  track_event(app, "app_started");
  return {};
}

}  // namespace

namespace nembrosa {

int run_program(int argc, char** argv) {
  // Started again by the crash handler: only the report dialog, nothing else.
  if (argc >= 2 && std::string_view(argv[1]) == kCrashReportFlag) return run_crash_report(argc, argv);

  // setenv is not thread-safe: the media environment is set before any thread exists.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) shell::apply_media_environment(exe);

  // Decided before anything else: a command-line run neither claims the
  // instance nor forwards, and needs no display.
  const LaunchMode mode = decide_launch_mode(program_args(argc, argv));
  if (mode == LaunchMode::CommandLine) {
    // A closed output (`... | head -1`) ends a relay, never the program.
    std::signal(SIGPIPE, SIG_IGN);
  } else if (forwarded_to_running_instance(argc, argv)) {
    return 0;
  }

  shell::AppBuilder builder;
  auto commands = std::make_shared<CommandSettings>(program_command_settings());
  builder.manage(std::make_shared<AnalyticsSettings>(program_analytics_settings(mode, commands->trust)));
  builder.manage(commands);
  builder.manage(std::make_shared<TrayState>());
  auto keepawake = KeepAwake::start();
  if (!keepawake.ok()) fatal(keepawake.error().short_form());
  builder.manage(*keepawake);
  builder.manage(std::make_shared<HandoffState>());
  for (auto name : shell::registered_plugin_names()) builder.plugin(make_plugin(name, commands->trust));
  builder.setup(setup_hook);
  install_command_table(builder);
  // The shipped build loads no page from a development server.
  builder.navigation_guard(navigation_guard(std::nullopt));

  shell::AppContext context = build_context_on_big_stack();
  auto app = builder.build(std::move(context), std::vector<std::string>(argv, argv + argc),
                           mode == LaunchMode::Window ? shell::ShellStart::Windows : shell::ShellStart::Headless);
  if (!app.ok()) fatal(fmt::format("error while building the application: {}", app.error().full_form()));
  // A logout or Ctrl-C quits like the tray does; a command-line run keeps the
  // default, which ends the server with it.
  if (mode == LaunchMode::Window) shell::exit_on_termination_signals(*app, 0);
  return shell::run(*app, on_run_event);
}

}  // namespace nembrosa
