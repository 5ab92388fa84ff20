// "credentials": secrets in the desktop's credential store (the Secret Service
// on the session bus, through libsecret), one item per entry name. Commands
// "get" {name} (the text, or null when there is no such entry), "set" {name,
// value} and "delete" {name} (no entry is fine). Only the names below exist;
// a locked, absent or silent keyring is refused with a text that says which,
// and nothing is kept anywhere else.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

struct _GError;

namespace nembrosa::shell {

// The schema of our items: its name, and the attributes "application" (the
// program's identifier) and "entry" (the entry name).
inline constexpr std::string_view kCredentialSchema = "com.nembrosa.daverizezi.Credential";
// The entry names the interface may use.
inline constexpr std::string_view kCredentialEntries[] = {"ai.claudeApiKey", "ai.openaiApiKey"};
// Far more than any API key; a longer value is refused before the keyring sees it.
inline constexpr std::size_t kMaxCredentialBytes = 16 * 1024;
// Every keyring call ends by then: long enough for a person to type the
// keyring's password at an unlock prompt, short enough that a wedged daemon
// does not leave the page waiting for ever.
inline constexpr unsigned kKeyringDeadlineSeconds = 120;

bool credential_entry_known(std::string_view name);

// What a keyring failure means for the user; `timed_out` when our deadline
// cancelled the call.
std::string keyring_failure_text(const _GError* error, bool timed_out);

std::unique_ptr<Plugin> credentials_plugin();

}  // namespace nembrosa::shell
