/*
 * Writes the policy by walking one fixed table from top to bottom, each row giving a directive's
 * name and its sources for release and for development. The caller's script hashes join only the
 * "script-src" row. The hash function produces entries in the form that row takes, so its results
 * can be passed straight in.
 */
#include "csp.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace nembrosa::shell {

namespace {

struct Directive {
  std::string_view name;
  std::string_view release;
  std::string_view development;
};

// "ipc:"/"http://ipc.localhost" are the two forms of the command channel,
// "asset:"/"http://asset.localhost" those of the local-file scheme.
constexpr Directive kDirectives[] = {
    {"default-src", "'self'", "'self'"},
    {"base-uri", "'self'", "'self'"},
    {"connect-src", "'self' ipc: http://ipc.localhost asset: http://asset.localhost data: blob:",
     "'self' ipc: http://ipc.localhost asset: http://asset.localhost data: blob: "
     "http://localhost:1420 ws://localhost:1420"},
    {"font-src", "'self' data:", "'self' data:"},
    {"img-src", "'self' asset: http://asset.localhost data: blob:",
     "'self' asset: http://asset.localhost data: blob:"},
    {"media-src", "'self' asset: http://asset.localhost data: blob:",
     "'self' asset: http://asset.localhost data: blob:"},
    {"object-src", "'none'", "'none'"},
    {"script-src", "'self' 'wasm-unsafe-eval'",
     "'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval'"},
    {"style-src", "'self' 'unsafe-inline'", "'self' 'unsafe-inline'"},
    {"worker-src", "'self' blob:", "'self' blob:"},
};

// Adding a hash source to a directive that lists 'unsafe-inline' would switch
// that keyword off in browsers, so these stay untouched.
constexpr std::string_view kLeftAsWritten[] = {"style-src"};

}  // namespace

std::string build_csp(CspVariant variant, std::span<const std::string> script_hash_sources) {
  std::string out;
  for (const Directive& d : kDirectives) {
    // The separator goes before every directive but the first, so the text never ends in "; ".
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += variant == CspVariant::Release ? d.release : d.development;
    const bool as_written = std::find(std::begin(kLeftAsWritten), std::end(kLeftAsWritten), d.name) !=
                            std::end(kLeftAsWritten);
    if (d.name != "script-src" || as_written) continue;
    std::vector<std::string_view> added;
    for (const auto& h : script_hash_sources) {
      // Empty and repeated hashes are dropped, first occurrence winning: A, "", A, B adds A and B.
      // The views point into the caller's strings, which outlive this call.
      if (h.empty() || std::find(added.begin(), added.end(), h) != added.end()) continue;
      added.push_back(h);
      out += ' ';
      out += h;
    }
  }
  return out;
}

std::string csp_hash_source(std::string_view script_text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The digest covers the exact bytes given, so even a changed space or line break yields another
  // source and the browser would no longer match the script.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script_text.data()),
                     script_text.size());
  // The macro counts the closing NUL: 32 digest bytes become 44 Base64 characters plus one. The
  // std::string built below relies on that NUL to find the end.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace nembrosa::shell
