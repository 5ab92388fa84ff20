/*
 * Runs a transcription on the local server process and passes its results to the main window as
 * they come. daverizezi checks the file, listens for a cancel and calls run_attempt; a retryable
 * failure with the model on the GPU leads to one reload on the CPU and a second attempt. Within an
 * attempt a reader thread queues the server's events and the job takes them out. The mutex in
 * AbortSignal guards both that queue and the cancel flag, while the server process has the
 * separate mutex of ServerState.
 */
#include "daverizezi.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include "core/command_args.hpp"
#include "core/logging.hpp"
#include "desktop_integration/progress.hpp"
#include "analytics/analytics.hpp"
#include "common/signal_stack.hpp"
#include "server_cmd.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kDiedDuring = "nembrosa-transcribe-server process died during transcription";
using Clock = std::chrono::steady_clock;
using StreamEntry = std::optional<Result<server::ServerEvent>>;

// The job's cancel flag. The mutex and condition let a cancel wake the job
// at once instead of at the next stream item.
struct AbortSignal {
  // Written under the mutex but also read without it, between and after attempts, hence atomic.
  std::atomic<bool> set{false};
  std::mutex mutex;
  std::condition_variable cv;
  void raise() {
    {
      // Without the lock, a cancel could fall between the job's test of the flag and its going to
      // sleep, and the wake-up would be lost.
      std::lock_guard lock(mutex);
      set = true;
    }
    cv.notify_all();
  }
};

// Items of one attempt's stream, read by a thread of their own so that the
// job can wait for an item or a cancel, whichever comes first.
struct StreamQueue {
  // An entry with no value marks the end of the stream and one with an error its failure; either
  // is the last the reader queues.
  std::deque<StreamEntry> items;
  bool stop = false;  // the job is no longer listening; under AbortSignal::mutex
};

// The thread is detached and may outlive the attempt, so it shares ownership of the signal and the
// queue and owns the lines outright.
void start_reader(std::shared_ptr<AbortSignal> sig, std::shared_ptr<StreamQueue> q, server::EventLines lines) {
  start_thread([sig = std::move(sig), q = std::move(q), lines = std::move(lines)]() mutable {
    while (true) {
      // Read outside the lock: this can block for long, and a cancel needs the same mutex.
      StreamEntry item = server::read_server_events(lines);
      const bool last = !item || !item->ok();
      {
        std::lock_guard lock(sig->mutex);
        if (q->stop || sig->set) break;  // dropping `lines` ends the transfer
        q->items.push_back(std::move(item));
      }
      sig->cv.notify_all();
      if (last) break;
    }
  }).detach();
}

// What the attempts of one call have in common. The references belong to the caller and must
// outlive the job. The abort signal is shared by both attempts, so a cancel during the reload
// between them is not lost.
struct Job {
  shell::App app;
  const server::ServerHost& host;
  ServerState& state;
  const DaverizeziOptions& options;
  std::optional<std::string> id;
  std::shared_ptr<AbortSignal> abort = std::make_shared<AbortSignal>();
  bool retried = false;
};

// Progress never stops a transcription: a failure (no "main" window) is only logged.
void report_progress(const shell::App& app, std::optional<double> value) {
  if (auto s = set_progress(app, value); !s.ok()) log_error(std::move(s).error());
}
void clear_progress(const shell::App& app) { report_progress(app, std::nullopt); }

// Whole seconds, rounded down: 59.9 gives 59. The start is that of the attempt, so after a retry
// the failed attempt is not counted.
std::uint64_t elapsed_seconds(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Answers false while no exit status has been recorded. SIGKILL is also what the Linux
// out-of-memory killer sends, and failure_is_retryable refuses a retry after it.
bool killed_by_sigkill(ServerState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.process || !state.process->exit_status) return false;
  const int status = *state.process->exit_status;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Turns a failed request or stream into the job's failure, the most telling cause first. An API
// error means the server answered, so its own code and message are kept. Next comes a dead
// process, marked as died. What remains is an internal error, with the end of the server's stderr
// added when there is any.
DaverizeziFailure transcription_process_died_error(Job& job, const server::TranscribeFailure& failure) {
  if (const auto* api = std::get_if<server::ServerApiError>(&failure.error)) {
    return {api->code, api->message, false};
  }
  if (auto died = server::server_died_error(job.host, job.state, kDiedDuring)) {
    return {"internal_error", *died, true, killed_by_sigkill(job.state)};
  }
  DaverizeziFailure out{"internal_error", internal_command_error(std::get<Error>(failure.error)).message, false};
  // Taken only now, because killed_by_sigkill above locks the same mutex itself.
  std::lock_guard lock(job.state.mutex);
  if (job.state.process && job.state.process->stderr_tail) {
    const std::string tail = server::stderr_tail_text(*job.state.process->stderr_tail);
    if (!tail.empty()) out.message += "\n\nnembrosa-transcribe-server stderr: " + tail;
  }
  return out;
}

std::variant<TranscriptionReply, DaverizeziFailure> run_attempt(Job& job) {
  std::shared_ptr<server::HttpClient> client;
  std::string base_url;
  {
    // The client and the port are copied out so that the mutex is free during the long request.
    // The shared pointer keeps the client alive even if the process entry is replaced meanwhile.
    std::lock_guard lock(job.state.mutex);
    if (!job.state.process) return DaverizeziFailure{"no_model", "Please load model first", false};
    client = job.state.process->client;
    base_url = "http://127.0.0.1:" + std::to_string(job.state.process->port);
  }
  const auto start = Clock::now();
  auto sent = server::server_daverizezi(*client, base_url, job.options);
  if (auto* failure = std::get_if<server::TranscribeFailure>(&sent)) {
    return transcription_process_died_error(job, *failure);
  }
  auto sig = job.abort;
  auto queue = std::make_shared<StreamQueue>();
  auto& lines = std::get<server::EventLines>(sent);
  // Fetched before the lines move into the reader thread; afterwards this is the job's only way to
  // end the transfer.
  std::function<void()> end_transfer = lines.canceller();
  start_reader(sig, queue, std::move(lines));
  // Once the attempt is over the transfer ends at once, so the server stops
  // its work, and the reader leaves at its next item.
  struct StopReader {
    std::shared_ptr<AbortSignal> sig;
    std::shared_ptr<StreamQueue> q;
    std::function<void()> end_transfer;
    ~StopReader() {
      {
        // The flag is set before the transfer ends, so a reader woken by that end finds it and
        // leaves without queueing anything.
        std::lock_guard lock(sig->mutex);
        q->stop = true;
      }
      end_transfer();
    }
  } stop_reader{sig, queue, std::move(end_transfer)};

  std::vector<TranscriptSegment> segments;
  bool done = false;
  while (true) {
    StreamEntry item;
    {
      std::unique_lock lock(sig->mutex);
      sig->cv.wait(lock, [&] { return sig->set.load() || !queue->items.empty(); });
      // The cancel is tested first and wins over items still in the queue, which are dropped.
      // Segments already collected stay in the reply.
      if (sig->set) {
        log::debug(kTranscribeTarget, "transcription aborted by user");
        break;
      }
      item = std::move(queue->items.front());
      queue->items.pop_front();
    }
    // The regular end of the stream; whether it came too early is decided after the loop.
    if (!item) break;
    if (!item->ok()) {
      log::error(kTranscribeTarget, "stream error: {}", item->error().full_form());
      clear_progress(job.app);
      return transcription_process_died_error(job, server::TranscribeFailure{item->error()});
    }
    auto& event = item->value().value;
    if (auto* stage = std::get_if<server::ServerEvent::Stage>(&event)) {
      log_shell_error(job.app.emit_to("main", "daverizezi_stage", stage->stage));
    } else if (auto* progress = std::get_if<server::ServerEvent::Progress>(&event)) {
      report_progress(job.app, static_cast<double>(progress->progress));
    } else if (auto* seg = std::get_if<server::ServerEvent::Segment>(&event)) {
      TranscriptSegment segment =
          server::segment_from_server(seg->start, seg->end, std::move(seg->text), seg->speaker, std::move(seg->words));
      std::string text;
      write_transcript_segment(segment, text);
      // Our own writer's output, passed on as written so the member order holds.
      log_shell_error(job.app.emit_to_json_text("main", "new_segment", std::move(text)));
      // Moved only after it was written out for the event above.
      segments.push_back(std::move(segment));
    } else if (std::holds_alternative<server::ServerEvent::Result>(event)) {
      log::debug(kTranscribeTarget, "transcription complete");
      // Does not leave the loop, which reads on to the end of the stream. The flag tells a
      // complete stream from one that was cut short.
      done = true;
    } else if (auto* err = std::get_if<server::ServerEvent::Error>(&event)) {
      log::error(kTranscribeTarget, "nembrosa-transcribe-server transcription error: {}", err->message);
      clear_progress(job.app);
      // An error without a code becomes "internal_error", which failure_is_retryable accepts.
      return DaverizeziFailure{err->code.value_or("internal_error"), err->message, false};
    }
  }
  clear_progress(job.app);
  // A cancel is a success with the segments received so far, not an error.
  if (job.abort->set || done) return TranscriptionReply{elapsed_seconds(start), std::move(segments)};
  if (auto died = server::server_died_error(job.host, job.state, kDiedDuring)) {
    return DaverizeziFailure{"internal_error", *died, true, killed_by_sigkill(job.state)};
  }
  return DaverizeziFailure{"internal_error", "nembrosa-transcribe-server transcription stream ended before completion",
                           false};
}

// With no process or no loaded model the answer is false, which rules out a retry.
bool model_on_gpu(ServerState& state) {
  std::lock_guard lock(state.mutex);
  return state.process && state.process->loaded_model && state.process->loaded_model->gpu_enabled;
}

Status reload_on_cpu(Job& job) {
  std::lock_guard lock(job.state.mutex);
  if (!job.state.process) return Error("no server process to reload");
  if (!job.state.process->loaded_model) return Error("no model was loaded");
  // A copy, since the original sits in the state that the respawn is given to work on. The mutex
  // stays held until the respawn returns.
  const server::LoadedModel model = *job.state.process->loaded_model;
  return server::respawn_server_on_cpu(job.host, job.state, model.path, model.gpu_device,
                                       job.state.process->unload_timeout_minutes);
}

}  // namespace

// Running out of memory is ruled out first, even when the process died: "memory allocation of 1024
// bytes failed" gives false. Otherwise a dead server or "internal_error" gives true, and another
// code from a living server, such as "invalid_request", gives false.
bool failure_is_retryable(const DaverizeziFailure& failure) {
  const bool oom = failure.message.find("memory allocation of") != std::string::npos &&
                   failure.message.find("bytes failed") != std::string::npos;
  if (oom || failure.killed) return false;
  return failure.died || failure.code == "internal_error";
}

std::string write_transcription_reply(const TranscriptionReply& reply) {
  // Bytes that are not valid UTF-8 are replaced; the library's default would throw and lose the
  // whole transcript.
  return to_json(reply).dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

std::variant<TranscriptionReply, CommandError> daverizezi(const shell::App& app, const server::ServerHost& host,
                                                          ServerState& state, const DaverizeziOptions& options,
                                                          const std::optional<std::string>& transcription_id) {
  // stat follows links, so a link to a regular file passes, while a folder or a pipe is refused
  // below.
  struct stat st {};
  if (::stat(options.path.c_str(), &st) != 0) {
    return CommandError{"invalid_request", fmt::format("Audio file not found: {}", options.path)};
  }
  if (!S_ISREG(st.st_mode)) {
    return CommandError{"invalid_request", fmt::format("Path is not a file: {}", options.path)};
  }

  Job job{app, host, state, options, transcription_id};
  std::optional<shell::ListenerId> listener;
  // Without an id no listener is set up, and this call can't be cancelled by an event.
  if (transcription_id && !transcription_id->empty()) {
    listener = app.listen("abort_daverizezi", [app, id = *transcription_id, sig = job.abort](const nlohmann::json& p) {
      // The event reaches the listener of each running transcription, so only the one with the
      // matching id reacts.
      if (!p.is_string() || p.get_ref<const std::string&>() != id) return;
      clear_progress(app);
      sig->raise();
    });
  }
  struct Unlisten {
    const shell::App& app;
    std::optional<shell::ListenerId> id;
    // Runs on each way out of the function, so no listener stays behind for a finished
    // transcription.
    ~Unlisten() {
      if (id) app.unlisten(*id);
    }
  } unlisten{app, listener};

  while (true) {
    auto outcome = run_attempt(job);
    if (auto* reply = std::get_if<TranscriptionReply>(&outcome)) return std::move(*reply);
    auto failure = std::get<DaverizeziFailure>(std::move(outcome));
    // A failure is final after a cancel, off the GPU, on the second attempt or when its kind rules
    // out a retry.
    if (job.abort->set || !model_on_gpu(state) || job.retried || !failure_is_retryable(failure)) {
      return CommandError{failure.code, failure.message};
    }
    // Set before the reload, so the loop makes two attempts at most.
    job.retried = true;
    log::write(log::Level::Warn, kTranscribeTarget, std::source_location::current(),
               fmt::format("transcription failed with the GPU enabled; reloading the model on the CPU and "
                           "retrying once: {}",
                           failure.message),
               {{"code", failure.code}, {"died", failure.died}});
    track_event(app, "server_gpu_daverizezi_fallback", nlohmann::json{{"died", failure.died}});
    // The failed attempt may already have sent segments, and the next one collects from an empty
    // list; this event marks the point between them.
    log_shell_error(app.emit_to("main", "daverizezi_restart",
                                transcription_id ? nlohmann::json(*transcription_id) : nlohmann::json(nullptr)));
    report_progress(app, 0.0);
    if (auto reloaded = reload_on_cpu(job); !reloaded.ok()) {
      const std::string chain = reloaded.error().chain_text();
      log::error(kTranscribeTarget, "reloading the model on the CPU failed: {}", chain);
      clear_progress(app);
      // The first failure keeps its code and leads the message; the reload's error is only added
      // below it.
      return CommandError{failure.code, failure.message + "\n\nRetrying on the CPU failed: " + chain};
    }
    // A cancel raised during the reload ends the job here with an empty reply, before another
    // request is sent.
    if (job.abort->set) {
      clear_progress(app);
      return TranscriptionReply{};
    }
  }
}

namespace cmd {

void daverizezi_command(shell::Invoke invoke, DaverizeziArgs args) {
  const shell::App app = invoke.handle();
  // When no server state is registered the command is rejected before the transcription starts.
  auto state = app.try_state<ServerState>();
  if (!state) return invoke.resolver.reject_error(Error("the server state is not managed"));
  auto outcome = daverizezi(app, server_host(app), *state, args.options, args.transcription_id);
  if (auto* err = std::get_if<CommandError>(&outcome)) {
    return invoke.resolver.reject_ordered(to_json(*err));
  }
  // Passed on as finished text, so the replacement of invalid bytes done by the writer holds.
  invoke.resolver.resolve_json_text(write_transcription_reply(std::get<TranscriptionReply>(outcome)));
}

}  // namespace cmd

}  // namespace nembrosa
