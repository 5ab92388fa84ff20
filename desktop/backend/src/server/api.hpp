// Requests to a running transcription server: transcription (a streamed
// multipart upload answered by event lines), model metadata, and the events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "core/records.hpp"
#include "http_client.hpp"

namespace nembrosa::server {

// The server's refusal of a transcription: "[{code}] {message}". It is the
// root of the error so callers can pass code and message on unchanged.
struct ServerApiError {
  std::string code;
  std::string message;
  std::string display() const { return fmt::format("[{}] {}", code, message); }
  std::string debug() const {
    return fmt::format("ServerApiError {{ code: \"{}\", message: \"{}\" }}", code, message);
  }
  bool operator==(const ServerApiError&) const = default;
};

// A transcription that failed: the server's own error, or a report.
struct TranscribeFailure {
  std::variant<ServerApiError, Error> error;
  std::string text() const;
};

struct ModelCapabilities {
  std::string engine;
  bool requires_vad = false;
  std::vector<std::string> languages;
  bool language_detection = false;
  bool streaming = false;
  bool translation = false;
  bool timestamps = false;
  bool text_prompts = false;
  bool operator==(const ModelCapabilities&) const = default;
  static constexpr RecordFields fields{"ModelCapabilities",
      field("engine", &ModelCapabilities::engine), field("requires_vad", &ModelCapabilities::requires_vad),
      field("languages", &ModelCapabilities::languages),
      field("language_detection", &ModelCapabilities::language_detection),
      field("streaming", &ModelCapabilities::streaming), field("translation", &ModelCapabilities::translation),
      field("timestamps", &ModelCapabilities::timestamps), field("text_prompts", &ModelCapabilities::text_prompts)};
};

struct ModelMetadata {
  std::string format;
  ModelCapabilities capabilities;
  bool operator==(const ModelMetadata&) const = default;
  static constexpr RecordFields fields{"ModelMetadata",
      field("format", &ModelMetadata::format), field("capabilities", &ModelMetadata::capabilities)};
};

struct ServerWord {
  double start = 0;
  double end = 0;
  std::string text;
  static constexpr RecordFields fields{"ServerWord",
      field("start", &ServerWord::start), field("end", &ServerWord::end), field("text", &ServerWord::text)};
};

struct ServerEvent {
  struct Stage {
    std::string stage;
  };
  struct Progress {
    std::int32_t progress = 0;
  };
  struct Segment {
    double start = 0;
    double end = 0;
    std::string text;
    std::optional<std::int32_t> speaker;
    std::optional<std::vector<ServerWord>> words;
  };
  struct Result {
    std::string text;
  };
  struct Error {
    std::optional<std::string> code;
    std::string message;
  };
  std::variant<Stage, Progress, Segment, Result, Error> value;
};

// One line as one event (the whole line, JSON white space around it only).
nembrosa::Result<ServerEvent> parse_server_event(std::string_view line);

// The event lines of a successful transcription reply.
class EventLines {
 public:
  explicit EventLines(std::unique_ptr<ResponseStream> stream) : stream_(std::move(stream)) {}
  // The next event, an error, or none at the end. After a reading failure
  // the next call is the end; a parse failure lets reading go on.
  std::optional<nembrosa::Result<ServerEvent>> next();
  // Ends the transfer from any thread (see ResponseStream::canceller).
  std::function<void()> canceller() const { return stream_->canceller(); }

 private:
  std::unique_ptr<ResponseStream> stream_;
  bool ended_ = false;
};
std::optional<nembrosa::Result<ServerEvent>> read_server_events(EventLines& lines);

// Seconds to centiseconds: halves away from zero, NaN 0, saturating.
std::int64_t centiseconds(double seconds);
TranscriptSegment segment_from_server(double start, double end, std::string text,
                                      std::optional<std::int32_t> speaker,
                                      std::optional<std::vector<ServerWord>> words);

// The multipart fields after "file", in order, for `options`.
std::vector<std::pair<std::string, std::string>> transcription_fields(const DaverizeziOptions& options);
// The shortest text that reads back as the same float, without exponent.
std::string float_text(float value);

std::variant<EventLines, TranscribeFailure> server_daverizezi(HttpClient& client,
                                                              const std::string& base_url,
                                                              const DaverizeziOptions& options);
nembrosa::Result<ModelMetadata> server_model_metadata(HttpClient& client, const std::string& base_url,
                                                      const std::string& model_path);

struct GpuDevice {
  std::int32_t index = 0;
  std::string name;
  std::string description;
  std::string type;
  bool operator==(const GpuDevice&) const = default;
  static constexpr RecordFields fields{"GpuDevice",
      field("index", &GpuDevice::index), field("name", &GpuDevice::name), field("description", &GpuDevice::description),
      field("type", &GpuDevice::type)};
};

}  // namespace nembrosa::server
