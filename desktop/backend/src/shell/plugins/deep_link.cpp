/*
 * Makes this program the desktop's handler for the link schemes in its settings, and keeps the
 * links it was started with until the page asks for them. At start the plugin reads the schemes,
 * picks the matching links out of the arguments, then writes a desktop entry and makes it GIO's
 * default for each scheme's type. The entry has to be on disk before GIO is asked for it by id. A
 * failed registration ends in the log, so the stored links can be answered either way.
 */
#include "deep_link.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cctype>
#include <cerrno>

#include "common/ascii.hpp"
#include "core/logging.hpp"
#include "shell/plugins/autostart.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::deep_link";
// An entry file larger than this is not ours: it is replaced, never read whole.
constexpr gsize kMaxEntryBytes = 64 * 1024;

// Takes over the error: the message is copied out before g_clear_error frees it, so callers must
// not use their pointer again.
std::string gerror_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

std::string handler_type(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

Result<std::filesystem::path> current_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno(ec.value()).context("could not find this program's path");
  return exe;
}

// Whether the file at `path` holds exactly `text`.
bool holds(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size decides first, so a missing, different or oversized file is turned down without being
  // read.
  if (ec || size != text.size() || size > kMaxEntryBytes) return false;
  gchar* data = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &data, &length, nullptr)) return false;
  const bool same = std::string_view(data, length) == text;
  g_free(data);
  return same;
}

// Whether GIO already opens `type` with the entry `id`.
bool is_default(const std::string& type, const std::string& id) {
  GAppInfo* current = g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (current == nullptr) return false;
  const char* current_id = g_app_info_get_id(current);
  // The id belongs to `current`, so it is compared before the unref; an entry without an id counts
  // as not ours.
  const bool ours = current_id != nullptr && id == current_id;
  g_object_unref(current);
  return ours;
}

// Both lists are filled in initialize and afterwards just read by handle.
class DeepLinkPlugin : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }

  Status initialize(App& app) override {
    schemes_ = deep_link_schemes(app.context());
    current_ = scheme_links(app.args(), schemes_);
    if (schemes_.empty()) return {};
    // The lambda catches the early return of NEMBROSA_TRY, so a failed step reaches the warning
    // below and not the caller of initialize.
    const Status done = [&]() -> Status {
      const auto program = NEMBROSA_TRY(current_program());
      return register_scheme_handler(app.context().identity.identifier, app.context().identity.product_name,
                                     program, schemes_);
    }();
    if (!done.ok()) {
      log::warn(kTarget, "links of the app's scheme will not open it: {}", done.error().chain_text());
    }
    return {};
  }

  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    if (command != "get_current") {
      return invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
    }
    if (current_.empty()) return invoke.resolver.resolve(nullptr);
    invoke.resolver.resolve(current_);
  }

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
};

}  // namespace

std::vector<std::string> deep_link_schemes(const AppContext& context) {
  std::vector<std::string> out;
  const nlohmann::json* config = context.plugin_config("deep-link");
  // A missing or wrongly typed level gives an empty list, and entries that are empty or not text
  // are skipped: ["nembrosa", 7, ""] yields just "nembrosa".
  if (config == nullptr || !config->is_object()) return out;
  const auto desktop = config->find("desktop");
  if (desktop == config->end() || !desktop->is_object()) return out;
  const auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return out;
  for (const auto& s : *schemes) {
    if (s.is_string() && !s.get_ref<const std::string&>().empty()) out.push_back(s.get<std::string>());
  }
  return out;
}

std::string scheme_handler_entry_text(std::string_view app_name, const std::filesystem::path& program,
                                      const std::vector<std::string>& schemes) {
  std::string types;
  // Each type keeps its closing semicolon, as lists in desktop entries do: schemes a and b give
  // "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& s : schemes) types += handler_type(s) + ";";
  // The link is a single argument: "%u" is a field code, so it is added after the quoting.
  return desktop_entry_text(app_name, desktop_exec_line(program, {}) + " %u",
                            {{"MimeType", types}, {"Categories", std::string("AudioVideo;Audio;")}});
}

Result<std::filesystem::path> scheme_handler_entry_path(std::string_view identifier, const EnvLookup& env) {
  return xdg_user_file(env, "XDG_DATA_HOME", ".local/share", "applications", std::string(identifier) + ".desktop");
}

Status register_scheme_handler(std::string_view identifier, std::string_view app_name,
                               const std::filesystem::path& program, const std::vector<std::string>& schemes) {
  const auto path = NEMBROSA_TRY(scheme_handler_entry_path(identifier));
  const std::string text = scheme_handler_entry_text(app_name, program, schemes);
  // The whole text is compared, so a new product name or scheme list rewrites the entry just as a
  // moved program does.
  if (!holds(path, text)) {
    if (g_mkdir_with_parents(path.parent_path().c_str(), 0700) != 0) {
      return Error::from_errno(errno).context(fmt::format("could not create {}", path.parent_path().string()));
    }
    GError* error = nullptr;
    // Whole or not at all: a torn entry would open links with something else.
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
      return Error(gerror_text(error)).context(fmt::format("could not write {}", path.string()));
    }
    log::debug(kTarget, "scheme handler entry written to {}", path.string());
  }
  const std::string id = std::string(identifier) + ".desktop";
  // GIO looks the entry up by file name in the desktop's data folders, so this must follow the
  // write above. Null can also mean an entry that GIO could not load.
  GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
  if (info == nullptr) {
    return Error(fmt::format("the desktop does not find the entry {} it was given at {}", id, path.string()));
  }
  Status out;
  for (const auto& scheme : schemes) {
    const std::string type = handler_type(scheme);
    if (is_default(type, id)) continue;
    GError* error = nullptr;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
      // Leaves the loop instead of returning, so `info` is still released; schemes handled before
      // this one stay registered.
      out = Error(gerror_text(error)).context(fmt::format("could not make {} the handler of {}", id, type));
      break;
    }
    log::debug(kTarget, "{} opens {} links", id, scheme);
  }
  g_object_unref(info);
  return out;
}

std::vector<std::string> scheme_links(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::string_view v = a;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    for (const auto& s : schemes) {
      // The length test comes first and keeps the index in range; it also asks for something after
      // the colon. With "nembrosa" (8 letters), "nembrosa:" has 9 characters and is dropped, while
      // "NEMBROSA:x" has 10 and counts.
      if (v.size() > s.size() + 1 && v[s.size()] == ':' && ascii_iequals(std::string_view(s), v.substr(0, s.size()))) {
        // The argument is kept as given, leading spaces included, and the break stops it being
        // added twice when two schemes match.
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

std::unique_ptr<Plugin> deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

}  // namespace nembrosa::shell
