// The strict JSON reader for everything that comes from outside (server
// replies, command arguments, stored records).
//
// A record takes its members in any order, ignores members it does not list,
// fails on a missing required member or a value of the wrong type, reads an
// absent or null optional member as none, and also accepts an array of its
// members' values in declaration order with exactly its member count.
// Repeated keys are rejected by `parse_json_strict`, before any record sees
// the value.
//
// Read errors are one line, serde-like, with the path to the bad value in
// front: "field `words`: element 2: field `text`: invalid type: integer `5`,
// expected a string".
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <concepts>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace nembrosa {

using json = nlohmann::json;

// Arrays and objects nested deeper than this are refused. Copying, comparing
// and writing a value recurse once per level, so a hostile file nested tens of
// thousands deep would overflow the stack long after it was read.
inline constexpr std::size_t kJsonMaxDepth = 512;

// Parses one JSON document; a key given twice in any object at any depth is
// an error ("duplicate field `path`"), as is nesting deeper than kJsonMaxDepth
// ("recursion limit exceeded: ...") and any syntax error. The first of these
// in the text is the one reported.
Result<json> parse_json_strict(std::string_view text);

// The value as read errors name it: string "x", integer `5`, floating point
// `4.0`, boolean `true`, null, sequence, map.
std::string describe_json_value(const json& value);
// "invalid type: {value}, expected {expected}".
Error json_invalid_type(const json& value, std::string_view expected);
// Put the failing member or element in front of a nested read error.
Error json_in_field(const Error& error, std::string_view field);
Error json_in_element(const Error& error, std::size_t index);

// Reading a value of type T: `static Result<T> read(const json&)`.
// Specialize it for each record (see RecordReader).
template <class T>
struct JsonRead;

template <class T>
Result<T> from_json(const json& value) {
  return JsonRead<T>::read(value);
}

namespace json_detail {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

Result<std::int64_t> read_signed(const json& value, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max,
                                    std::string_view expected);
std::string integer_name(bool is_signed, std::size_t bits);

}  // namespace json_detail

template <>
struct JsonRead<bool> {
  static Result<bool> read(const json& value);
};

template <>
struct JsonRead<std::string> {
  static Result<std::string> read(const json& value);
};

// Any JSON number, integer or not, rounded to the nearest float.
template <>
struct JsonRead<float> {
  static Result<float> read(const json& value);
};

template <>
struct JsonRead<double> {
  static Result<double> read(const json& value);
};

// Any value, kept as it is.
template <>
struct JsonRead<json> {
  static Result<json> read(const json& value);
};

// Integers: only numbers written without fraction or exponent, in T's range.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonRead<T> {
  static Result<T> read(const json& value) {
    const std::string expected =
        json_detail::integer_name(std::is_signed_v<T>, sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      const std::int64_t v = NEMBROSA_TRY(json_detail::read_signed(
          value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected));
      return static_cast<T>(v);
    } else {
      const std::uint64_t v = NEMBROSA_TRY(
          json_detail::read_unsigned(value, std::numeric_limits<T>::max(), expected));
      return static_cast<T>(v);
    }
  }
};

// Null is none.
template <class T>
struct JsonRead<std::optional<T>> {
  static Result<std::optional<T>> read(const json& value) {
    if (value.is_null()) return std::optional<T>();
    return std::optional<T>(NEMBROSA_TRY(JsonRead<T>::read(value)));
  }
};

template <class T>
struct JsonRead<std::vector<T>> {
  static Result<std::vector<T>> read(const json& value) {
    if (!value.is_array()) return json_invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      Result<T> item = JsonRead<T>::read(value[i]);
      if (!item.ok()) return json_in_element(item.error(), i);
      out.push_back(std::move(item).value());
    }
    return out;
  }
};

// Reads the members of one record, given as an object or as an array in
// declaration order. A record is declared once:
//
//   Result<Word> JsonRead<Word>::read(const json& v) {
//     auto r = NEMBROSA_TRY(RecordReader::open(v, "Word", {"start", "stop", "text"}));
//     Word w;
//     NEMBROSA_TRY(r.read("start", w.start));  // std::optional members are optional
//     ...
//     return w;
//   }
//
// The reader refers to `value` and to the names given to open(): both must
// outlive it (names are normally string literals).
class RecordReader {
 public:
  // Fails on a value that is neither an object nor an array, and on an array
  // whose length is not the member count.
  static Result<RecordReader> open(const json& value, std::string_view record,
                                   std::initializer_list<std::string_view> members);
  static Result<RecordReader> open(const json& value, std::string_view record,
                                   std::span<const std::string_view> members);

  // Absent is "missing field `name`"; null is a type error unless T takes it.
  template <class T>
  Result<T> required(std::string_view name) const {
    const json* value = NEMBROSA_TRY(member(name));
    if (value == nullptr) return missing_field(name);
    Result<T> read = JsonRead<T>::read(*value);
    if (!read.ok()) return json_in_field(read.error(), name);
    return read;
  }

  // Absent or null is none.
  template <class T>
  Result<std::optional<T>> optional(std::string_view name) const {
    const json* value = NEMBROSA_TRY(member(name));
    if (value == nullptr || value->is_null()) return std::optional<T>();
    Result<T> read = JsonRead<T>::read(*value);
    if (!read.ok()) return json_in_field(read.error(), name);
    return std::optional<T>(std::move(read).value());
  }

  // Into an existing member: a std::optional member is read as optional,
  // anything else as required, so the struct's types decide.
  template <class T>
  Status read(std::string_view name, T& out) const {
    if constexpr (json_detail::is_optional_v<T>) {
      out = NEMBROSA_TRY(optional<typename T::value_type>(name));
    } else {
      out = NEMBROSA_TRY(required<T>(name));
    }
    return {};
  }

 private:
  RecordReader(const json& value, std::string_view record, std::span<const std::string_view> members)
      : value_(&value), record_(record), members_(members.begin(), members.end()) {}

  // The member's value, or nullptr when the object lacks it. A name that was
  // not given to open() is a mistake in the record's reader and fails.
  Result<const json*> member(std::string_view name) const;
  static Error missing_field(std::string_view name);

  const json* value_;
  std::string_view record_;
  std::vector<std::string_view> members_;
};

// How the writer puts down a std::optional member that holds nothing. The
// reader takes an absent and a null member alike, so this is the writer's
// choice alone, except for `omit_or_empty`: an empty list is none there, read
// or written.
enum class WhenNone : std::uint8_t { null, omit, omit_or_empty };

template <class S, class M>
struct Field {
  std::string_view name;
  M S::*member;
  WhenNone none = WhenNone::null;
};
template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member, WhenNone none = WhenNone::null) {
  return {name, member, none};
}

// A record's members named once, inside the struct, as a table of name and
// member pointer:
//
//   struct Word {
//     std::optional<std::int64_t> start;
//     std::string text;
//     static constexpr RecordFields fields{"Word", field("start", &Word::start), field("text", &Word::text)};
//   };
//
// gives `JsonRead<Word>` (members in table order, std::optional members
// optional), `to_json(word)` (an object with the members in table order) and
// the member names for anything else that reads or lists them.
template <class S, class... Fs>
struct RecordFields {
  static_assert(sizeof...(Fs) > 0, "a record has members");
  std::string_view name;
  std::tuple<Fs...> members;
  constexpr RecordFields(std::string_view record, Fs... fields) : name(record), members(fields...) {}
};
template <class S, class M, class... Fs>
RecordFields(std::string_view, Field<S, M>, Fs...) -> RecordFields<S, Field<S, M>, Fs...>;

namespace json_detail {

template <class T, class Table>
inline constexpr bool is_table_of_v = false;
// Every field must point into T: a table copied from another struct and
// half-edited does not compile.
template <class T, class... M>
inline constexpr bool is_table_of_v<T, RecordFields<T, Field<T, M>...>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

}  // namespace json_detail

template <class T>
concept DeclaredRecord =
    requires { T::fields; } && json_detail::is_table_of_v<T, std::remove_cv_t<decltype(T::fields)>>;

// The member names of a declared record, in table order.
template <DeclaredRecord T>
constexpr auto record_field_names() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      T::fields.members);
}

// Runs `read(name, member)` for each member in table order, stopping at the
// first failure; a member whose empty list is none is made none after it.
template <DeclaredRecord T, class Read>
Status for_each_record_field(T& out, Read&& read) {
  Status status;
  const auto one = [&](const auto& f) {
    auto& member = out.*(f.member);
    status = read(f.name, member);
    if constexpr (requires { member->empty(); }) {
      if (status.ok() && f.none == WhenNone::omit_or_empty && member && member->empty()) member.reset();
    }
  };
  std::apply([&](const auto&... f) { ((status.ok() ? one(f) : (void)0), ...); }, T::fields.members);
  return status;
}

template <DeclaredRecord T>
struct JsonRead<T> {
  static Result<T> read(const json& value) {
    static constexpr auto kNames = record_field_names<T>();
    const auto r = NEMBROSA_TRY(RecordReader::open(value, T::fields.name, kNames));
    T out;
    NEMBROSA_TRY(for_each_record_field(out, [&](std::string_view name, auto& member) {
      return r.read(name, member);
    }));
    return out;
  }
};

// Writing a declared record: an object with its members in table order (an
// ordered_json, so the order holds when it is written out). Members that are
// records, lists and optionals are written by the same rules; anything else
// as nlohmann writes it.
template <DeclaredRecord T>
nlohmann::ordered_json to_json(const T& record);

namespace json_detail {

template <class T>
nlohmann::ordered_json write_value(const T& value) {
  if constexpr (DeclaredRecord<T>) {
    return to_json(value);
  } else if constexpr (is_optional_v<T>) {
    return value ? write_value(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (is_vector_v<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(write_value(item));
    return out;
  } else {
    return nlohmann::ordered_json(value);
  }
}

}  // namespace json_detail

template <DeclaredRecord T>
nlohmann::ordered_json to_json(const T& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto one = [&](const auto& f) {
    const auto& member = record.*(f.member);
    if constexpr (json_detail::is_optional_v<std::remove_cvref_t<decltype(member)>>) {
      if (!member && f.none != WhenNone::null) return;
      if constexpr (requires { member->empty(); }) {
        if (f.none == WhenNone::omit_or_empty && member && member->empty()) return;
      }
    }
    out[std::string(f.name)] = json_detail::write_value(member);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, T::fields.members);
  return out;
}

}  // namespace nembrosa
