/*
 * Renders a finished transcript as one string in the chosen format. parse_output_format maps a
 * name to the enum, and format_transcript walks the segments in order, using stamp for times and
 * trimmed for text in the three plain formats. Json keeps times as numbers and segment text
 * untrimmed, and it alone uses the file and text arguments.
 */
#include "output_formats.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nembrosa::server {
namespace {

std::string stamp(double seconds, char frac_sep) {
  // Rounding to whole milliseconds before splitting makes carries come out right: 59.9996 s
  // becomes 60000 ms and prints as 00:01:00.000, not as 60 seconds. Negative times become zero.
  const auto ms = static_cast<long long>(std::llround(std::max(0.0, seconds) * 1000.0));
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, frac_sep, ms % 1000);
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<OutputFormat> parse_output_format(std::string_view name) {
  if (name == "txt") return OutputFormat::Txt;
  if (name == "srt") return OutputFormat::Srt;
  if (name == "vtt") return OutputFormat::Vtt;
  if (name == "json") return OutputFormat::Json;
  return std::nullopt;
}

std::string format_transcript(OutputFormat f, const std::string& file, const std::vector<Segment>& segs,
                              const std::string& text) {
  std::string out;
  switch (f) {
    case OutputFormat::Txt:
      for (const auto& s : segs)
        out += fmt::format("[{} --> {}]  {}\n", stamp(s.start, '.'), stamp(s.end, '.'), trimmed(s.text));
      break;
    case OutputFormat::Srt:
      for (size_t i = 0; i < segs.size(); ++i)
        out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, stamp(segs[i].start, ','), stamp(segs[i].end, ','),
                           trimmed(segs[i].text));
      break;
    case OutputFormat::Vtt:
      out = "WEBVTT\n\n";
      for (const auto& s : segs)
        out += fmt::format("{} --> {}\n{}\n\n", stamp(s.start, '.'), stamp(s.end, '.'), trimmed(s.text));
      break;
    case OutputFormat::Json: {
      nlohmann::ordered_json j = {{"file", file}, {"text", text}, {"segments", nlohmann::ordered_json::array()}};
      for (const auto& s : segs) {
        nlohmann::ordered_json seg = {{"start", s.start}, {"end", s.end}, {"text", s.text}};
        j["segments"].push_back(std::move(seg));
      }
      // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would
      // throw.
      out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
      break;
    }
  }
  return out;
}

}  // namespace nembrosa::server
