/*
 * Checks a development server address and rebuilds it as a bare origin. The text is cut down step
 * by step: scheme, one trailing slash, then host and port, with a refusal naming the first rule
 * broken. The result is assembled from the checked parts, so different spellings of an address
 * give the same string.
 */
#include "dev_server.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace nembrosa::shell {

namespace {

// Folds only ASCII letters, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A decimal number without sign or leading zeros (so "0177" is never read as octal), up to `max`.
std::optional<unsigned> decimal(std::string_view s, unsigned max) {
  // Five digits at most keeps the value within 99999, so the parse cannot overflow before `max` is
  // compared.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must reach the end of the text, or "80a" would pass as 80.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

bool is_loopback_ipv4(std::string_view host) {
  unsigned octets = 0;
  std::optional<unsigned> first;
  while (true) {
    const auto dot = host.find('.');
    // Without a further dot, substr takes all that remains, the last part. An empty part, as in
    // "127..1", is refused by decimal().
    const auto part = decimal(host.substr(0, dot), 255);
    if (!part) return false;
    if (!first) first = part;
    ++octets;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Short forms fail here: "127.1" has a valid first part but only two octets.
  return octets == 4 && *first == 127;
}

}  // namespace

Result<std::string> dev_server_origin(std::string_view url) {
  const auto refuse = [url](std::string_view why) {
    return Error(fmt::format("{:?} is not a development server address: {}", url, why));
  };
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return refuse("it must begin with \"http://\"");
  std::string_view rest = url.substr(kScheme.size());
  // Only one slash is dropped; a second one stays and is refused by the next check.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@\\") != std::string_view::npos)
    return refuse("nothing may follow the host and port but \"/\"");

  std::string_view host = rest;
  std::string_view port;
  // Bracketed hosts are handled first because "[::1]" contains colons itself, and the plain branch
  // splits at the first colon.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return refuse("the host's \"[\" is not closed");
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return refuse("a port must follow the host after \":\"");
    if (!after.empty()) port = after.substr(1);
    if (after == ":") return refuse("the port is empty");
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return refuse("the port is empty");
  }

  std::string origin(kScheme);
  if (iequals(host, "localhost")) {
    origin += "localhost";
  } else if (host == "[::1]" || is_loopback_ipv4(host)) {
    origin += host;
  } else {
    return refuse("the host must be localhost, 127.x.x.x or [::1]");
  }
  if (!port.empty()) {
    const auto number = decimal(port, 65535);
    if (!number || *number == 0) return refuse("the port must be a number from 1 to 65535");
    if (*number != 80) origin += fmt::format(":{}", *number);
  }
  return origin;
}

}  // namespace nembrosa::shell
