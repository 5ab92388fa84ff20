// The process entry: prepares the environment, registers the shared state and
// the plugins in their order, builds the application and runs its loop.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app_icon.hpp"
#include "cmd/dispatch.hpp"
#include "logging.hpp"
#include "services.hpp"
#include "setup.hpp"
#include "shell/app_context.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/media_env.hpp"
#include "shell/plugins.hpp"
#ifdef NEMBROSA_TEST_HOOKS
#include "cmd/test_commands.hpp"
#endif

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

Status setup_hook(shell::App& app) {
  NEMBROSA_TRY(setup(app));
#ifdef NEMBROSA_TEST_HOOKS
  install_test_listeners(app);
#endif
  track_event(app, "app_started");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // setenv is not thread-safe: the media environment is set before any thread exists.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) shell::apply_media_environment(exe);

#ifdef NEMBROSA_TEST_HOOKS
  register_test_commands();
#endif

  shell::AppBuilder builder;
  builder.manage(std::make_shared<TrayState>());
  auto keepawake = KeepAwake::start();
  if (!keepawake.ok()) fatal(keepawake.error().short_form());
  builder.manage(*keepawake);
  builder.manage(std::make_shared<HandoffState>());
  for (auto name : shell::registered_plugin_names()) builder.plugin(shell::unavailable_plugin(name));
  builder.setup(setup_hook);
  builder.invoke_handler(dispatch_invoke);

  shell::AppContext context = build_context_on_big_stack();
  auto app = builder.build(std::move(context), std::vector<std::string>(argv, argv + argc));
  if (!app.ok()) fatal(fmt::format("error while building the application: {}", app.error().full_form()));
  return shell::run(*app, [](shell::App&, const shell::RunEvent&) {});
}
