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

// Whether `uri` is a page of `origin` ("scheme://host[:port]"): the origin
// followed by "/", so neither a longer port nor a look-alike host passes.
bool is_page_of(std::string_view origin, std::string_view uri);

// The pattern that limits the page API's injection to the pages of `origin`.
// WebKit's patterns have no port ("scheme://host/*"), so a page of the same
// host on another port would match too: the navigation guard keeps windows
// off those, and the gate refuses their calls.
std::string page_api_pattern(std::string_view origin);

// Admits only a POST from the main frame of one of our windows showing one
// of our pages (those of `page_origin`: the app scheme's, or in development
// builds the development server's), with no Origin or exactly that one,
// carrying the launch key. Every refusal says why ("refused: ...").
Status check_channel_request(const ChannelRequest& request, std::string_view launch_key,
                             std::string_view page_origin = kAppOrigin);

// A fresh key for one launch: 32 random bytes as 64 lower-case hex digits.
std::string make_launch_key();

}  // namespace nembrosa::shell
