// Transcript writers of the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"

namespace nembrosa::server {

enum class OutputFormat { Txt, Srt, Vtt, Json };

// Matches the exact lowercase names; anything else, "SRT" included, gives nullopt.
std::optional<OutputFormat> parse_output_format(std::string_view name);
// `file` and `text` reach the output only for Json; the others use the segments alone.
std::string format_transcript(OutputFormat fmt, const std::string& file,
                              const std::vector<Segment>& segments, const std::string& text);

}  // namespace nembrosa::server
