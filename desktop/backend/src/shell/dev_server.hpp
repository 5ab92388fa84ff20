// The address rules of the interface's development server, which development
// builds load their pages from for hot reloading (see dev_server_for_launch).
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace nembrosa::shell {

// The origin of a development server address, "http://host[:port]" with a
// loopback host (localhost, 127.x.x.x or [::1]) and nothing after the port
// but an optional "/". Returned lower-cased, without the default port 80 and
// without the slash: the form WebKit gives the pages' addresses.
Result<std::string> dev_server_origin(std::string_view url);

}  // namespace nembrosa::shell
