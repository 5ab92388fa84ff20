#include "process.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/command_args.hpp"
#include "core/logging.hpp"
#include "single_instance.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::process";

class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  Status initialize(App& app) override {
    // Where the program was started from: after an update that path holds the
    // new program, while /proc/self/exe still names the old, removed one.
    std::error_code ec;
    exe_ = std::filesystem::read_symlink("/proc/self/exe", ec);
    WindowObserver observer;
    observer.loop_ended = [this] {
      if (restart_.load()) restart_now();
    };
    app.observe_windows(std::move(observer));
    return {};
  }

  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    if (command == "exit") {
      auto code = read_arg<std::optional<std::int32_t>>(invoke.args, "code", "plugin:process|exit");
      if (!code.ok()) return invoke.resolver.reject(code.error().short_form());
      invoke.resolver.resolve(nullptr);
      invoke.handle().exit(code->value_or(0));
    } else if (command == "restart") {
      restart_ = true;
      invoke.resolver.resolve(nullptr);
      invoke.handle().exit(0);
    } else {
      invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
    }
  }

 private:
  // Runs after every other exit step; windows still exist, but nothing runs after us.
  void restart_now() const {
    std::vector<std::string> argv = original_argv();
    if (argv.empty()) {
      log::error(kTarget, "cannot restart: this process's command line is unreadable");
      return;
    }
    // The new copy must find the name free, or it would hand its arguments
    // to this dying process.
    release_single_instance();
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    log::info(kTarget, "restarting");
    execv(exe_.empty() ? "/proc/self/exe" : exe_.c_str(), raw.data());
    log::error(kTarget, "cannot restart: {}", std::strerror(errno));
  }

  std::atomic<bool> restart_{false};
  std::filesystem::path exe_;
};

}  // namespace

std::vector<std::string> original_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace nembrosa::shell
