// Error reports: the failure value of every backend operation.
//
// A report has a message, an ordered chain of causes (outermost first, the
// lowest-level error last) and the source location where it was made or last
// wrapped with context. Nothing in the backend throws across a thread or a C
// callback; functions return `Result<T>` instead.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace nembrosa {

struct SourceLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static SourceLocation from(const std::source_location& loc);
  bool operator==(const SourceLocation&) const = default;
};

class Error {
 public:
  // A new report whose message is `message`, located at the caller.
  explicit Error(std::string message,
                 std::source_location loc = std::source_location::current());

  // A report that only carries text, with no location (errors that arrive
  // from outside, such as a server's reply, have none of ours).
  static Error without_location(std::string message);

  // Operating-system error `err` (an errno value), located at the caller.
  static Error from_errno(int err, std::source_location loc = std::source_location::current());
  // The calling thread's current errno.
  static Error last_os_error(std::source_location loc = std::source_location::current());
  // Any standard exception caught at the point where it is met (JSON, filesystem, ...).
  static Error from_exception(const std::exception& e,
                              std::source_location loc = std::source_location::current());

  // Wrap with context: `message` becomes the message, the previous message
  // becomes the first cause, and the location moves to the caller.
  [[nodiscard]] Error context(std::string message,
                              std::source_location loc = std::source_location::current()) &&;
  [[nodiscard]] Error context(std::string message,
                              std::source_location loc = std::source_location::current()) const&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  const std::optional<SourceLocation>& location() const { return location_; }

  // The message alone.
  std::string short_form() const { return message_; }
  // The message, then "Caused by:" with each cause, then "Location:".
  std::string full_form() const;
  // The message with every cause after ": " on one line.
  std::string chain_text() const;

 private:
  Error() = default;
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<SourceLocation> location_;
};

// Either a value or an error report.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // On failure, wrap the error with `message` (see Error::context).
  Result context(std::string message,
                 std::source_location loc = std::source_location::current()) && {
    if (ok()) return std::move(*this);
    return std::move(error()).context(std::move(message), loc);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string message,
                 std::source_location loc = std::source_location::current()) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(message), loc);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace nembrosa

// Propagate a failure to the caller; on success the expression yields the
// value. Uses a GNU statement expression (g++ and clang++ both have it).
#define NEMBROSA_TRY(expr)                                     \
  ({                                                           \
    auto nembrosa_try_result_ = (expr);                        \
    if (!nembrosa_try_result_.ok())                            \
      return std::move(nembrosa_try_result_).error();          \
    std::move(nembrosa_try_result_).value();                   \
  })

template <>
struct fmt::formatter<nembrosa::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nembrosa::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.short_form(), ctx);
  }
};
