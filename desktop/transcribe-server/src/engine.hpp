// The recognition engine: one whisper.cpp model shared by every job (each job
// gets its own whisper state, so jobs run side by side), freed after an idle
// time-out and loaded again on the next request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "model_file.hpp"

struct whisper_context;

namespace nembrosa::server {

struct TranscribeOptions {
  std::string language;  // empty: the model's default ("en"), "auto": detect
  bool translate = false;
  std::string prompt;
  int n_threads = 0;  // 0: min(4, cores), as whisper.cpp's own tools do
  int max_text_ctx = 0;
  int best_of = 0;
  int beam_size = 0;
  int max_segment_len = 0;
  std::optional<float> temperature;
  std::optional<float> temperature_inc;  // 0 turns the fallback re-decoding off
  bool word_timestamps = false;
  bool beam_search = false;
  bool stable_timestamps = false;
  std::string vad_model;
};

struct Word {
  double start = 0, end = 0;
  std::string text;
};

struct Segment {
  double start = 0, end = 0;  // seconds, within the audio
  std::string text;           // valid UTF-8
  std::vector<Word> words;    // only with word timestamps
};

// What a job reports while it runs. Called on the job's own thread.
struct JobEvents {
  std::function<void(int)> progress;  // 0..100, never falling
  std::function<void(Segment)> segment;
  std::function<bool()> cancelled;
};

struct LoadedModel {
  LoadedModel() = default;
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  ~LoadedModel();

  whisper_context* ctx = nullptr;
  std::string path;
  ModelFileInfo info;

  // A second context with DTW alignment, made on first use by a request for
  // stable timestamps (DTW is fixed when a context is created and cannot run
  // with flash attention, which the main context uses).
  std::mutex dtw_mutex;
  whisper_context* dtw_ctx = nullptr;
  bool dtw_tried = false;
  int dtw_preset = 0;  // whisper_alignment_heads_preset; 0: none for this model type
};

// Failure classes the HTTP layer maps to error codes.
enum class JobError { None, InvalidRequest, InvalidAudio, NoModel, Busy, Internal, Cancelled };

struct JobFailure {
  JobError kind = JobError::Internal;
  Error error{"unknown failure"};
};

class Engine {
 public:
  // idle_unload: zero keeps the model for ever.
  explicit Engine(std::chrono::milliseconds idle_unload);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Validates and loads; on failure the previous model stays.
  // `invalid_input` tells a bad file (the caller's fault) from an engine failure.
  Status load(const std::string& path, bool& invalid_input);

  // A model for one job, loading the last one again if it was unloaded.
  // Holding the lease keeps the model (and the idle clock) from being freed.
  class Lease {
   public:
    Lease() = default;
    Lease(Engine* e, std::shared_ptr<LoadedModel> m) : engine_(e), model_(std::move(m)) {}
    Lease(Lease&& o) noexcept : engine_(o.engine_), model_(std::move(o.model_)) { o.engine_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    LoadedModel& model() const { return *model_; }

   private:
    Engine* engine_ = nullptr;
    std::shared_ptr<LoadedModel> model_;
  };
  std::optional<Lease> acquire(JobFailure& failure);

  bool has_model() const;
  std::optional<std::string> model_path() const;  // the loaded model, or none

 private:
  friend class Lease;
  void released();
  void unload_loop(std::stop_token st);
  Result<std::shared_ptr<LoadedModel>> load_model_file(const std::string& path, bool& invalid_input);

  std::chrono::milliseconds idle_unload_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::shared_ptr<LoadedModel> model_;
  std::string last_path_;
  int active_ = 0;
  std::chrono::steady_clock::time_point idle_since_;
  std::mutex load_mutex_;  // one load at a time; jobs keep running meanwhile
  std::jthread unloader_;
};

// The compute threads all jobs share. ggml's threads spin while they wait
// for each other, so jobs that together ask for more threads than there are
// cores do not merely share the machine, they stall each other for minutes.
// A job beyond the budget waits until enough threads are free, in order of
// arrival, so N jobs take about N times one job's time.
class ThreadBudget {
 public:
  explicit ThreadBudget(int total);
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // The CPUs this process may run on.
  static ThreadBudget& process();

  int total() const { return total_; }
  int in_use() const;

  class Grant {
   public:
    Grant(ThreadBudget* b, int n) : budget_(b), threads_(n) {}
    Grant(Grant&& o) noexcept : budget_(o.budget_), threads_(o.threads_) { o.budget_ = nullptr; }
    Grant& operator=(Grant&&) = delete;
    ~Grant();
    int threads() const { return threads_; }

   private:
    ThreadBudget* budget_;
    int threads_;
  };

  enum class Refusal { Cancelled, TimedOut };
  // Waits until `want` threads (at most the whole budget) are free and it is
  // this caller's turn; gives up when `cancelled` turns true (checked a few
  // times a second) or after `limit`.
  std::variant<Grant, Refusal> acquire(int want, const std::function<bool()>& cancelled,
                                       std::chrono::milliseconds limit);

 private:
  void release(int n);

  const int total_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int used_ = 0;
  std::list<int> queue_;  // tickets of the waiting jobs, first come first
  int next_ticket_ = 0;
};

// Runs one transcription of 16 kHz mono samples.
Result<std::string> transcribe(LoadedModel& model, std::span<const float> pcm,
                               const TranscribeOptions& opts, const JobEvents& events,
                               JobError& kind);

// Checks the options against the model before any work starts.
Status check_options(const LoadedModel& model, const TranscribeOptions& opts);

// "{N}m", "{N}s" or "0"; unset means 5 minutes.
Result<std::chrono::milliseconds> parse_unload_timeout(const char* text);

}  // namespace nembrosa::server
