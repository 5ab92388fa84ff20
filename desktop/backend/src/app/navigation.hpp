// Which URLs a window's web view may navigate to.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nembrosa {

// The first matching rule decides: our own pages ("app://localhost", any
// port, path, query or fragment), "about:blank", then the development
// server's origin when one is given; everything else is refused.
bool is_allowed_navigation(std::string_view url, const std::optional<std::string>& dev_origin);

// `is_allowed_navigation` that logs a WARN line for every refusal.
bool check_navigation(std::string_view url, const std::optional<std::string>& dev_origin);

// The guard the shell calls before each navigation of any window (label, url).
std::function<bool(std::string_view, std::string_view)> navigation_guard(
    std::optional<std::string> dev_origin);

}  // namespace nembrosa
