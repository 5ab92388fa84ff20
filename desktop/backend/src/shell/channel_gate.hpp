// The command channel's gate. The channel is a custom scheme, and CORS does
// not protect a custom-scheme handler (the handler runs a POST before WebKit
// blocks the reply), so every request is checked here before it runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace nembrosa::shell {

// The scheme and origin our interface pages are served from.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
// The header that carries the per-launch key; the page API sends it on every call.
inline constexpr std::string_view kInvokeKeyHeader = "Nembrosa-Invoke-Key";

// What the handler knows about one request to the channel.
struct ChannelRequest {
  std::string method;
  std::optional<std::string> origin_header;
  bool from_main_frame = false;
  // The label of the web view that sent it; none when it is not one of ours.
  std::optional<std::string> window_label;
  // The URI of the page that made the request.
  std::string page_uri;
  std::optional<std::string> key_header;
};

// Admits only a POST from the main frame of one of our windows showing one
// of our pages, with no Origin or exactly ours, carrying the launch key.
// Every refusal says why ("refused: ...").
Status check_channel_request(const ChannelRequest& request, std::string_view launch_key);

// A fresh key for one launch: 32 random bytes as 64 lower-case hex digits.
std::string make_launch_key();

}  // namespace nembrosa::shell
