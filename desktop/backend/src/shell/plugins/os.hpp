// Facts about the machine for the interface and the start-up banner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

// "linux" on this platform.
std::string os_type();
// VERSION_ID of /etc/os-release ("12"), else the kernel release.
std::string os_version();
// "x86_64" and friends, as the kernel names the machine.
std::string os_arch();

// A POSIX locale name ("en_US.UTF-8", "sr_RS@latin") as a BCP-47 tag
// ("en-US", "sr-RS"); none for "C", "POSIX" or nothing usable.
std::optional<std::string> bcp47_from_posix_locale(std::string_view posix);
// The user's locale from LC_ALL, LC_MESSAGES, LANG, the first usable one.
std::optional<std::string> locale_from_env(const EnvLookup& env = process_env());
// VERSION_ID out of the text of an os-release file, quotes removed.
std::optional<std::string> os_release_version_id(std::string_view text);

// "os": "arch", "locale", "os_type", "platform", "version".
std::unique_ptr<Plugin> os_plugin();

}  // namespace nembrosa::shell
