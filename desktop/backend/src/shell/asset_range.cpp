/*
 * Turns an asset address and an optional Range header into a file and a reply plan.
 * resolve_asset_path yields the path that open_asset_file takes; the size found there is what
 * plan_asset_response needs, and the plan's offset and length fit read_asset_window. Planning and
 * path resolution do no file access, so they depend on their arguments alone. Bad addresses and
 * system failures come back as errors, while a bad Range header is simply ignored.
 */
#include "asset_range.hpp"
#include "common/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

namespace nembrosa::shell {

namespace {

// Returns -1 for anything but a hex digit, which the escape decoder uses as its failure mark.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only; a number too large for 64 bits saturates, which keeps its
// meaning here (a first byte past any file, a last byte at its end).
std::optional<std::uint64_t> parse_pos(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. Once v is at the maximum, each further
    // digit leaves it there, but a later non-digit still rejects the text.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      v = std::numeric_limits<std::uint64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  return v;
}

// Both ends count, as in the header itself: 0 to 99 is 100 bytes.
struct Window {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

// Ignore leads to 200 with the whole file, Unsatisfiable to 416 and Window to 206.
enum class RangeKind { Ignore, Unsatisfiable, Window };

// A plain {} therefore means "ignore the header"; window has meaning only when kind is Window.
struct ParsedRange {
  RangeKind kind = RangeKind::Ignore;
  Window window{};
};

ParsedRange parse_range(std::string_view header, std::uint64_t size) {
  header = trim_ows(header);
  const std::size_t eq = header.find('=');
  // The unit is matched without regard to case, and blanks around it are allowed.
  if (eq == std::string_view::npos || !ascii_iequals(trim_ows(header.substr(0, eq)), "bytes")) return {};
  const std::string_view ranges = trim_ows(header.substr(eq + 1));
  if (ranges.find(',') != std::string_view::npos) return {};  // several ranges: the whole file
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view a = trim_ows(ranges.substr(0, dash));
  const std::string_view b = trim_ows(ranges.substr(dash + 1));

  if (a.empty()) {  // "-n": the last n bytes
    const auto n = parse_pos(b);
    if (!n) return {};
    // An empty file must leave here, since size - 1 below would wrap around.
    if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable, {}};
    // Asking for more than there is gives the whole file: "-500" of 200 bytes becomes 0 to 199,
    // "-50" becomes 150 to 199.
    return {RangeKind::Window, {size - std::min(*n, size), size - 1}};
  }
  const auto first = parse_pos(a);
  if (!first) return {};
  // "a-" has no end, so it starts at the maximum and is cut to the file's last byte below.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!b.empty()) {
    const auto l = parse_pos(b);
    // A reversed range such as "5-2" is malformed and ignored, not answered with 416.
    if (!l || *l < *first) return {};
    last = *l;
  }
  // Also catches an empty file, for which no first byte exists, before size - 1 is computed.
  if (*first >= size) return {RangeKind::Unsatisfiable, {}};
  return {RangeKind::Window, {*first, std::min(last, size - 1)}};
}

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

// The same types the embedding step gives the interface's own files.
constexpr MimeEntry kMimeTypes[] = {
    {"aac", "audio/aac"},         {"avif", "image/avif"},        {"css", "text/css"},
    {"flac", "audio/flac"},       {"gif", "image/gif"},          {"htm", "text/html"},
    {"html", "text/html"},        {"ico", "image/x-icon"},       {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},        {"js", "text/javascript"},     {"json", "application/json"},
    {"m4a", "audio/mp4"},         {"map", "application/json"},   {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},  {"mov", "video/quicktime"},    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},         {"oga", "audio/ogg"},          {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},        {"otf", "font/otf"},           {"pdf", "application/pdf"},
    {"png", "image/png"},         {"svg", "image/svg+xml"},      {"ttf", "font/ttf"},
    {"txt", "text/plain"},        {"wasm", "application/wasm"},  {"wav", "audio/wav"},
    {"webm", "video/webm"},       {"webp", "image/webp"},        {"woff", "font/woff"},
    {"woff2", "font/woff2"},
};

}  // namespace

Result<AssetTarget> resolve_asset_path(std::string_view uri_path) {
  std::string decoded;
  decoded.reserve(uri_path.size());
  for (std::size_t i = 0; i < uri_path.size(); ++i) {
    if (uri_path[i] != '%') {
      decoded += uri_path[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" at the end gives -1 here, and lo is then never
    // read.
    const int hi = i + 2 < uri_path.size() ? hex_value(uri_path[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(uri_path[i + 2]) : -1;
    if (lo < 0) return Error(fmt::format("the asset address {:?} has a malformed %-escape", uri_path));
    // "%2F" gives 2 * 16 + 15 = 47, the "/". Decoding happens once, so "%252F" becomes the text
    // "%2F".
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // The path later goes to open() as a C string, which would end at the NUL and name another file.
  if (decoded.find('\0') != std::string::npos)
    return Error(fmt::format("the asset address {:?} holds a NUL byte", uri_path));
  // The page API encodes the whole file path after "asset://localhost/", so
  // the URI path is that "/" followed by the file's own leading "/".
  if (decoded.starts_with("//")) decoded.erase(0, 1);
  if (!decoded.starts_with('/'))
    return Error(fmt::format("the asset address {:?} does not name an absolute path", uri_path));
  // Works on the text alone, without touching the disk: "/home/u/../a.mp3" becomes "/home/a.mp3".
  // It runs after decoding, so escaped dots are folded as well.
  std::filesystem::path p = std::filesystem::path(decoded).lexically_normal();
  // Normalising keeps a trailing "/", which is dropped here; the size test spares the root itself.
  if (p.native().size() > 1 && p.native().back() == '/') p = p.parent_path();
  return AssetTarget{std::move(p)};
}

Result<AssetFile> open_asset_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer;
  // it has no effect on the regular files that get past the check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::last_os_error().context(fmt::format("cannot open {}", path.string()));
  // Takes ownership at once, so each error return below closes the descriptor.
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0)
    return Error::last_os_error().context(fmt::format("cannot read the status of {}", path.string()));
  if (S_ISDIR(st.st_mode)) return Error(fmt::format("{} is a folder, not a file", path.string()));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", path.string()));
  return AssetFile{std::move(owned), static_cast<std::uint64_t>(st.st_size)};
}

// Reads at explicit positions, so the descriptor's own file offset is neither used nor moved. The
// whole `length` is allocated up front; the caller decides how much memory one reply takes.
Result<std::string> read_asset_window(const AssetFile& file, std::uint64_t offset, std::uint64_t length) {
  std::string body(length, '\0');
  std::size_t done = 0;
  while (done < body.size()) {
    // pread may return less than asked, so each round continues at offset + done.
    const ssize_t n = ::pread(file.fd.get(), body.data() + done, body.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error().context("cannot read the file");
    }
    // End of file before `length` bytes: the resize below drops the unfilled zero bytes.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  body.resize(done);
  return body;
}

AssetPlan plan_asset_response(std::string_view method, const std::optional<std::string>& range,
                              std::uint64_t file_size, std::uint64_t max_range_reply) {
  AssetPlan plan;
  const bool head = method == "HEAD";
  if (!head && method != "GET") {
    plan.status = 405;
    return plan;
  }
  // No header gives the default ParsedRange, the same path as an ignored one.
  const ParsedRange r = range ? parse_range(*range, file_size) : ParsedRange{};
  switch (r.kind) {
    case RangeKind::Ignore:
      plan.status = 200;
      plan.length = file_size;
      plan.send_body = !head;
      return plan;
    // length stays 0 and send_body false; the client learns the real size from the header.
    case RangeKind::Unsatisfiable:
      plan.status = 416;
      plan.content_range = fmt::format("bytes */{}", file_size);
      return plan;
    case RangeKind::Window:
      break;
  }
  // Cannot overflow, because parse_range keeps last below the file size.
  const std::uint64_t wanted = r.window.last - r.window.first + 1;
  plan.status = 206;
  plan.offset = r.window.first;
  // At least one byte, or the last position below would fall before the first. With a limit of
  // 100, "bytes=200-" on 1000 bytes gives length 100 and "bytes 200-299/1000".
  plan.length = std::min(wanted, std::max<std::uint64_t>(max_range_reply, 1));
  plan.content_range =
      fmt::format("bytes {}-{}/{}", plan.offset, plan.offset + plan.length - 1, file_size);
  plan.send_body = !head;
  return plan;
}

std::string_view mime_for_path(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  const std::size_t slash = path.rfind('/');
  // The folder part goes first, so a dot in "/music.d/track" is not taken for an extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kDefault;  // ".bashrc" has no extension
  // Only the last dot counts: "a.tar.gz" looks up "gz". A name ending in a dot gives an empty
  // extension, which matches no entry.
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& e : kMimeTypes)
    if (ascii_iequals(e.extension, ext)) return e.mime;
  return kDefault;
}

}  // namespace nembrosa::shell
