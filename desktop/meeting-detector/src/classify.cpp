// Which meeting application a capturing program is, and which window titles
// are Meet calls.
#include <algorithm>
#include <array>
#include <string>

#include "meeting_detector/meeting_detector.hpp"
#include "text.hpp"

namespace nembrosa::meeting_detector {

namespace {

constexpr std::array<std::string_view, 4> kZoomNames = {"zoom", "zoom.exe", "zoom.us", "zoom meetings"};
constexpr std::array<std::string_view, 8> kTeamsNames = {
    "teams",   "teams.exe",   "ms-teams",        "ms-teams.exe",
    "msteams", "msteams.exe", "microsoft teams", "microsoft teams classic"};
constexpr std::array<std::string_view, 20> kBrowserNames = {
    "chrome",         "chrome.exe",           "google chrome", "google-chrome",
    "google-chrome-stable", "msedge",         "msedge.exe",    "microsoft edge",
    "microsoft-edge", "microsoft-edge-stable", "firefox",      "firefox.exe",
    "mozilla firefox", "brave",               "brave.exe",     "brave browser",
    "brave-browser",  "brave-browser-stable", "arc",           "arc.exe"};

constexpr std::string_view kZoomBundle = "us.zoom.xos";
constexpr std::array<std::string_view, 2> kTeamsBundles = {"com.microsoft.teams2", "com.microsoft.teams"};
constexpr std::array<std::string_view, 15> kBrowserBundles = {
    "com.google.chrome",          "com.google.chrome.beta",     "com.google.chrome.dev",
    "com.google.chrome.canary",   "com.microsoft.edgemac",      "com.microsoft.edgemac.beta",
    "com.microsoft.edgemac.dev",  "com.microsoft.edgemac.canary", "org.mozilla.firefox",
    "org.mozilla.firefoxdeveloperedition", "com.brave.browser", "com.brave.browser.beta",
    "com.brave.browser.dev",      "com.brave.browser.nightly",  "company.thebrowser.browser"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

std::string file_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

std::string_view source_name(MeetingSource source) {
  switch (source) {
    case MeetingSource::Zoom: return "zoom";
    case MeetingSource::Teams: return "teams";
    case MeetingSource::Meet: return "meet";
  }
  return "zoom";
}

MeetingAppKind classify_meeting_app(const MicrophoneClient& client) {
  if (client.bundle_id) {
    const std::string id = ascii_lower(trim_unicode(*client.bundle_id));
    if (id == kZoomBundle) return MeetingAppKind::Zoom;
    if (in(kTeamsBundles, id) || (id.starts_with("msteams_") && id.ends_with("_8wekyb3d8bbwe"))) {
      return MeetingAppKind::Teams;
    }
    if (in(kBrowserBundles, id)) return MeetingAppKind::Browser;
  }
  const std::string name = ascii_lower(trim_unicode(client.name));
  const std::optional<std::string> exe =
      client.executable ? std::optional(ascii_lower(trim_unicode(file_name(*client.executable))))
                        : std::nullopt;
  const auto either_in = [&](const auto& table) { return in(table, name) || (exe && in(table, *exe)); };
  if (either_in(kZoomNames)) return MeetingAppKind::Zoom;
  if (either_in(kTeamsNames)) return MeetingAppKind::Teams;
  if (either_in(kBrowserNames)) return MeetingAppKind::Browser;
  return MeetingAppKind::Other;
}

bool is_meet_title(std::string_view title) {
  const std::string_view t = trim_unicode(title);
  return t == "Google Meet" || t.starts_with("Meet \xE2\x80\x93 ") || t.starts_with("Meet - ");
}

}  // namespace nembrosa::meeting_detector
