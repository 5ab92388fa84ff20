/*
 * Turns starting at login on and off by writing, removing or looking for a desktop entry in the
 * user's autostart folder. The plugin maps its commands to the three autostart functions, which
 * derive the same path from the application identifier, so that what one writes the others find.
 * The text is built in layers: each argument is quoted for the Exec rules, the arguments are
 * joined into a line, and GKeyFile then adds its own escaping. No state is kept in memory; the
 * file itself is the setting. The path and text builders take their inputs as parameters and touch
 * no files.
 */
#include "autostart.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>

#include "core/logging.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::autostart";
constexpr char kGroup[] = "Desktop Entry";

// Characters that make an Exec argument need quoting (desktop-entry rules).
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Takes over the error: the message is copied before the GError is freed, so the caller must not
// use its pointer afterwards. A null error gives "unknown error".
std::string gerror_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The kernel's link names the running executable itself, independent of the working directory and
// of how the program was called. A login start needs such an absolute path.
Result<std::filesystem::path> current_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno(ec.value()).context("could not find this program's path");
  return exe;
}

Result<std::filesystem::path> entry_path(const App& app) {
  return autostart_entry_path(app.context().identity.identifier);
}

class AutostartPlugin : public Plugin {
 public:
  std::string_view name() const override { return "autostart"; }
  // A query answers with a bool, while enable and disable answer null. Errors are sent with their
  // whole chain, so the page sees both the failed step and its cause.
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    const App app = invoke.handle();
    if (command == "is_enabled") {
      auto enabled = autostart_is_enabled(app);
      if (!enabled.ok()) return invoke.resolver.reject(enabled.error().chain_text());
      return invoke.resolver.resolve(*enabled);
    }
    Status done;
    if (command == "enable") {
      done = autostart_enable(app);
    } else if (command == "disable") {
      done = autostart_disable(app);
    } else {
      return invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
    }
    if (!done.ok()) return invoke.resolver.reject(done.error().chain_text());
    invoke.resolver.resolve(nullptr);
  }
};

}  // namespace

// Two independent rules apply: reserved characters force quotes, and "%" is doubled either way.
// For example, 50% becomes 50%% without quotes, while a $b becomes "a \$b" with them. An empty
// argument becomes "", since it would otherwise vanish from the line.
std::string desktop_exec_quote(std::string_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quoted ? "\"" : "";
  for (char c : arg) {
    // Inside double quotes only these four characters need a backslash. The key file writer later
    // doubles that backslash in the file, and reading the file undoes it.
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    // A lone "%" would start a field code ("%f", "%u"), quoted or not.
    if (c == '%') out += '%';
  }
  if (quoted) out += '"';
  return out;
}

// Arguments are quoted one by one and then joined by spaces, so the only unquoted spaces are
// separators. Quoting the finished line would turn it into a single argument.
std::string desktop_exec_line(const std::filesystem::path& program,
                              const std::vector<std::string>& args) {
  std::string line = desktop_exec_quote(program.string());
  for (const auto& a : args) line += " " + desktop_exec_quote(a);
  return line;
}

std::string desktop_entry_text(std::string_view app_name, const std::string& exec,
                               const std::vector<std::pair<std::string, DesktopEntryValue>>& extra) {
  GKeyFile* file = g_key_file_new();
  g_key_file_set_string(file, kGroup, "Type", "Application");
  g_key_file_set_string(file, kGroup, "Version", "1.0");
  // The view need not end in a NUL, which the C function requires, so a terminated copy is made.
  g_key_file_set_string(file, kGroup, "Name", std::string(app_name).c_str());
  g_key_file_set_string(file, kGroup, "Exec", exec.c_str());
  g_key_file_set_boolean(file, kGroup, "Terminal", FALSE);
  // Extras are set after the fixed keys, so an extra with the same key replaces the fixed value.
  for (const auto& [key, value] : extra) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      g_key_file_set_string(file, kGroup, key.c_str(), text->c_str());
    } else {
      g_key_file_set_boolean(file, kGroup, key.c_str(), std::get<bool>(value) ? TRUE : FALSE);
    }
  }
  gsize length = 0;
  // The returned buffer belongs to the caller, so it is copied into the string and then released
  // with g_free.
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  std::string text(data, length);
  g_free(data);
  g_key_file_free(file);
  return text;
}

Result<std::filesystem::path> xdg_user_file(const EnvLookup& env, const char* var,
                                            std::string_view home_fallback, std::string_view sub,
                                            std::string_view file_name) {
  std::filesystem::path base;
  // A relative value is ignored, as the XDG rules ask. With "/cfg" the autostart file lands in
  // /cfg/autostart; with "cfg" and HOME=/home/u it lands in /home/u/.config/autostart. An empty
  // variable counts as unset.
  if (auto dir = env(var); dir && !dir->empty() && dir->front() == '/') {
    base = *dir;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / home_fallback;
  } else {
    return Error(fmt::format("neither {} nor HOME is set: no {} folder", var, sub));
  }
  return base / sub / file_name;
}

std::string autostart_entry_text(std::string_view app_name, const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  return desktop_entry_text(app_name, desktop_exec_line(program, args),
                            {{"StartupNotify", false}, {"X-GNOME-Autostart-enabled", true}});
}

Result<std::filesystem::path> autostart_entry_path(std::string_view identifier, const EnvLookup& env) {
  return xdg_user_file(env, "XDG_CONFIG_HOME", ".config", "autostart", std::string(identifier) + ".desktop");
}

// Only the presence of a regular file counts; its contents are not read. A directory at that path
// gives false.
Result<bool> autostart_is_enabled(const App& app) {
  const auto path = NEMBROSA_TRY(entry_path(app));
  std::error_code ec;
  const bool exists = std::filesystem::is_regular_file(path, ec);
  // A missing file is the ordinary "off" answer. Other errors are reported, because they leave the
  // state unknown.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::from_errno(ec.value()).context(fmt::format("could not look at {}", path.string()));
  }
  return exists;
}

Status autostart_enable(const App& app) {
  const auto path = NEMBROSA_TRY(entry_path(app));
  // Found before any folder is created, so a failure here leaves the disk as it was.
  const auto program = NEMBROSA_TRY(current_program());
  // An existing folder counts as success. Folders that have to be made are open to the user only.
  if (g_mkdir_with_parents(path.parent_path().c_str(), 0700) != 0) {
    return Error::from_errno(errno).context(fmt::format("could not create {}", path.parent_path().string()));
  }
  const std::string text = autostart_entry_text(app.context().identity.product_name, program, kAutostartArgs);
  GError* error = nullptr;
  // Written whole or not at all: a torn entry would start something else at login.
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    return Error(gerror_text(error)).context(fmt::format("could not write {}", path.string()));
  }
  log::debug(kTarget, "autostart entry written to {}", path.string());
  return {};
}

Status autostart_disable(const App& app) {
  const auto path = NEMBROSA_TRY(entry_path(app));
  // The entry may already be gone, so ENOENT counts as success and disabling twice works.
  if (g_unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::from_errno(errno).context(fmt::format("could not remove {}", path.string()));
  }
  return {};
}

std::unique_ptr<Plugin> autostart_plugin() { return std::make_unique<AutostartPlugin>(); }

}  // namespace nembrosa::shell
