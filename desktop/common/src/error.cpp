/*
 * Builds error values that hold a message, a list of causes and a source location, and renders
 * them as text. The factories turn an errno value or a caught exception into a message. Each
 * context() call then pushes the current message onto the front of the causes and puts a new one
 * in its place, so the list runs from newest to oldest. full_form() and chain_text() read that
 * order without changing it.
 */
#include "common/error.hpp"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace nembrosa {

namespace {

// Indent every line after the first of `text` by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  // "a\n\nb" with a four-space indent becomes "a\n\n    b"; a trailing newline is kept, as an
  // empty last line.
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      // A blank continuation line gets no trailing blanks.
      if (!line.empty()) out += indent;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace

SourceLocation SourceLocation::from(const std::source_location& loc) {
  return SourceLocation{loc.file_name(), loc.line(), loc.column()};
}

Error::Error(std::string message, std::source_location loc)
    : message_(std::move(message)), location_(SourceLocation::from(loc)) {}

Error Error::without_location(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::from_errno(int err, std::source_location loc) { return Error(os_error_text(err), loc); }

// errno is read here, so call this before anything else that could overwrite it.
Error Error::last_os_error(std::source_location loc) { return from_errno(errno, loc); }

// filesystem_error derives from system_error, so it is tested first; the second branch would drop
// its path.
Error Error::from_exception(const std::exception& e, std::source_location loc) {
  // An OS error thrown by the standard library keeps the OS wording.
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    std::string text = fs->code().category() == std::system_category() ||
                               fs->code().category() == std::generic_category()
                           ? os_error_text(fs->code().value())
                           : fs->code().message();
    if (!fs->path1().empty()) text = fmt::format("{}: {}", fs->path1().string(), text);
    return Error(std::move(text), loc);
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    // Codes of other categories are not errno values, so they fall through to what().
    if (sys->code().category() == std::system_category() ||
        sys->code().category() == std::generic_category())
      return from_errno(sys->code().value(), loc);
  }
  return Error(e.what(), loc);
}

Error Error::context(std::string message, std::source_location loc) && {
  // Must precede the assignment below, which overwrites message_. "a" given context "b", then "c",
  // ends as message "c" with causes {"b", "a"}.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  // The location becomes that of the latest context() call.
  location_ = SourceLocation::from(loc);
  return std::move(*this);
}

Error Error::context(std::string message, std::source_location loc) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message), loc);
}

std::string Error::full_form() const {
  std::string out = message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    ";
      append_indented(out, causes_.front(), "    ");
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        // Four columns of index plus ": " make six, matching the indent of continuation lines.
        out += fmt::format("\n{:>4}: ", i);
        append_indented(out, causes_[i], "      ");
      }
    }
  }
  if (location_) {
    out += fmt::format("\n\nLocation:\n    {}:{}:{}", location_->file, location_->line,
                       location_->column);
  }
  return out;
}

// One-line form without the location, such as "c: b: a"; newlines inside messages stay.
std::string Error::chain_text() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace nembrosa
