#include "http_api.hpp"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "audio.hpp"
#include "docs.hpp"
#include "logging.hpp"
#include "model_file.hpp"
#include "requests.hpp"
#include "temp_files.hpp"
#include "utf8.hpp"

namespace nembrosa::server {
namespace {

using ojson = nlohmann::ordered_json;

// Idle keep-alive connections stay open well past the desktop program's 15 s
// pool time-out, so the server is never the side that drops a pooled one.
constexpr time_t kKeepAliveSeconds = 120;
// Slow disks and big uploads: a stalled peer is given a minute.
constexpr time_t kIoTimeoutSeconds = 60;
// Each keep-alive connection holds a worker; jobs themselves run on their own threads.
constexpr size_t kWorkerThreads = 64;
// Text fields are short; a big one is a mistake or an attack.
constexpr size_t kMaxFieldBytes = 64 * 1024;
// How often a streaming response checks that its client is still there.
constexpr auto kDisconnectPoll = std::chrono::milliseconds(200);

std::string dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int status_for(std::string_view code) {
  if (code == "invalid_request" || code == "invalid_audio" || code == "no_model") return 400;
  if (code == "busy") return 503;
  return 500;
}

void send_error(httplib::Response& res, std::string_view code, std::string_view message, int status = 0) {
  res.status = status != 0 ? status : status_for(code);
  ojson body = {{"error", {{"code", code}, {"message", sanitize_utf8(message)}}}};
  res.set_content(dump(body), "application/json");
}

std::string code_for(JobError kind) {
  switch (kind) {
    case JobError::InvalidRequest: return "invalid_request";
    case JobError::InvalidAudio: return "invalid_audio";
    case JobError::NoModel: return "no_model";
    case JobError::Busy: return "busy";
    default: return "internal_error";
  }
}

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

Result<TranscribeOptions> options_from_fields(const std::map<std::string, std::string>& fields) {
  TranscribeOptions o;
  for (const auto& [name, value] : fields) {
    if (name == "stream") {
      if (!NEMBROSA_TRY(parse_bool_field(name, value)))
        return Error("only streamed answers are offered: send stream=true");
    } else if (name == "language") {
      o.language = value;
    } else if (name == "translate") {
      o.translate = NEMBROSA_TRY(parse_bool_field(name, value));
    } else if (name == "prompt") {
      o.prompt = value;
    } else if (name == "n_threads") {
      o.n_threads = NEMBROSA_TRY(parse_int_field(name, value));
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
      if (!value.empty())
        return Error("speaker recognition is not available: this build has no engine that can run a "
                     "diarize_model, so the request is refused rather than answered without speakers");
    } else if (name == "vad_model") {
      o.vad_model = value;
    } else {
      return Error(fmt::format("unknown field \"{}\"", sanitize_utf8(name)));
    }
  }
  if (o.max_text_ctx < 0 || o.max_segment_len < 0) return Error("max_text_ctx and max_segment_len must not be negative");
  return o;
}

ojson segment_json(const Segment& s) {
  ojson j = {{"type", "segment"}, {"start", s.start}, {"end", s.end}, {"text", s.text}};
  if (!s.words.empty()) {
    ojson words = ojson::array();
    for (const auto& w : s.words) words.push_back({{"start", w.start}, {"end", w.end}, {"text", w.text}});
    j["words"] = std::move(words);
  }
  return j;
}

ojson metadata_json(const ModelFileInfo& info) {
  if (info.format == "gguf") {
    return {{"format", "gguf"},
            {"capabilities",
             {{"engine", "none"}, {"requires_vad", false}, {"languages", ojson::array()},
              {"language_detection", false}, {"streaming", false}, {"translation", false},
              {"timestamps", false}, {"text_prompts", false}}},
            {"architecture", sanitize_utf8(info.architecture)}};
  }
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
  Engine* engine = nullptr;
  TranscribeOptions options;
  std::optional<TempFile> upload;
  std::optional<Engine::Lease> lease;

  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool finished = false;
  std::thread worker;

  ~Job() {
    cancel = true;
    if (worker.joinable()) worker.join();
  }

  void push(const ojson& event) {
    std::lock_guard lock(mutex);
    lines.push_back(dump(event) + "\n");
    cv.notify_one();
  }

  void run() {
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
    if (cancel) return finish();
    if (!pcm.ok()) {
      fail(why.undecodable ? "invalid_audio" : "internal_error", pcm.error());
      return finish();
    }
    push({{"type", "stage"}, {"stage", "transcribing"}});
    JobEvents events;
    events.progress = [&](int p) { push({{"type", "progress"}, {"progress", p}}); };
    events.segment = [&](Segment s) { push(segment_json(s)); };
    events.cancelled = [&] { return cancel.load(); };
    JobError kind = JobError::None;
    auto text = transcribe(lease->model(), *pcm, options, events, kind);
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

struct ApiServer::Impl {
  Engine& engine;
  std::string cpu_build;
  httplib::Server svr;
  int port = 0;
  std::string docs_csp;

  Impl(Engine& e, std::string build) : engine(e), cpu_build(std::move(build)) {}

  bool host_allowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  void routes() {
    svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    svr.set_keep_alive_timeout(kKeepAliveSeconds);
    svr.set_keep_alive_max_count(100000);
    svr.set_read_timeout(kIoTimeoutSeconds);
    svr.set_write_timeout(kIoTimeoutSeconds);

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
      if (res.body.empty()) send_error(res, "invalid_request", res.status == 404 ? "no such endpoint" : "bad request", res.status);
    });
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unexpected failure";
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

    svr.Post("/v1/models/load", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = parse_load_request(req.body);
      if (!body.ok()) return send_error(res, "invalid_request", body.error().chain_text());
      bool invalid = false;
      auto st = engine.load(body->path, invalid);
      if (!st.ok()) {
        NLOG_WARN("model load failed: {}", st.error().chain_text());
        return send_error(res, invalid ? "invalid_request" : "internal_error", st.error().chain_text());
      }
      res.set_content(dump({{"status", "loaded"}, {"path", body->path}}), "application/json");
    });

    svr.Post("/v1/models/metadata", [](const httplib::Request& req, httplib::Response& res) {
      auto body = parse_metadata_request(req.body);
      if (!body.ok()) return send_error(res, "invalid_request", body.error().chain_text());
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
    auto job = std::make_shared<Job>();
    job->engine = &engine;
    std::map<std::string, std::string> fields;
    std::string current;
    bool in_file = false, have_file = false;
    std::optional<Error> failure;
    std::string failure_code = "invalid_request";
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
          } else if (!fields.emplace(part.name, std::string()).second) {
            failure = Error(fmt::format("field \"{}\" given twice", sanitize_utf8(part.name)));
            return false;
          }
          return true;
        },
        [&](const char* data, size_t len) {
          if (in_file) {
            auto st = job->upload->write(data, len);
            if (!st.ok()) {
              failure = std::move(st).error();
              failure_code = "internal_error";
              return false;
            }
            return true;
          }
          auto& v = fields[current];
          if (v.size() + len > kMaxFieldBytes) {
            failure = Error(fmt::format("field \"{}\" is too long", sanitize_utf8(current)));
            return false;
          }
          v.append(data, len);
          return true;
        });
    if (failure) return send_error(res, failure_code, failure->chain_text());
    if (!read_ok) return send_error(res, "invalid_request", "the request body could not be read");
    if (!have_file) return send_error(res, "invalid_request", "the \"file\" part is missing");
    job->upload->close_fd();

    auto opts = options_from_fields(fields);
    if (!opts.ok()) return send_error(res, "invalid_request", opts.error().chain_text());
    job->options = std::move(*opts);

    JobFailure acquire_failure;
    auto lease = engine.acquire(acquire_failure);
    if (!lease) return send_error(res, code_for(acquire_failure.kind), acquire_failure.error.chain_text());
    if (auto st = check_options(lease->model(), job->options); !st.ok())
      return send_error(res, "invalid_request", st.error().chain_text());
    job->lease.emplace(std::move(*lease));

    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [job](size_t, httplib::DataSink& sink) {
          if (!job->worker.joinable()) job->worker = std::thread([raw = job.get()] { raw->run(); });
          while (true) {
            std::deque<std::string> out;
            bool done = false;
            {
              std::unique_lock lock(job->mutex);
              job->cv.wait_for(lock, kDisconnectPoll, [&] { return !job->lines.empty() || job->finished; });
              out.swap(job->lines);
              done = job->finished;
            }
            for (const auto& line : out) {
              if (!sink.write(line.data(), line.size())) {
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
  impl_->docs_csp = docs_content_security_policy();
  impl_->routes();
}

ApiServer::~ApiServer() = default;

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

Status ApiServer::run() {
  if (!impl_->svr.listen_after_bind()) return Error("the HTTP server stopped with an error");
  return {};
}

void ApiServer::stop() { impl_->svr.stop(); }

}  // namespace nembrosa::server
