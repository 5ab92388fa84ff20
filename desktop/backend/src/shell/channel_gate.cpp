#include "channel_gate.hpp"

#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

namespace nembrosa::shell {

Status check_channel_request(const ChannelRequest& request, std::string_view launch_key) {
  if (request.method != "POST")
    return Error(fmt::format("refused: the command channel takes POST requests only, not {:?}",
                             request.method));
  if (!request.window_label)
    return Error("refused: the request does not come from a window of the application");
  if (!request.from_main_frame) return Error("refused: the request comes from a frame inside the page");
  const std::string page_prefix = std::string(kAppOrigin) + "/";
  if (!request.page_uri.starts_with(page_prefix))
    return Error(fmt::format("refused: the page {:?} is not one of the application's pages",
                             request.page_uri));
  if (request.origin_header && *request.origin_header != kAppOrigin)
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
