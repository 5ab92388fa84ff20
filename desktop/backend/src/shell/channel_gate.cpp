#include "channel_gate.hpp"

#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

namespace nembrosa::shell {

bool is_page_of(std::string_view origin, std::string_view uri) {
  return !origin.empty() && uri.size() > origin.size() && uri.starts_with(origin) &&
         uri[origin.size()] == '/';
}

std::string page_api_pattern(std::string_view origin) {
  const auto host_start = origin.find("://");
  std::string_view authority = host_start == std::string_view::npos ? origin : origin.substr(host_start + 3);
  // The port is what follows the last ":" after the host, outside an IPv6 "[...]".
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    authority = authority.substr(0, colon);
  const std::string_view scheme =
      host_start == std::string_view::npos ? std::string_view() : origin.substr(0, host_start + 3);
  return std::string(scheme) + std::string(authority) + "/*";
}

Status check_channel_request(const ChannelRequest& request, std::string_view launch_key,
                             std::string_view page_origin) {
  if (request.method != "POST")
    return Error(fmt::format("refused: the command channel takes POST requests only, not {:?}",
                             request.method));
  if (!request.window_label)
    return Error("refused: the request does not come from a window of the application");
  if (!request.from_main_frame) return Error("refused: the request comes from a frame inside the page");
  if (!is_page_of(page_origin, request.page_uri))
    return Error(fmt::format("refused: the page {:?} is not one of the application's pages",
                             request.page_uri));
  if (request.origin_header && *request.origin_header != page_origin)
    return Error(fmt::format("refused: the request's origin {:?} is not the application's",
                             *request.origin_header));
  if (!request.key_header) return Error("refused: the request carries no invoke key");
  const std::string& key = *request.key_header;
  // The length of the key is no secret; its bytes are compared in constant
  // time so the reply's timing tells nothing about how much of a guess was right.
  if (launch_key.empty() || key.size() != launch_key.size() ||
      sodium_memcmp(key.data(), launch_key.data(), key.size()) != 0)
    return Error("refused: the request's invoke key is wrong");
  return {};
}

std::string make_launch_key() {
  // sodium_init fails only when the system offers no random source at all;
  // without an unguessable key the channel could not be secured, so stop.
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

}  // namespace nembrosa::shell
