/*
 * Cuts an event from the interface down to what a fixed table allows. The table gives each event
 * name its properties, and each property the kind of check its value must pass.
 * filter_interface_event finds the event first, then copies over the listed properties whose
 * values pass, so an unknown or ill-formed property drops out without costing the event itself.
 */
#include "analytics/allowlist.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <span>

namespace nembrosa::analytics {

namespace {

enum class PropKind { Enum, Token, Number, Text };

// The views point at string literals and the static arrays below, so a row owns nothing and can be
// copied, as kSource is into each list.
struct AllowedProp {
  std::string_view name;
  PropKind kind;
  std::span<const std::string_view> values;  // Enum only
};

struct AllowedEvent {
  std::string_view name;
  std::span<const AllowedProp> props;
};

constexpr std::size_t kTokenMaxBytes = 40;
constexpr double kNumberLimit = 10'000'000.0;
constexpr std::size_t kTextMaxBytes = 16'384;

constexpr std::string_view kSources[] = {"home", "batch", "main", "hotkey"};
constexpr std::string_view kErrorKinds[] = {"user", "internal"};
constexpr std::string_view kSignals[] = {"error_code", "process_death"};

constexpr AllowedProp kSource{"source", PropKind::Enum, kSources};

constexpr AllowedProp kStarted[] = {
    kSource, {"file_ext", PropKind::Token, {}}, {"audio_duration_seconds", PropKind::Number, {}}};
constexpr AllowedProp kSucceeded[] = {
    kSource, {"duration_seconds", PropKind::Number, {}}, {"segments_count", PropKind::Number, {}}};
constexpr AllowedProp kFailed[] = {kSource,
                                   {"error_code", PropKind::Token, {}},
                                   {"error_message", PropKind::Text, {}},
                                   {"file_ext", PropKind::Token, {}},
                                   {"error_kind", PropKind::Enum, kErrorKinds}};
constexpr AllowedProp kCancelled[] = {kSource, {"file_ext", PropKind::Token, {}}};
constexpr AllowedProp kOutOfMemory[] = {kSource, {"signal", PropKind::Enum, kSignals}};

constexpr AllowedEvent kAllowlist[] = {
    {"daverizezi_started", kStarted},     {"daverizezi_succeeded", kSucceeded},
    {"daverizezi_failed", kFailed},       {"daverizezi_cancelled", kCancelled},
    {"gpu_out_of_memory", kOutOfMemory},
};

// Plain ASCII ranges keep the locale out of it. A dot is not allowed: "wav" passes as a file_ext,
// ".wav" does not.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool passes(const AllowedProp& prop, const nlohmann::json& v) {
  switch (prop.kind) {
    case PropKind::Enum:
      return v.is_string() &&
             std::find(prop.values.begin(), prop.values.end(), v.get_ref<const std::string&>()) != prop.values.end();
    case PropKind::Token: {
      if (!v.is_string()) return false;
      const auto& s = v.get_ref<const std::string&>();
      return !s.empty() && s.size() <= kTokenMaxBytes && std::all_of(s.begin(), s.end(), token_char);
    }
    case PropKind::Number: {
      if (!v.is_number()) return false;
      const double d = v.get<double>();
      // The limit is exclusive: 9999999.5 passes, 10000000 and -1 do not. The size test comes
      // first, so a huge unsigned integer is refused before it is narrowed to int64_t.
      return std::isfinite(d) && d >= 0 && d < kNumberLimit && !(v.is_number_integer() && v.get<std::int64_t>() < 0);
    }
    case PropKind::Text:
      // Counted in bytes; a longer text is left out whole, not shortened.
      return v.is_string() && v.get_ref<const std::string&>().size() <= kTextMaxBytes;
  }
  return false;
}

}  // namespace

std::optional<nlohmann::json> filter_interface_event(std::string_view name, const nlohmann::json& props) {
  const auto event = std::find_if(std::begin(kAllowlist), std::end(kAllowlist),
                                  [&](const AllowedEvent& e) { return e.name == name; });
  // No value refuses the event, while the empty object below still stands for an allowed event
  // without properties.
  if (event == std::end(kAllowlist)) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  if (!props.is_object()) return out;
  for (const auto& [key, value] : props.items()) {
    const auto prop = std::find_if(event->props.begin(), event->props.end(),
                                   [&](const AllowedProp& p) { return p.name == key; });
    // A listed property that is absent is no error; the event goes on without it.
    if (prop != event->props.end() && passes(*prop, value)) out[key] = value;
  }
  return out;
}

}  // namespace nembrosa::analytics
