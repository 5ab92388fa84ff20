// libcurl's process-wide set-up, done once for every client of the program.
// Header-only: only the libraries that link libcurl include it, so the core
// itself needs no libcurl.
#pragma once

#include <curl/curl.h>

namespace nembrosa {

// Whether libcurl's global set-up succeeded. The first call runs it (a
// function-local static, so concurrent first calls wait for the one that runs
// it); the set-up is never undone, as other threads may still use libcurl at exit.
inline bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace nembrosa
