#include "app/setup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/app_info.hpp"
#include "app/cli.hpp"
#include "core/command_error.hpp"
#include "config/config_store.hpp"
#include "config/config_watcher.hpp"
#include "app/crash_handler.hpp"
#include "app/launch_mode.hpp"
#include "core/logging.hpp"
#include "meetings/meeting_prompt.hpp"
#include "desktop_integration/dictation_indicator.hpp"
#include "handoff/handoff.hpp"
#include "server/process.hpp"
#include "shell/plugins/autostart.hpp"
#include "core/staging.hpp"
#include "core/startup_cleanup.hpp"
#include "app/test_hooks.hpp"
#include "cmd/handoff.hpp"
#include "shell/desktop.hpp"
#include "shell/runtime.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::setup";

Status create_folder(const std::filesystem::path& dir, std::string_view what) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Error(fmt::format("{} (os error {})", ec.message(), ec.value()))
        .context(fmt::format("cant create {} at {}", what, dir.string()));
  }
  return {};
}

// A registered entry is written again so it follows the program's current path;
// an unregistered one is never created here.
void refresh_autostart(const shell::App& app) {
  auto registered = shell::autostart_is_enabled(app);
  if (!registered.ok() || !*registered) return;
  if (auto s = shell::autostart_enable(app); !s.ok()) {
    log_error(Error(fmt::format("failed to refresh autostart registration: {}", s.error().short_form())));
  }
}

void log_banner(const shell::App& app) {
  log::debug(kTarget, "webview version: {}", shell::web_view_version());
  log::debug(kTarget, "AVX2: {}", avx2_supported());
  log::debug(kTarget, "Executable Architecture: {}", "x86_64");
  log::debug(kTarget, "APP VERSION: {}", app.context().identity.version);
  log::debug(kTarget, "COMMIT HASH: {}", commit_hash());
  log::debug(kTarget, "App Info: {}", app_info_text());
}

void start_window_mode(shell::App& app, const std::vector<std::string>& args) {
  log::debug(kTarget, "Non CLI mode");
  // The main window's page decides what its close does (hide, ask, exit); a
  // main window that does close ends the program, hidden windows or not.
  shell::WindowObserver on_main_closed;
  on_main_closed.closing = [weak = std::weak_ptr<shell::AppInner>(app.inner())](const shell::Window& w) {
    if (w.label() != "main" || test_hooks().main_close_keeps_running) return;
    if (auto inner = weak.lock()) shell::App(inner).exit(0);
  };
  app.observe_windows(std::move(on_main_closed));
  if (auto w = app.create_window(main_window_options(!starts_hidden(args))); !w.ok()) {
    log::error(kTarget, "{}", w.error().short_form());
  }
  init_dictation_indicator(app);
  app.manage(std::make_shared<MeetingPromptRuntime>());
  if (auto s = init_meeting_prompt(app); !s.ok()) {
    log::error(kTarget, "could not initialize meeting prompt: {}", s.error().short_form());
  }
}

}  // namespace

CrashAppHandle& crash_app_handle() {
  static CrashAppHandle slot;
  return slot;
}

shell::WindowOptions main_window_options(bool visible) {
  shell::WindowOptions o;
  o.label = "main";
  o.page = "index.html";
  o.title = "Nembrosa Daverizezi";
  o.width = 1180;
  o.height = 760;
  o.min_size = std::pair{900, 620};
  o.center = true;
  o.visible = visible;
  return o;
}

Status setup(shell::App& app) {
  // Folders.
  const auto data_dir = NEMBROSA_TRY(app.paths().app_data_dir());
  const auto config_dir = NEMBROSA_TRY(app.paths().app_config_dir());
  NEMBROSA_TRY(create_folder(data_dir, "local app data directory"));
  NEMBROSA_TRY(create_folder(config_dir, "app config directory"));

  // Shared state of the server and the dictation indicator.
  app.manage(std::make_shared<ServerState>());
  app.manage(std::make_shared<DictationIndicatorRuntime>());

  NEMBROSA_TRY(open_config_store(app));

  {
    std::lock_guard lock(crash_app_handle().mutex);
    crash_app_handle().app = app;
  }

  const auto& args = app.args();
  const LaunchMode mode = decide_launch_mode(args);
  // In command-line mode standard output carries the server's output only
  // (a transcript redirected to a file): our own lines go to standard error.
  NEMBROSA_TRY(log::setup_logging(app.paths(), process_env(),
                                  mode == LaunchMode::CommandLine ? STDERR_FILENO : STDOUT_FILENO));
  // The store was first opened before logging ran: what it met then is told now.
  if (auto store = open_config_store(app); store.ok()) (*store)->log_deferred_warning();
  set_staging_location(app.paths());

  // A command-line run may execute beside a live window: it leaves the
  // files that window uses alone.
  if (mode == LaunchMode::Window) run_startup_cleanup(app.paths());
  log::debug(kTarget, "Nembrosa Daverizezi App Running");
  refresh_autostart(app);
  start_config_watcher(app);

  // Attached from here until setup returns. The application handle is in its
  // slot already, so a crash can offer the report.
  const ScopedCrashHandler crash_handler(CrashHandlerOptions{.app_info = app_info_text(), .report = true});
  if (!crash_handler.status().ok()) {
    log::debug(kTarget, "no crash handler: {}", crash_handler.status().error().chain_text());
  }
  if (test_hooks().while_crash_handler_attached) test_hooks().while_crash_handler_attached();

  log_banner(app);

  if (test_hooks().before_launch_mode) NEMBROSA_TRY(test_hooks().before_launch_mode());

  if (mode == LaunchMode::CommandLine) {
    log::debug(kTarget, "CLI mode");
    // It blocks its worker for the whole run; the loop stays free for the exit.
    shell::Runtime::shared().spawn([app] { run_cli(app); });
    return {};
  }
  start_window_mode(app, args);
  restore_handoff_at_startup(app, cmd::handoff_app_host(app));
  return {};
}

}  // namespace nembrosa
