#include "app/navigation.hpp"

#include <glib.h>

#include <memory>

#include "core/logging.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::setup";
constexpr std::string_view kAppScheme = "app";
constexpr std::string_view kAppHost = "localhost";

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parse(std::string_view url) {
  const std::string text(url);
  // Only scheme, host and port decide. WebKit hands over URLs its own parser
  // accepted, which may keep stray "%" in path or query: parse those loosely.
  constexpr auto kFlags =
      static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED_PATH |
                             G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_FRAGMENT);
  return UriPtr(g_uri_parse(text.c_str(), kFlags, nullptr));
}

std::string_view or_empty(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// GUri lower-cases the scheme; the host is compared the same way.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int effective_port(GUri* uri) {
  const int port = g_uri_get_port(uri);
  if (port != -1) return port;
  const std::string_view scheme = or_empty(g_uri_get_scheme(uri));
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

// A tuple origin needs a scheme and a host; anything else (about:, data:,
// file:, unparsable text) is opaque, and an opaque origin equals only itself,
// never an origin named in the configuration.
bool same_origin(GUri* url, std::string_view origin_text) {
  const UriPtr origin = parse(origin_text);
  if (!origin) return false;
  const std::string_view host = or_empty(g_uri_get_host(url));
  const std::string_view origin_host = or_empty(g_uri_get_host(origin.get()));
  if (host.empty() || origin_host.empty()) return false;
  return or_empty(g_uri_get_scheme(url)) == or_empty(g_uri_get_scheme(origin.get())) &&
         same_text_ignoring_case(host, origin_host) &&
         effective_port(url) == effective_port(origin.get());
}

}  // namespace

bool is_allowed_navigation(std::string_view url, const std::optional<std::string>& dev_origin) {
  const UriPtr uri = parse(url);
  if (!uri) return false;
  const std::string_view scheme = or_empty(g_uri_get_scheme(uri.get()));
  const char* host = g_uri_get_host(uri.get());

  if (scheme == kAppScheme && host && same_text_ignoring_case(host, kAppHost)) return true;
  // Our shell serves the interface only under its own scheme: it has no host
  // alias for plain http(s), so there is no second rule for that here.
  if (scheme == "about" && (host == nullptr || *host == '\0')) {
    return std::string_view(g_uri_get_path(uri.get())) == "blank";
  }
  if (dev_origin && same_origin(uri.get(), *dev_origin)) return true;
  return false;
}

bool check_navigation(std::string_view url, const std::optional<std::string>& dev_origin) {
  if (is_allowed_navigation(url, dev_origin)) return true;
  const UriPtr uri = parse(url);
  const std::string_view scheme = uri ? or_empty(g_uri_get_scheme(uri.get())) : std::string_view();
  const std::string_view host = uri ? or_empty(g_uri_get_host(uri.get())) : std::string_view();
  log::warn(kTarget, "blocked navigation to {}://{}", scheme, host);
  return false;
}

std::function<bool(std::string_view, std::string_view)> navigation_guard(
    std::optional<std::string> dev_origin) {
  return [origin = std::move(dev_origin)](std::string_view, std::string_view url) {
    return check_navigation(url, origin);
  };
}

}  // namespace nembrosa
