// The usage events the interface may send, and which of their properties
// pass: the backend trusts nothing else the page sends.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nembrosa::analytics {

// The properties of an allowed event that pass their checks (an empty object
// when `props` is not an object); none when the event is not on the list.
std::optional<nlohmann::json> filter_interface_event(std::string_view name, const nlohmann::json& props);

}  // namespace nembrosa::analytics
