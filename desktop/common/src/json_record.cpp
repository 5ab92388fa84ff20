#include "common/json_record.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

#include <fmt/format.h>

namespace nembrosa {

Result<json> parse_json_strict(std::string_view text) {
  // nlohmann keeps the last of repeated keys without a word; its callback
  // sees every key as it is read, so one set of seen keys per open object
  // catches a repeat at any depth. The first repeat wins over a later syntax
  // error, since it comes first in the text.
  //
  // The callback also sees the depth of every array or object as it opens
  // (0 for the outermost); a level too deep ends the parse there, before the
  // rest of a hostile document is even read.
  struct TooDeep {};
  std::vector<std::unordered_set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const json::parser_callback_t on_event = [&](int depth, json::parse_event_t event,
                                               json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= kJsonMaxDepth) throw TooDeep{};
        if (event == json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!duplicate && !open_objects.back().insert(key).second) duplicate = key;
        break;
      }
      default:
        break;
    }
    return true;
  };

  json value;
  try {
    value = json::parse(text.data(), text.data() + text.size(), on_event,
                        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    if (!duplicate) {
      return Error(fmt::format("recursion limit exceeded: arrays and objects nested deeper than {} levels",
                               kJsonMaxDepth));
    }
  } catch (const std::exception& e) {
    if (!duplicate) return Error::from_exception(e);
  }
  if (duplicate) return Error(fmt::format("duplicate field `{}`", *duplicate));
  return value;
}

namespace {

// Rust's float display: shortest round-trip digits, with ".0" on whole numbers.
std::string float_text(double v) {
  std::string text = fmt::format("{}", v);
  if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return "bytes";
}

Error json_invalid_type(const json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

Error json_in_field(const Error& error, std::string_view field) {
  return Error(fmt::format("field `{}`: {}", field, error.chain_text()));
}

Error json_in_element(const Error& error, std::size_t index) {
  return Error(fmt::format("element {}: {}", index, error.chain_text()));
}

namespace json_detail {

std::string integer_name(bool is_signed, std::size_t bits) {
  return fmt::format("{}{}", is_signed ? 'i' : 'u', bits);
}

// nlohmann stores a number written with '.', 'e' or 'E' as number_float, so
// the integer kinds are exactly the numbers written as plain integers.
Result<std::int64_t> read_signed(const json& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max))
      return Error(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < min || v > max)
      return Error(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return v;
  }
  return json_invalid_type(value, expected);
}

Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max,
                                    std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) return Error(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return v;
  }
  if (value.is_number_integer()) {
    // Only negative numbers are stored signed.
    return Error(
        fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), expected));
  }
  return json_invalid_type(value, expected);
}

}  // namespace json_detail

Result<bool> JsonRead<bool>::read(const json& value) {
  if (!value.is_boolean()) return json_invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::string> JsonRead<std::string>::read(const json& value) {
  if (!value.is_string()) return json_invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<float> JsonRead<float>::read(const json& value) {
  // Converted from the stored kind directly: going through double first
  // could round a large integer twice.
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Out of float's range the cast is undefined; IEEE rounding gives infinity.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax) return std::numeric_limits<float>::infinity();
    if (v < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
  }
  return json_invalid_type(value, "f32");
}

Result<double> JsonRead<double>::read(const json& value) {
  if (!value.is_number()) return json_invalid_type(value, "f64");
  return value.get<double>();
}

Result<json> JsonRead<json>::read(const json& value) { return value; }

Result<RecordReader> RecordReader::open(const json& value, std::string_view record,
                                        std::initializer_list<std::string_view> members) {
  return open(value, record, std::span<const std::string_view>(members.begin(), members.size()));
}

Result<RecordReader> RecordReader::open(const json& value, std::string_view record,
                                        std::span<const std::string_view> members) {
  if (value.is_object()) return RecordReader(value, record, members);
  if (value.is_array()) {
    if (value.size() != members.size()) {
      return Error(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                               record, members.size()));
    }
    return RecordReader(value, record, members);
  }
  return json_invalid_type(value, record);
}

Result<const json*> RecordReader::member(std::string_view name) const {
  const auto pos = std::find(members_.begin(), members_.end(), name);
  if (pos == members_.end())
    return Error(fmt::format("{} has no member `{}` to read", record_, name));
  if (value_->is_array()) return &(*value_)[static_cast<std::size_t>(pos - members_.begin())];
  const auto found = value_->find(name);
  if (found == value_->end()) return static_cast<const json*>(nullptr);
  return &*found;
}

Error RecordReader::missing_field(std::string_view name) {
  return Error(fmt::format("missing field `{}`", name));
}

}  // namespace nembrosa
