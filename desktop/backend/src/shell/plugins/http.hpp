// "http": requests the page makes from the program rather than from the web
// view (outside services, local servers, the model catalog). Plain HTTP and
// HTTPS to any address; TLS always verified, no proxy. Headers and bodies of
// requests and responses are never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/download_client.hpp"
#include "shell/app.hpp"

namespace nembrosa::shell {

struct HttpOptions {
  // Test builds only: the authority of the suites' loopback servers, trusted besides the system's.
  net::DownloadTrust trust;
};

std::unique_ptr<Plugin> http_plugin(HttpOptions options);

}  // namespace nembrosa::shell
