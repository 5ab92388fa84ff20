/*
 * Sorts a launch by its arguments, stopping at the first that is neither "--hidden" nor a deep
 * link; an empty list therefore means Window.
 */
#include "app/launch_mode.hpp"
#include "common/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace nembrosa {

namespace {

bool is_deep_link(std::string_view arg) {
  while (!arg.empty() && std::isspace(static_cast<unsigned char>(arg.front()))) arg.remove_prefix(1);
  constexpr std::string_view kScheme = "nembrosa:";
  if (arg.size() < kScheme.size()) return false;
  return ascii_iequals(kScheme, arg.substr(0, kScheme.size()));
}

}  // namespace

LaunchMode decide_launch_mode(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a != "--hidden" && !is_deep_link(a)) return LaunchMode::CommandLine;
  }
  return LaunchMode::Window;
}

bool starts_hidden(const std::vector<std::string>& args) {
  // "--hidden" beside a deep link is still window mode, but the window starts visible.
  return args.size() == 1 && args.front() == "--hidden";
}

}  // namespace nembrosa
