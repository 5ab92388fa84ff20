/*
 * Brings the application up in a fixed order: folders, shared state, crash handle, logging,
 * staging, then the branch on launch mode. A window run also cleans up old files and opens the
 * main and meeting-prompt windows, while a command-line run asks for exit code 1. Errors before
 * the branch end the start-up; errors in opening a window are logged and the program goes on.
 */
#include "setup.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "launch_mode.hpp"
#include "logging.hpp"
#include "meeting_prompt.hpp"
#include "services.hpp"
#include "staging.hpp"
#include "startup_cleanup.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::setup";

// A folder that already exists is a success, so this can run at each start. The error keeps the
// system's text and number and adds which folder was meant and where.
Status create_folder(const std::filesystem::path& dir, std::string_view what) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Error(fmt::format("{} (os error {})", ec.message(), ec.value()))
        .context(fmt::format("cant create {} at {}", what, dir.string()));
  }
  return {};
}

void log_banner(const shell::App& app) {
  log::debug(kTarget, "webview version: {}.{}.{}", webkit_get_major_version(),
             webkit_get_minor_version(), webkit_get_micro_version());
  log::debug(kTarget, "Executable Architecture: {}", "x86_64");
  log::debug(kTarget, "APP VERSION: {}", app.context().identity.version);
}

void start_window_mode(shell::App& app, const std::vector<std::string>& args) {
  log::debug(kTarget, "Non CLI mode");
  // The main window is made even when the arguments ask for a hidden start; it is then just not
  // visible.
  if (auto w = app.create_window(main_window_options(!starts_hidden(args))); !w.ok()) {
    log::error(kTarget, "{}", w.error().short_form());
  }
  // Managed before the prompt window is made, so the state is already there when that window comes
  // up.
  app.manage(std::make_shared<MeetingPromptRuntime>());
  if (auto w = ensure_meeting_prompt_window(app); !w.ok()) {
    log::error(kTarget, "could not initialize meeting prompt: {}", w.error().short_form());
  }
}

}  // namespace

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

  {
    // The handle is stored before logging is set up, and the block frees the lock before the steps
    // that follow.
    std::lock_guard lock(crash_app_handle().mutex);
    crash_app_handle().app = app;
  }

  NEMBROSA_TRY(log::setup_logging(app.paths()));
  set_staging_location(app.paths());

  const auto& args = app.args();
  const LaunchMode mode = decide_launch_mode(args);
  // A command-line run may execute beside a live window: it leaves the
  // files that window uses alone.
  if (mode == LaunchMode::Window) run_startup_cleanup(app.paths());
  log::debug(kTarget, "Nembrosa Daverizezi App Running");

  log_banner(app);

#ifdef NEMBROSA_TEST_HOOKS
  if (const char* fail = std::getenv("NEMBROSA_TEST_FAIL_SETUP"); fail && *fail == '1') {
    return Error("the start-up routine was asked to fail (test hook)");
  }
#endif

  if (mode == LaunchMode::CommandLine) {
    log::debug(kTarget, "CLI mode");
    log::error(kTarget, "command-line mode is not available in this build");
    app.exit(1);
    // Setup itself reports success here; the failure travels in the exit code.
    return {};
  }
  start_window_mode(app, args);
  return {};
}

}  // namespace nembrosa
