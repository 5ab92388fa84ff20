#include "http_api.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "audio.hpp"
#include "docs.hpp"
#include "http_connections.hpp"
#include "common/fs_util.hpp"
#include "common/signal_stack.hpp"
#include "logging.hpp"
#include "model_file.hpp"
#include "requests.hpp"
#include "temp_files.hpp"
#include "utf8.hpp"

namespace nembrosa::server {
namespace {

using ojson = nlohmann::ordered_json;

using namespace std::chrono_literals;

// A transcription counts against the workers until its stream ends, because its content provider
// loops on that thread.
ConnectionLimits connection_limits() {
  ConnectionLimits l;
  // Idle keep-alive connections stay open well past the desktop program's 15 s
  // pool time-out, so the server is never the side that drops a pooled one.
  l.keep_alive = 120s;
  // Slow disks and big uploads: a stalled peer is given a minute.
  l.io_timeout = 60s;
  // Real clients send a head in one piece; this only stops those that trickle.
  l.head_deadline = 10s;
  // Each request being answered holds a worker; jobs themselves run on their own threads.
  l.workers = 64;
  return l;
}

// Text fields are short; a big one is a mistake or an attack.
constexpr size_t kMaxFieldBytes = 64 * 1024;
// JSON bodies name a file and two options.
constexpr std::uint64_t kMaxJsonBody = 64 * 1024;
// An upload must leave this much room in the temporary folder.
constexpr std::uint64_t kDiskReserve = 64ull << 20;
// How often an upload checks the room left as it arrives.
constexpr std::uint64_t kDiskCheckEvery = 16ull << 20;
// How often a streaming response checks that its client is still there.
constexpr auto kDisconnectPoll = std::chrono::milliseconds(200);

// The -1 indent keeps the JSON on one line, which the event stream relies on because it ends each
// event with a newline. With the replace handler, bytes that are not valid UTF-8 become U+FFFD;
// the library's default would throw.
std::string dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A code that is not listed, such as "internal_error", is answered with 500.
int status_for(std::string_view code) {
  if (code == "invalid_request" || code == "invalid_audio" || code == "no_model") return 400;
  if (code == "busy") return 503;
  return 500;
}

// A status of 0 derives the status from the code: "busy" gives 503. Callers pass one when the code
// alone is too coarse, as with 413 and 507.
void send_error(httplib::Response& res, std::string_view code, std::string_view message, int status = 0) {
  res.status = status != 0 ? status : status_for(code);
  res.set_content(error_body(code, message), "application/json");
}

// Counts the blocks open to unprivileged users, not those kept for root. The cast comes before the
// multiplication so that the product is computed in 64 bits. When the folder cannot be examined
// the result is empty, which the callers treat as "unknown", not as "full".
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string no_room_message(std::uint64_t free) {
  return fmt::format("the upload does not fit in the temporary folder: {} MB are free and {} MB must stay free",
                     free >> 20, kDiskReserve >> 20);
}

// Body limits by endpoint, checked on the head before any body is read.
std::optional<Refusal> admit_request(const RequestHead& head) {
  // A chunked body announces no length, so it passes here and is measured while it is read.
  if (!head.content_length) return std::nullopt;
  const std::uint64_t len = *head.content_length;
  if (head.method == "POST" && head.path == "/v1/audio/transcriptions") {
    const auto free = free_bytes(temp_dir());
    // The first test guards the second: with less than the reserve free, the unsigned subtraction
    // would wrap to a huge number and admit anything. With 100 MB free and 64 MB reserved, a body
    // of up to 36 MB is admitted. The length covers the whole multipart body, slightly more than
    // the file itself.
    if (free && (*free < kDiskReserve || len > *free - kDiskReserve))
      return Refusal{507, "internal_error",
                     fmt::format("the upload of {} bytes does not fit in the temporary folder: {} MB are free and "
                                 "{} MB must stay free",
                                 len, *free >> 20, kDiskReserve >> 20)};
    return std::nullopt;
  }
  if (len > kMaxJsonBody)
    return Refusal{413, "invalid_request",
                   fmt::format("the request body of {} bytes is larger than the {} bytes this endpoint accepts", len,
                               kMaxJsonBody)};
  return std::nullopt;
}

// A JSON request body; one sent in chunks is cut off at the same limit.
std::optional<std::string> read_json_body(const httplib::ContentReader& reader, httplib::Response& res) {
  std::string body;
  bool too_big = false;
  // The size is tested before appending, so the string does not grow past the limit. Returning
  // false stops the reader, which then reports failure as well.
  const bool ok = reader([&](const char* data, size_t len) {
    if (body.size() + len > kMaxJsonBody) {
      too_big = true;
      return false;
    }
    body.append(data, len);
    return true;
  });
  // Tested before ok, since a body that was cut off also leaves ok false and would otherwise get
  // the general 400 in place of 413.
  if (too_big) {
    send_error(res, "invalid_request",
               fmt::format("the request body is larger than the {} bytes this endpoint accepts", kMaxJsonBody), 413);
    return std::nullopt;
  }
  if (!ok) {
    send_error(res, "invalid_request", "the request body could not be read");
    return std::nullopt;
  }
  return body;
}

// The client's name for its file, fit for a message.
std::string display_name(std::string_view filename) {
  // The cut counts bytes and can split a character, so the UTF-8 clean-up has to come after it.
  std::string out = sanitize_utf8(filename.substr(0, 255));
  // Without the cast, bytes of multi-byte characters would be negative where char is signed, and
  // would be erased as control characters.
  std::erase_if(out, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text
// does not loop for ever. An empty search text would match at each position, hence the early
// return.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// ffmpeg names the upload by its temporary path and its demuxers by address
// ("[wav @ 0x55...]"); the client knows neither, so the message names the
// client's own file and keeps only ffmpeg's reasons, on one line.
std::string decode_message(std::string text, const std::string& upload_path, const std::string& client_name) {
  const std::string name = client_name.empty() ? "the uploaded file" : fmt::format("\"{}\"", client_name);
  // The longest form goes first. Replacing the bare path earlier would leave a stray "file:"
  // behind. For an upload at /tmp/u1 sent as talk.mp3, "file:/tmp/u1: Invalid data" shrinks to
  // "Invalid data" and is returned as "\"talk.mp3\": Invalid data".
  replace_all(text, "file:" + upload_path + ": ", "");
  replace_all(text, "file:" + upload_path, name);
  replace_all(text, upload_path, name);
  static const std::regex context(R"(\[[^\]\n]* @ 0x[0-9a-fA-F]+\] ?)");
  static const std::regex address(R"( ?@ ?0x[0-9a-fA-F]+)");
  // The bracketed prefix is removed whole first; the second pattern then takes the addresses left
  // elsewhere in the text. In the other order the brackets would lose their address and no longer
  // match the first pattern.
  text = std::regex_replace(std::regex_replace(text, context, ""), address, "");
  replace_all(text, "\r", "");
  replace_all(text, "\n", "; ");
  return fmt::format("{}: {}", name, text);
}

// Cancelled and None also fall to the default. Job::run handles a cancelled job before it asks for
// a code.
std::string code_for(JobError kind) {
  switch (kind) {
    case JobError::InvalidRequest: return "invalid_request";
    case JobError::InvalidAudio: return "invalid_audio";
    case JobError::NoModel: return "no_model";
    case JobError::Busy: return "busy";
    default: return "internal_error";
  }
}

// The whole text must be the number: "12x" stops early, " 12" and "+12" do not start with a digit
// or minus, and a value too big for int sets ec. Empty text fails too.
Result<int> parse_int_field(const std::string& name, const std::string& v) {
  int out = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size())
    return Error(fmt::format("field \"{}\" must be an integer, not \"{}\"", name, sanitize_utf8(v)));
  return out;
}

Result<float> parse_float_field(const std::string& name, const std::string& v) {
  float out = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty())
    return Error(fmt::format("field \"{}\" must be a number, not \"{}\"", name, sanitize_utf8(v)));
  return out;
}

Result<bool> parse_bool_field(const std::string& name, const std::string& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return Error(fmt::format("field \"{}\" must be \"true\" or \"false\", not \"{}\"", name, sanitize_utf8(v)));
}

// Turns the collected form fields into engine options and stops at the first bad one. A field that
// was not sent keeps its TranscribeOptions default. Only rules that need no model are checked
// here; check_options compares the result with the model later.
Result<TranscribeOptions> options_from_fields(const std::map<std::string, std::string>& fields) {
  TranscribeOptions o;
  for (const auto& [name, value] : fields) {
    if (name == "stream") {
      // Leaving the field out is accepted and gives a streamed answer too; only an explicit false
      // is refused.
      if (!NEMBROSA_TRY(parse_bool_field(name, value)))
        return Error("only streamed answers are offered: send stream=true");
    } else if (name == "language") {
      o.language = value;
    } else if (name == "translate") {
      o.translate = NEMBROSA_TRY(parse_bool_field(name, value));
    } else if (name == "prompt") {
      o.prompt = value;
    } else if (name == "n_threads") {
      // 0 means "the default" inside the engine; over HTTP leaving the field out says that.
      o.n_threads = NEMBROSA_TRY(parse_int_field(name, value));
      if (o.n_threads < 1 || o.n_threads > 256) return Error("n_threads must be between 1 and 256");
    } else if (name == "max_text_ctx") {
      o.max_text_ctx = NEMBROSA_TRY(parse_int_field(name, value));
    } else if (name == "best_of") {
      o.best_of = NEMBROSA_TRY(parse_int_field(name, value));
    } else if (name == "beam_size") {
      o.beam_size = NEMBROSA_TRY(parse_int_field(name, value));
    } else if (name == "max_segment_len") {
      o.max_segment_len = NEMBROSA_TRY(parse_int_field(name, value));
    } else if (name == "temperature") {
      o.temperature = NEMBROSA_TRY(parse_float_field(name, value));
    } else if (name == "temperature_inc") {
      o.temperature_inc = NEMBROSA_TRY(parse_float_field(name, value));
    } else if (name == "word_timestamps") {
      o.word_timestamps = NEMBROSA_TRY(parse_bool_field(name, value));
    } else if (name == "stable_timestamps") {
      o.stable_timestamps = NEMBROSA_TRY(parse_bool_field(name, value));
    } else if (name == "sampling_strategy") {
      if (value == "beam_search") o.beam_search = true;
      else if (value != "greedy")
        return Error(fmt::format("sampling_strategy must be \"greedy\" or \"beam_search\", not \"{}\"", sanitize_utf8(value)));
    } else if (name == "diarize_model") {
      // An empty value counts as not asking for speakers, so forms that send the field blank still
      // work.
      if (!value.empty())
        return Error("speaker recognition is not available: this build has no engine that can run a "
                     "diarize_model, so the request is refused rather than answered without speakers");
    } else if (name == "vad_model") {
      o.vad_model = value;
    } else {
      return Error(fmt::format("unknown field \"{}\"", sanitize_utf8(name)));
    }
  }
  // Zero stays allowed because it is the default of both options.
  if (o.max_text_ctx < 0 || o.max_segment_len < 0) return Error("max_text_ctx and max_segment_len must not be negative");
  return o;
}

ojson segment_json(const Segment& s) {
  ojson j = {{"type", "segment"}, {"start", s.start}, {"end", s.end}, {"text", s.text}};
  // The "words" key is left out when there are none, so clients must not expect an empty array.
  if (!s.words.empty()) {
    ojson words = ojson::array();
    for (const auto& w : s.words) words.push_back({{"start", w.start}, {"end", w.end}, {"text", w.text}});
    j["words"] = std::move(words);
  }
  return j;
}

// Describes a model from its header alone. A gguf file is recognised and its architecture named,
// but it is reported with engine "none" and no abilities; other formats are described as
// whisper.cpp models.
ojson metadata_json(const ModelFileInfo& info) {
  if (info.format == "gguf") {
    return {{"format", "gguf"},
            {"capabilities",
             {{"engine", "none"}, {"requires_vad", false}, {"languages", ojson::array()},
              {"language_detection", false}, {"streaming", false}, {"translation", false},
              {"timestamps", false}, {"text_prompts", false}}},
            {"architecture", sanitize_utf8(info.architecture)}};
  }
  // Language detection and translation are both offered only by multilingual models.
  const bool multi = info.multilingual();
  return {{"format", "ggml"},
          {"capabilities",
           {{"engine", "whisper.cpp"}, {"requires_vad", false}, {"languages", model_languages(info.hparams)},
            {"language_detection", multi}, {"streaming", false}, {"translation", multi},
            {"timestamps", true}, {"text_prompts", true}}}};
}

// One transcription: the worker thread produces event lines, the HTTP
// worker writes them out and watches for the client going away.
struct Job {
  // The request handler fills in everything down to the lease before the worker starts; after that
  // only the worker uses those members, so they need no lock. The mutex guards lines and finished.
  // cancel is atomic because the HTTP thread sets it while the worker reads it without the mutex.
  Engine* engine = nullptr;
  TranscribeOptions options;
  std::optional<TempFile> upload;
  std::string client_name;  // the multipart filename of the upload
  std::optional<Engine::Lease> lease;

  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool finished = false;
  std::thread worker;

  // The flag must be set before the join, or the join would wait for the rest of the
  // transcription. The join itself is needed because the worker uses this object through a raw
  // pointer, and destroying a std::thread that is still joinable ends the process.
  ~Job() {
    cancel = true;
    if (worker.joinable()) worker.join();
  }

  // Called on the worker thread. Each queued string is a complete line, so the writer can send it
  // without knowing about events.
  void push(const ojson& event) {
    std::lock_guard lock(mutex);
    lines.push_back(dump(event) + "\n");
    cv.notify_one();
  }

  void run() {
    // Each way out of run() must go through this. Without finished, the content provider would
    // keep polling for as long as its client stays connected.
    auto finish = [&] {
      // Free the upload and the model lease before the last line goes out, so
      // a client that sees the end also sees the file gone.
      upload.reset();
      lease.reset();
      std::lock_guard lock(mutex);
      finished = true;
      cv.notify_one();
    };
    auto fail = [&](std::string_view code, const Error& e) {
      NLOG_WARN("transcription failed [{}]: {}", code, e.chain_text());
      push({{"type", "error"}, {"code", code}, {"message", sanitize_utf8(e.chain_text())}});
    };
    push({{"type", "stage"}, {"stage", "preparing"}});
    DecodeFailure why;
    auto pcm = decode_audio(upload->path(), cancel, why);
    // Checked before the result, so that a decode stopped by the cancel flag is not reported as
    // bad audio.
    if (cancel) return finish();
    if (!pcm.ok()) {
      // A file ffmpeg cannot make sense of is the client's fault; other failures to decode are the
      // server's.
      const std::string code = why.undecodable ? "invalid_audio" : "internal_error";
      // The log keeps the untouched text with the temporary path, while the client gets the
      // rewritten one.
      NLOG_WARN("transcription failed [{}]: {}", code, pcm.error().chain_text());
      push({{"type", "error"}, {"code", code},
            {"message", sanitize_utf8(decode_message(pcm.error().chain_text(), upload->path().string(), client_name))}});
      return finish();
    }
    push({{"type", "stage"}, {"stage", "transcribing"}});
    JobEvents events;
    // These callbacks capture locals by reference, which holds because transcribe() calls them on
    // this thread while run() is still active.
    events.progress = [&](int p) { push({{"type", "progress"}, {"progress", p}}); };
    events.segment = [&](Segment s) { push(segment_json(s)); };
    events.cancelled = [&] { return cancel.load(); };
    JobError kind = JobError::None;
    auto text = transcribe(lease->model(), *pcm, options, events, kind);
    // Comes before the check of text, so a cancelled job is logged as information and not queued
    // as an error for a client that has left.
    if (kind == JobError::Cancelled) {
      NLOG_INFO("transcription cancelled: the client went away");
      return finish();
    }
    if (!text.ok()) {
      fail(code_for(kind), text.error());
      return finish();
    }
    push({{"type", "result"}, {"text", *text}});
    finish();
  }
};

}  // namespace

// Holds the server's state. The handlers capture its address, so it must stay in place while the
// server runs, and the engine, held by reference, must outlive it.
struct ApiServer::Impl {
  Engine& engine;
  std::string cpu_build;
  GuardedServer svr{connection_limits(), admit_request};
  int port = 0;
  std::string docs_csp;

  Impl(Engine& e, std::string build) : engine(e), cpu_build(std::move(build)) {}

  // The port is part of the comparison, and a missing Host header yields an empty string, which
  // matches neither form.
  bool host_allowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  bool origin_allowed(const httplib::Request& req) const {
    // Programs other than browsers usually send no Origin, and browsers leave it out of many
    // same-origin requests, so its absence is accepted. A page without a real origin sends "null",
    // which is refused.
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  void routes() {
    // The API has no login and takes file paths: only pages of our own
    // origin, reached by a loopback name, may use it (no DNS rebinding, no
    // cross-site requests). No CORS headers are ever sent.
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!host_allowed(req)) {
        send_error(res, "invalid_request", "the Host header must be 127.0.0.1:PORT or localhost:PORT", 403);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!origin_allowed(req)) {
        send_error(res, "invalid_request", "requests from other origins are refused", 403);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // Answers that already carry a body keep it. This gives the JSON form only to errors raised
      // by the library itself, such as an unknown path, and passes the status on so that it does
      // not change.
      if (res.body.empty()) send_error(res, "invalid_request", res.status == 404 ? "no such endpoint" : "bad request", res.status);
    });
    // The rest of an unread body cannot be told from the next request: the
    // connection ends with this answer, and the client is told so.
    svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (GuardedServer::body_left_unread()) res.set_header("Connection", "close");
    });
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unexpected failure";
      // An exception pointer can only be read by throwing it again. Something not derived from
      // std::exception keeps the general text.
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      NLOG_ERROR("request failed: {}", what);
      send_error(res, "internal_error", what);
    });

    svr.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      // Asked once, so that "model_loaded" and "model" agree even if the idle time-out frees the
      // model in between.
      const auto model = engine.model_path();
      ojson j = {{"status", "ok"}, {"version", NEMBROSA_SERVER_VERSION}, {"cpu_build", cpu_build},
                 {"model_loaded", model.has_value()}, {"model", model ? ojson(*model) : ojson(nullptr)}};
      res.set_content(dump(j), "application/json");
    });
    svr.Get("/openapi.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(openapi_json(), "application/json");
    });
    svr.Get("/docs", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", docs_csp);
      res.set_content(docs_html(), "text/html; charset=utf-8");
    });
    svr.Get("/skill", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(skill_markdown(fmt::format("http://127.0.0.1:{}", port)), "text/markdown; charset=utf-8");
    });

    svr.Post("/v1/models/load", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      const auto text = read_json_body(reader, res);
      if (!text) return;
      auto body = parse_load_request(*text);
      if (!body.ok()) return send_error(res, "invalid_request", body.error().chain_text());
      // Set by the engine when the file itself is at fault; it decides between 400 and 500 below.
      bool invalid = false;
      auto st = engine.load(body->path, invalid);
      if (!st.ok()) {
        NLOG_WARN("model load failed: {}", st.error().chain_text());
        return send_error(res, invalid ? "invalid_request" : "internal_error", st.error().chain_text());
      }
      res.set_content(dump({{"status", "loaded"}, {"path", body->path}}), "application/json");
    });

    svr.Post("/v1/models/metadata", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      const auto text = read_json_body(reader, res);
      if (!text) return;
      auto body = parse_metadata_request(*text);
      if (!body.ok()) return send_error(res, "invalid_request", body.error().chain_text());
      // Reads the file directly and leaves the engine alone, so asking about a model neither loads
      // it nor replaces the current one.
      auto info = read_model_header(body->path);
      if (!info.ok()) return send_error(res, "invalid_request", info.error().chain_text());
      res.set_content(dump(metadata_json(*info)), "application/json");
    });

    svr.Post("/v1/audio/transcriptions",
             [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
               transcription(req, res, reader);
             });
  }

  void transcription(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data())
      return send_error(res, "invalid_request", "expected a multipart/form-data body with a \"file\" part");
    // Shared because the content provider runs after this function has returned and must keep the
    // job alive. On an early return this is the only reference, so the job goes away together with
    // its upload and lease.
    auto job = std::make_shared<Job>();
    job->engine = &engine;
    std::map<std::string, std::string> fields;
    std::string current;
    bool in_file = false, have_file = false;
    std::optional<Error> failure;
    std::string failure_code = "invalid_request";
    int failure_status = 0;
    std::uint64_t written = 0, next_room_check = kDiskCheckEvery;
    const auto& known = transcription_form_fields();
    // The reader calls the first function at the head of each part and the second with that part's
    // data, in pieces. in_file and current carry over which part the data belongs to. Returning
    // false from either ends the reading, with the reason left in failure.
    const bool read_ok = reader(
        [&](const httplib::MultipartFormData& part) {
          in_file = part.name == "file";
          current = part.name;
          if (in_file) {
            if (have_file) {
              failure = Error("more than one \"file\" part");
              return false;
            }
            have_file = true;
            auto f = TempFile::create(".upload");
            if (!f.ok()) {
              failure = std::move(f).error();
              failure_code = "internal_error";
              return false;
            }
            job->upload.emplace(std::move(*f));
            job->client_name = display_name(part.filename);
          } else if (std::find(known.begin(), known.end(), part.name) == known.end()) {
            failure = Error(fmt::format("unknown field \"{}\"{}", sanitize_utf8(part.name),
                                        part.filename.empty() ? "" : "; the media file goes in the \"file\" part"));
            // emplace does nothing for a name already present, which exposes duplicates. It also
            // records a field whose value is empty, for which no data may arrive.
            return false;
          } else if (!fields.emplace(part.name, std::string()).second) {
            failure = Error(fmt::format("field \"{}\" given twice", sanitize_utf8(part.name)));
            return false;
          }
          return true;
        },
        [&](const char* data, size_t len) {
          if (in_file) {
            const int err = write_all(job->upload->fd(), data, len);
            written += len;
            std::optional<std::uint64_t> free;
            // Asking the file system for each small piece would be wasteful. The first check comes
            // once 16 MB are written; if that piece ends at 16 MB + 10 KB, the next is due at 32
            // MB + 10 KB. This also covers chunked uploads and other writers filling the same
            // disk.
            if (written >= next_room_check) {
              next_room_check = written + kDiskCheckEvery;
              free = free_bytes(temp_dir());
            }
            // A full disk, an exhausted quota and a breached reserve get the same answer, 507.
            if (err == ENOSPC || err == EDQUOT || (free && *free < kDiskReserve)) {
              // A failed write can come between two checks, so the figure for the message may
              // still have to be fetched.
              if (!free) free = free_bytes(temp_dir());
              failure = Error(no_room_message(free.value_or(0)));
              failure_code = "internal_error";
              failure_status = 507;
              return false;
            }
            if (err != 0) {
              failure = Error(fmt::format("the upload could not be stored: {}", std::strerror(err)));
              failure_code = "internal_error";
              return false;
            }
            return true;
          }
          auto& v = fields[current];
          // Tested on the sum of the pieces so far, so splitting a long value into many small ones
          // does not get past the limit.
          if (v.size() + len > kMaxFieldBytes) {
            failure = Error(fmt::format("field \"{}\" is too long", sanitize_utf8(current)));
            return false;
          }
          v.append(data, len);
          return true;
        });
    // Must come before read_ok: stopping the reader makes that false as well, and the precise
    // reason would be lost.
    if (failure) return send_error(res, failure_code, failure->chain_text(), failure_status);
    if (!read_ok) return send_error(res, "invalid_request", "the request body could not be read");
    if (!have_file) return send_error(res, "invalid_request", "the \"file\" part is missing");
    job->upload->close_fd();

    // Options are parsed before a model is asked for, so a mistyped field does not cause an
    // unloaded model to be loaded again.
    auto opts = options_from_fields(fields);
    if (!opts.ok()) return send_error(res, "invalid_request", opts.error().chain_text());
    job->options = std::move(*opts);

    JobFailure acquire_failure;
    auto lease = engine.acquire(acquire_failure);
    if (!lease) return send_error(res, code_for(acquire_failure.kind), acquire_failure.error.chain_text());
    // The lease is still a local here, so a refusal gives the model back on return.
    if (auto st = check_options(lease->model(), job->options); !st.ok())
      return send_error(res, "invalid_request", st.error().chain_text());
    // A Lease can be moved but not assigned, so it is constructed in place.
    job->lease.emplace(std::move(*lease));

    res.set_header("Cache-Control", "no-store");
    // Once the stream has begun its status is fixed, so later failures reach the client as "error"
    // lines and not as HTTP errors.
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [job](size_t, httplib::DataSink& sink) {
          // The job starts with the first call, so a response whose body is not asked for starts
          // no thread. The thread gets a raw pointer on purpose: with a shared one the last
          // reference could be dropped on the worker itself, and ~Job would then try to join its
          // own thread.
          if (!job->worker.joinable()) job->worker = start_thread([raw = job.get()] { raw->run(); });
          while (true) {
            std::deque<std::string> out;
            bool done = false;
            {
              std::unique_lock lock(job->mutex);
              // Wakes for a line, for the end, or after 200 ms with nothing, so that a long silent
              // stretch still reaches the is_writable check below.
              job->cv.wait_for(lock, kDisconnectPoll, [&] { return !job->lines.empty() || job->finished; });
              // Taking the whole queue keeps the lock short; writing happens outside it, so a slow
              // client does not hold up the worker. finished is read under the same lock, and
              // since it is set after the last push, done means that out holds the final lines.
              out.swap(job->lines);
              done = job->finished;
            }
            for (const auto& line : out) {
              if (!sink.write(line.data(), line.size())) {
                // Tells the worker to stop. When the response then lets go of the job, ~Job waits
                // for the worker, so the model lease is not held on by an abandoned job.
                job->cancel = true;
                return false;
              }
            }
            if (done) {
              sink.done();
              return true;
            }
            if (!sink.is_writable()) {
              job->cancel = true;
              return false;
            }
          }
        });
  }
};

ApiServer::ApiServer(Engine& engine, std::string cpu_build)
    : impl_(std::make_unique<Impl>(engine, std::move(cpu_build))) {
  // Set before serving starts, because the /docs handler sends this value with each page.
  impl_->docs_csp = docs_content_security_policy();
  impl_->routes();
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
ApiServer::~ApiServer() = default;

// Port 0 lets the system choose a free one, and the caller learns it from the result. The real
// port must be stored before run(), since the Host and Origin checks and the /skill text are built
// from it.
Result<int> ApiServer::bind(int port) {
  if (port == 0) {
    const int p = impl_->svr.bind_to_any_port("127.0.0.1");
    if (p <= 0) return Error("failed to bind a port on 127.0.0.1");
    impl_->port = p;
  } else {
    if (!impl_->svr.bind_to_port("127.0.0.1", port)) return Error(fmt::format("failed to bind 127.0.0.1:{}", port));
    impl_->port = port;
  }
  return impl_->port;
}

// Needs a successful bind() first.
Status ApiServer::run() {
  if (!impl_->svr.serve()) return Error("the HTTP server stopped with an error");
  return {};
}

void ApiServer::stop() { impl_->svr.stop(); }

}  // namespace nembrosa::server
