/*
 * Uploads an audio file to a transcription server as a multipart form and turns the streamed reply
 * into typed events. server_daverizezi sends the form built from transcription_fields and, on a
 * 2xx status, hands the open response stream to an EventLines. Each call of its next() pulls lines
 * from that stream until one yields an event through parse_server_event, an error or the end.
 * segment_from_server converts a segment's times from seconds into the centiseconds of the
 * transcript records. Model metadata takes a separate path: one JSON request whose whole body is
 * parsed at once.
 */
#include "api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "common/fs_util.hpp"
#include "core/logging.hpp"
#include "text_util.hpp"

namespace nembrosa::server {

namespace {

constexpr std::string_view kApiTarget = "nembrosa_daverizezi::server::api";

// The inner object of an error reply such as {"error": {"code": "busy", "message": "try later"}}.
// The code may be absent; the caller then supplies a general one.
struct ServerErrorBody {
  std::optional<std::string> code;
  std::string message;
};

Result<ServerErrorBody> read_error_response(const json& v) {
  auto r = NEMBROSA_TRY(RecordReader::open(v, "ServerErrorResponse", {"error"}));
  const json body = NEMBROSA_TRY(r.required<json>("error"));
  auto b = RecordReader::open(body, "ServerErrorBody", {"code", "message"});
  // Failures inside the nested record are passed on with the name of the outer field, so the
  // report tells where in the reply they lie.
  if (!b.ok()) return json_in_field(b.error(), "error");
  ServerErrorBody out;
  if (auto s = b->read("code", out.code); !s.ok()) return json_in_field(s.error(), "error");
  if (auto s = b->read("message", out.message); !s.ok()) return json_in_field(s.error(), "error");
  return out;
}

}  // namespace

std::string TranscribeFailure::text() const {
  if (const auto* api = std::get_if<ServerApiError>(&error)) return api->display();
  return std::get<Error>(error).chain_text();
}

// ---- events ------------------------------------------------------------------

Result<ServerEvent> parse_server_event(std::string_view line) {
  // The type is found before any record is opened, because it decides which field list applies.
  // Two shapes are accepted: an object with a `type` key, as in {"type": "progress", "progress":
  // 40}, and a non-empty array whose element 0 is the type. The field lists below therefore name
  // "type" first, and also name it so that the tag counts as a known field.
  const json v = NEMBROSA_TRY(parse_json_strict(line));
  std::string type;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return Error("missing field `type`");
    type = NEMBROSA_TRY(from_json<std::string>(*it).context("field `type`"));
  } else if (v.is_array() && !v.empty()) {
    type = NEMBROSA_TRY(from_json<std::string>(v[0]).context("element 0"));
  } else {
    return json_invalid_type(v, "internally tagged enum ServerEvent");
  }
  ServerEvent ev;
  if (type == "stage") {
    auto r = NEMBROSA_TRY(RecordReader::open(v, "ServerEvent::Stage", {"type", "stage"}));
    ServerEvent::Stage s;
    NEMBROSA_TRY(r.read("stage", s.stage));
    ev.value = std::move(s);
  } else if (type == "progress") {
    auto r = NEMBROSA_TRY(RecordReader::open(v, "ServerEvent::Progress", {"type", "progress"}));
    ServerEvent::Progress p;
    NEMBROSA_TRY(r.read("progress", p.progress));
    ev.value = p;
  } else if (type == "segment") {
    auto r = NEMBROSA_TRY(RecordReader::open(v, "ServerEvent::Segment",
                                             {"type", "start", "end", "text", "speaker", "words"}));
    ServerEvent::Segment s;
    NEMBROSA_TRY(r.read("start", s.start));
    NEMBROSA_TRY(r.read("end", s.end));
    NEMBROSA_TRY(r.read("text", s.text));
    NEMBROSA_TRY(r.read("speaker", s.speaker));
    NEMBROSA_TRY(r.read("words", s.words));
    ev.value = std::move(s);
  } else if (type == "result") {
    auto r = NEMBROSA_TRY(RecordReader::open(v, "ServerEvent::Result", {"type", "text"}));
    ServerEvent::Result s;
    NEMBROSA_TRY(r.read("text", s.text));
    ev.value = std::move(s);
  } else if (type == "error") {
    auto r = NEMBROSA_TRY(RecordReader::open(v, "ServerEvent::Error", {"type", "code", "message"}));
    ServerEvent::Error s;
    NEMBROSA_TRY(r.read("code", s.code));
    NEMBROSA_TRY(r.read("message", s.message));
    ev.value = std::move(s);
  } else {
    return Error(fmt::format(
        "unknown variant `{}`, expected one of `stage`, `progress`, `segment`, `result`, `error`", type));
  }
  return ev;
}

std::optional<Result<ServerEvent>> EventLines::next() {
  // Loops so that blank lines between events are passed over instead of being parsed. Once ended_
  // is set the stream is not asked again, and further calls return none.
  while (!ended_) {
    StreamItem item = stream_->next();
    if (item.kind == StreamItem::Kind::End) break;
    if (item.kind == StreamItem::Kind::Error) {
      ended_ = true;
      return Result<ServerEvent>(Error(fmt::format("failed to read server event line: {}", item.text)));
    }
    if (is_unicode_blank(item.text)) continue;
    auto ev = parse_server_event(item.text);
    // ended_ stays false here: the faulty line has already been taken from the stream, so the next
    // call starts with the line after it.
    if (!ev.ok()) return Result<ServerEvent>(std::move(ev).error().context("failed to parse server event"));
    return ev;
  }
  ended_ = true;
  return std::nullopt;
}

std::optional<Result<ServerEvent>> read_server_events(EventLines& lines) { return lines.next(); }

std::int64_t centiseconds(double seconds) {
  const double v = std::round(seconds * 100.0);  // halves away from zero
  // NaN has to be handled before the cast, since it fails both range checks below and converting
  // it to an integer is undefined. An ordinary value such as 1.234 s becomes 123.4 and rounds to
  // 123.
  if (std::isnan(v)) return 0;
  // As a double this limit is rounded up to 2^63, one more than the largest int64, so the
  // comparison must include equality. Infinities are caught by these two checks as well.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

TranscriptSegment segment_from_server(double start, double end, std::string text,
                                      std::optional<std::int32_t> speaker,
                                      std::optional<std::vector<ServerWord>> words) {
  TranscriptSegment s;
  s.start = centiseconds(start);
  s.stop = centiseconds(end);
  s.text = std::move(text);
  s.speaker = speaker;
  // An empty word list is treated like a missing one and leaves s.words unset. The list was passed
  // by value, so its texts can be moved out.
  if (words && !words->empty()) {
    std::vector<TranscriptWord> out;
    out.reserve(words->size());
    for (auto& w : *words) out.push_back({centiseconds(w.start), centiseconds(w.end), std::move(w.text)});
    s.words = std::move(out);
  }
  return s;
}

// ---- the transcription request -------------------------------------------------

std::string float_text(float value) {
  std::string s = fmt::format("{}", value);
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  // fmt's shortest form switched to an exponent: write the same digits out.
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = 0;
  const auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // `point` is the position of the decimal point within `digits`, and the exponent shifts it.
  // "1e-05" has digits "1" and point 1 - 5 = -4, which gives "0." + "0000" + "1" = 0.00001.
  // "1.5e+20" has digits "15" and point 21, so 19 zeros are appended.
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

// Leaves out whatever is unset, empty, false or not positive, so the server's own defaults apply
// to it. Two entries are renamed on the way: max_sentence_len is sent as max_segment_len, and the
// strategy "beam search" as "beam_search".
std::vector<std::pair<std::string, std::string>> transcription_fields(const DaverizeziOptions& o) {
  std::vector<std::pair<std::string, std::string>> f;
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (v && !v->empty()) f.emplace_back(name, *v);
  };
  auto flag = [&](const char* name, const std::optional<bool>& v) {
    if (v.value_or(false)) f.emplace_back(name, "true");
  };
  auto count = [&](const char* name, const std::optional<std::int32_t>& v) {
    // Zero and negative counts are dropped like unset ones.
    if (v && *v >= 1) f.emplace_back(name, std::to_string(*v));
  };
  f.emplace_back("stream", "true");
  text("language", o.lang);
  flag("translate", o.translate);
  text("prompt", o.init_prompt);
  count("n_threads", o.n_threads);
  count("max_text_ctx", o.max_text_ctx);
  count("best_of", o.best_of);
  count("beam_size", o.beam_size);
  count("max_segment_len", o.max_sentence_len);
  if (o.temperature && *o.temperature > 0) f.emplace_back("temperature", float_text(*o.temperature));
  flag("word_timestamps", o.word_timestamps);
  if (o.sampling_strategy && *o.sampling_strategy == "beam search") {
    f.emplace_back("sampling_strategy", "beam_search");
  }
  text("diarize_model", o.diarize_model);
  flag("stable_timestamps", o.stable_timestamps);
  text("vad_model", o.vad_model);
  return f;
}

std::variant<EventLines, TranscribeFailure> server_daverizezi(HttpClient& client,
                                                              const std::string& base_url,
                                                              const DaverizeziOptions& options) {
  const std::string url = base_url + "/v1/audio/transcriptions";
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Opened anew on each attempt: the descriptor is moved into the form and given away with it,
    // and a repeated upload has to start at the first byte again.
    UniqueFd fd(::open(options.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return TranscribeFailure{Error::last_os_error().context("failed to open audio file")};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return TranscribeFailure{Error::last_os_error().context("failed to read file metadata")};
    }
    std::vector<FormPart> parts;
    FormPart file;
    file.name = "file";
    file.file = std::move(fd);
    // The size is taken from the descriptor that is uploaded, not from the path, so both refer to
    // the same file even if the path is replaced meanwhile.
    file.size = static_cast<std::uint64_t>(st.st_size);
    // A Linux file name may hold bytes that are not UTF-8, so it is converted for the form; the
    // file itself is already open and unaffected.
    file.filename = lossy_utf8(std::filesystem::path(options.path).filename().string());
    file.content_type = "application/octet-stream";
    parts.push_back(std::move(file));
    for (auto& [name, value] : transcription_fields(options)) {
      FormPart p;
      p.name = name;
      p.value = value;
      parts.push_back(std::move(p));
    }
    auto sent = client.post_form(url, std::move(parts));
    if (auto* err = std::get_if<SendError>(&sent)) {
      // One retry, and just for the send errors not classed as Other. A reply that has arrived is
      // never retried, whatever its status.
      if (attempt == 0 && err->kind != SendError::Kind::Other) {
        log::warn(kApiTarget, "retrying transcribe request after connection failure: {}", err->text);
        continue;
      }
      return TranscribeFailure{Error(fmt::format("failed to send transcribe request to server: {}", err->text))};
    }
    auto stream = std::move(std::get<std::unique_ptr<ResponseStream>>(sent));
    const long status = stream->status();
    if (status < 200 || status > 299) {
      // The body is kept as text because it is needed twice: parsed as the structured error first,
      // and quoted whole in the report when it is not JSON or has another shape.
      const std::string body = stream->read_all();
      auto parsed = parse_json_strict(body);
      if (parsed.ok()) {
        auto e = read_error_response(*parsed);
        if (e.ok()) {
          return TranscribeFailure{ServerApiError{e->code.value_or("internal_error"), e->message}};
        }
      }
      return TranscribeFailure{Error(fmt::format("nembrosa-transcribe-server transcribe failed: {}", body))};
    }
    // The reply body is still unread at this point; the EventLines now owns the stream and reads
    // it as the caller asks for events.
    return EventLines(std::move(stream));
  }
  return TranscribeFailure{Error("failed to send transcribe request to server")};
}

Result<ModelMetadata> server_model_metadata(HttpClient& client, const std::string& base_url,
                                            const std::string& model_path) {
  // Sent once, without the retry that the transcription request has.
  auto sent = client.post_json(base_url + "/v1/models/metadata", json{{"path", model_path}});
  if (auto* err = std::get_if<SendError>(&sent)) {
    return Error::without_location(err->text).context("failed to request model metadata");
  }
  const auto& response = std::get<HttpResponse>(sent);
  if (!response.success()) {
    return Error(fmt::format("nembrosa-transcribe-server model metadata failed: {}", response.body));
  }
  auto parsed = parse_json_strict(response.body);
  if (!parsed.ok()) return std::move(parsed).error().context("failed to parse model metadata");
  // Text that is not JSON and JSON of the wrong shape are reported under the same context.
  return from_json<ModelMetadata>(*parsed).context("failed to parse model metadata");
}

}  // namespace nembrosa::server
