// The content-security policy delivered with every page of the interface.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace nembrosa::shell {

// Development builds load the interface from the development server and need
// its address, inline scripts and eval for hot reloading.
enum class CspVariant { Release, Development };

// The policy text ("directive sources; directive sources; ..."): the ten
// directives of the variant, with `script_hash_sources` (each already in CSP
// form, "'sha256-...'") added to "script-src". "style-src" is left exactly as
// written, so inline styles keep working.
std::string build_csp(CspVariant variant, std::span<const std::string> script_hash_sources);

// The CSP hash source of an inline script: "'sha256-" + Base64(SHA-256) + "'".
std::string csp_hash_source(std::string_view script_text);

}  // namespace nembrosa::shell
