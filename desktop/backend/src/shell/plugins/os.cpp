/*
 * Reports the system type, machine, version and locale, both as plain functions and as commands
 * the page can call. The version comes from the os-release text when that names one and from uname
 * otherwise. The locale comes from environment variables, converted from POSIX form to a language
 * tag. Nothing is cached, so each call reads its source again.
 */
#include "os.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace nembrosa::shell {

namespace {

// Carriage returns are stripped too, so text with CRLF line ends parses the same. Blank input
// gives "".
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// Takes a pointer to a utsname member, so one function serves both machine and release. The
// parameter type fits only members as long as release.
std::string uname_field(char (utsname::*field)[sizeof(utsname::release)]) {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.*field;
}

std::optional<std::string> read_os_release() {
  // The first file that exists wins (os-release(5)).
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // A file that exists but cannot be opened is skipped like a missing one.
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return std::nullopt;
}

class OsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    if (command == "arch") {
      invoke.resolver.resolve(os_arch());
    } else if (command == "locale") {
      auto locale = locale_from_env();
      invoke.resolver.resolve(locale ? nlohmann::json(*locale) : nlohmann::json(nullptr));
    } else if (command == "os_type" || command == "platform") {
      invoke.resolver.resolve(os_type());
    } else if (command == "version") {
      invoke.resolver.resolve(os_version());
    } else {
      invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
    }
  }
};

}  // namespace

std::string os_type() { return "linux"; }

std::string os_arch() { return uname_field(&utsname::machine); }

std::string os_version() {
  if (auto text = read_os_release()) {
    // An os-release file without a usable VERSION_ID also falls through to the kernel release.
    if (auto id = os_release_version_id(*text)) return *id;
  }
  return uname_field(&utsname::release);
}

std::optional<std::string> bcp47_from_posix_locale(std::string_view posix) {
  // language[_territory][.codeset][@modifier]
  const auto cut = posix.find_first_of(".@");
  // "en_US.UTF-8" is cut to "en_US"; with neither mark present the whole name is kept. "C.UTF-8"
  // becomes "C" and so counts as no locale below.
  const std::string_view base = posix.substr(0, cut);
  if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
  std::string tag;
  for (char c : base) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '_' || c == '-') {
      tag += '-';
    } else if (alnum) {
      tag += c;
    } else {
      return std::nullopt;
    }
  }
  // The tag cannot be empty here, since base was not and each character either added one or
  // returned. This refuses names such as "en_", which would give "en-".
  if (tag.front() == '-' || tag.back() == '-') return std::nullopt;
  return tag;
}

std::optional<std::string> locale_from_env(const EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    // A variable set to "" counts as unset and the next one is tried.
    if (!value || value->empty()) continue;
    // A set variable decides even when it names the C locale.
    return bcp47_from_posix_locale(*value);
  }
  return std::nullopt;
}

std::optional<std::string> os_release_version_id(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string l = trim(line);
    if (!l.starts_with("VERSION_ID=")) continue;
    std::string value = trim(std::string_view(l).substr(11));
    // Quotes go only as a matching pair, so "12" in either kind of quotes gives 12. The length
    // check keeps a lone quote from matching itself as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value ends the search, even if a later line has one.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::unique_ptr<Plugin> os_plugin() { return std::make_unique<OsPlugin>(); }

}  // namespace nembrosa::shell
