/*
 * Runs whisper.cpp transcriptions side by side over one shared model. Engine loads and checks the
 * model and hands out leases that keep it from being unloaded; a background thread frees it after
 * the idle time and the next acquire() brings it back. transcribe() takes compute threads from the
 * process-wide ThreadBudget, creates a decoding state of its own, and turns whisper's callbacks
 * into job events through one CallbackData. Where both engine locks are needed, load_mutex_ is
 * taken before mutex_. transcribe() does not call check_options() itself.
 */
#include "engine.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <whisper.h>

#include "audio.hpp"
#include "common/signal_stack.hpp"
#include "crash_marker.hpp"
#include "logging.hpp"
#include "utf8.hpp"

namespace nembrosa::server {
namespace {

// Alignment heads exist for the published model types only; the type is told
// apart by the layer counts, the width and the vocabulary.
int dtw_preset_for(const GgmlHparams& h) {
  const bool en = h.n_vocab == 51864;
  const int a = h.n_audio_layer, t = h.n_text_layer, w = h.n_audio_state;
  if (a == 4 && t == 4 && w == 384) return en ? WHISPER_AHEADS_TINY_EN : WHISPER_AHEADS_TINY;
  if (a == 6 && t == 6 && w == 512) return en ? WHISPER_AHEADS_BASE_EN : WHISPER_AHEADS_BASE;
  if (a == 12 && t == 12 && w == 768) return en ? WHISPER_AHEADS_SMALL_EN : WHISPER_AHEADS_SMALL;
  if (a == 24 && t == 24 && w == 1024) return en ? WHISPER_AHEADS_MEDIUM_EN : WHISPER_AHEADS_MEDIUM;
  // Layers and width are the same for both large types, so the vocabulary decides: 32/32/1280 with
  // 51866 tokens is v3, with 51865 it is v2. Turbo keeps the 32 audio layers but has 4 text
  // layers.
  if (a == 32 && t == 32 && w == 1280) return h.n_vocab == 51866 ? WHISPER_AHEADS_LARGE_V3 : WHISPER_AHEADS_LARGE_V2;
  if (a == 32 && t == 4 && w == 1280 && h.n_vocab == 51866) return WHISPER_AHEADS_LARGE_V3_TURBO;
  return WHISPER_AHEADS_NONE;
}

whisper_context_params context_params() {
  whisper_context_params p = whisper_context_default_params();
  // This build has CPU backends only; a GPU request is accepted and runs on the CPU.
  p.use_gpu = false;
  return p;
}

// One stretch of speech kept by the voice-activity model: where it sits in
// the audio whisper sees and where it came from, in centiseconds.
struct SpeechChunk {
  std::int64_t processed_start, original_start, length;
};

// whisper.cpp applies a voice-activity model only in whisper_full(), which
// works on the context's single state; jobs here each have their own state,
// so the speech is cut out here, with the same 0.1 s of silence between
// stretches, and times are mapped back.
constexpr int kSamplesPerCenti = kSampleRate / 100;
// At 16 kHz this is 1600 samples, or 10 centiseconds at 160 samples each. Keep it a whole multiple
// of kSamplesPerCenti, or chunk starts would be rounded.
constexpr int kGapSamples = kSampleRate / 10;

// One job's state behind the callbacks' user pointer. It lives on the stack of transcribe(), which
// fills it by position, so a field moved here must be moved there too.
struct CallbackData {
  const JobEvents* events;
  whisper_context* ctx;
  double duration;  // seconds of the original audio
  bool words;
  const std::vector<SpeechChunk>* speech;  // null without a voice-activity model
  int last_progress = -1;
  Utf8Carry text_carry;
  std::string full_text;

  // Maps a time in whisper's input back to the original audio. Take chunks {0, 200, 300} and {310,
  // 900, 150}: 350 falls in the second and gives 900 + 40 = 940, so 9.4 s. 305 lies in the gap, is
  // held to the first chunk's length and gives 200 + 300 = 500, so 5 s.
  double seconds(std::int64_t centis) const {
    if (speech != nullptr && !speech->empty()) {
      auto it = std::upper_bound(speech->begin(), speech->end(), centis,
                                 [](std::int64_t t, const SpeechChunk& c) { return t < c.processed_start; });
      const SpeechChunk& c = it == speech->begin() ? *it : *std::prev(it);
      centis = c.original_start + std::clamp<std::int64_t>(centis - c.processed_start, 0, c.length);
    }
    return std::clamp(static_cast<double>(centis) / 100.0, 0.0, duration);
  }
};

// Appends the speech found in pcm to speech and returns where each stretch came from. No speech
// gives an empty list, not an error. Segments and context are whisper's allocations and are freed
// by hand, so a new early return must free them as well.
Result<std::vector<SpeechChunk>> cut_speech(const std::string& vad_model, std::span<const float> pcm,
                                            int n_threads, std::vector<float>& speech) {
  whisper_vad_context_params cp = whisper_vad_default_context_params();
  cp.n_threads = n_threads;
  cp.use_gpu = false;
  whisper_vad_context* vctx = whisper_vad_init_from_file_with_params(vad_model.c_str(), cp);
  if (vctx == nullptr) return Error(fmt::format("whisper.cpp could not load the voice-activity model {}", vad_model));
  whisper_vad_segments* segs =
      whisper_vad_segments_from_samples(vctx, whisper_vad_default_params(), pcm.data(), static_cast<int>(pcm.size()));
  if (segs == nullptr) {
    whisper_vad_free(vctx);
    return Error("voice-activity detection failed");
  }
  std::vector<SpeechChunk> chunks;
  const auto n = static_cast<std::int64_t>(pcm.size());
  for (int i = 0; i < whisper_vad_segments_n_segments(segs); ++i) {
    const auto t0 = static_cast<std::int64_t>(whisper_vad_segments_get_segment_t0(segs, i));
    const auto t1 = static_cast<std::int64_t>(whisper_vad_segments_get_segment_t1(segs, i));
    const std::int64_t s0 = std::clamp<std::int64_t>(t0 * kSamplesPerCenti, 0, n);
    const std::int64_t s1 = std::clamp<std::int64_t>(t1 * kSamplesPerCenti, 0, n);
    if (s1 <= s0) continue;
    // The gap goes in before the chunk's start is computed, so the start points at speech: after
    // 48000 samples, 1600 zeros make 49600, and 49600 / 160 = 310.
    if (!speech.empty()) speech.insert(speech.end(), kGapSamples, 0.0f);
    chunks.push_back({static_cast<std::int64_t>(speech.size()) / kSamplesPerCenti, t0, (s1 - s0) / kSamplesPerCenti});
    speech.insert(speech.end(), pcm.begin() + s0, pcm.begin() + s1);
  }
  whisper_vad_free_segments(segs);
  whisper_vad_free(vctx);
  return chunks;
}

// last_progress starts at -1, so a first 0 is reported. The reports 0, 40, 35, 40, 120 reach the
// client as 0, 40, 100.
void on_progress(whisper_context*, whisper_state*, int progress, void* user) {
  auto* d = static_cast<CallbackData*>(user);
  // whisper.cpp can report past 100 and repeat values: clamp, never fall back.
  const int p = std::clamp(progress, 0, 100);
  if (p > d->last_progress) {
    d->last_progress = p;
    if (d->events->progress) d->events->progress(p);
  }
}

// The newest n_new segments are the last ones: with 5 in all and 2 new, indices 3 and 4 are sent.
// text_carry belongs to the whole job, while word_carry starts afresh for each segment.
void on_new_segment(whisper_context* ctx, whisper_state* state, int n_new, void* user) {
  auto* d = static_cast<CallbackData*>(user);
  const int n = whisper_full_n_segments_from_state(state);
  const whisper_token eot = whisper_token_eot(ctx);
  for (int i = std::max(0, n - n_new); i < n; ++i) {
    Segment seg;
    seg.start = d->seconds(whisper_full_get_segment_t0_from_state(state, i));
    seg.end = std::max(seg.start, d->seconds(whisper_full_get_segment_t1_from_state(state, i)));
    seg.text = d->text_carry.feed(whisper_full_get_segment_text_from_state(state, i));
    if (d->words) {
      // Tokens are word pieces: a piece that starts with a blank opens a word.
      Utf8Carry word_carry;
      const int nt = whisper_full_n_tokens_from_state(state, i);
      for (int k = 0; k < nt; ++k) {
        const whisper_token_data td = whisper_full_get_token_data_from_state(state, i, k);
        // Ids from the end-of-text token upwards are whisper's control and timestamp tokens, which
        // are not spoken text.
        if (td.id >= eot) continue;
        const std::string piece = whisper_full_get_token_text_from_state(ctx, state, i, k);
        // t_dtw stays at -1 unless the context computed DTW alignment; then the token's ordinary
        // start is used.
        const std::int64_t t0 = td.t_dtw >= 0 ? td.t_dtw : td.t0;
        // The pieces " Hel", "lo", " there" give two words. The first piece opens a word even
        // without a blank, so back() below always has an element.
        if (seg.words.empty() || (!piece.empty() && piece[0] == ' ')) {
          seg.words.push_back(Word{d->seconds(t0), d->seconds(td.t1), {}});
        }
        Word& w = seg.words.back();
        w.text += word_carry.feed(piece);
        w.end = std::max(w.start, d->seconds(td.t1));
      }
      if (!seg.words.empty()) seg.words.back().text += word_carry.finish();
      std::erase_if(seg.words, [](const Word& w) { return w.text.empty(); });
    }
    d->full_text += seg.text;
    // Comes after full_text has taken the text, since the move empties seg.
    if (d->events->segment) d->events->segment(std::move(seg));
  }
}

bool on_abort(void* user) {
  auto* d = static_cast<CallbackData*>(user);
  return d->events->cancelled && d->events->cancelled();
}

// whisper reads this result the other way round from the abort callback: false stops the run, true
// lets the encoder start.
bool on_encoder_begin(whisper_context*, whisper_state*, void* user) { return !on_abort(user); }

// A job that waits longer than this for compute threads is refused as busy.
constexpr auto kMaxThreadWait = std::chrono::hours(1);

// Counts the CPUs this process is allowed to run on, which can be fewer than the machine has. The
// fallback covers a failed call, and hardware_concurrency() may itself return 0.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Freed job memory goes back to the system: glibc keeps it in its arenas
// otherwise, and a server running job after job would only ever grow.
struct TrimAtExit {
  ~TrimAtExit() { ::malloc_trim(0); }
};

}  // namespace

ThreadBudget::ThreadBudget(int total) : total_(std::max(1, total)) {}

ThreadBudget& ThreadBudget::process() {
  static ThreadBudget budget(usable_cpus());
  return budget;
}

int ThreadBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

// Serves jobs strictly in order of arrival. With 6 of 8 threads in use, a job wanting 4 waits, and
// a later one wanting 2 waits behind it although 2 are free; otherwise small jobs could hold up a
// large one for ever. want is cut to the total, as a larger request could never be met.
std::variant<ThreadBudget::Grant, ThreadBudget::Refusal> ThreadBudget::acquire(
    int want, const std::function<bool()>& cancelled, std::chrono::milliseconds limit) {
  const int n = std::clamp(want, 1, total_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  const int ticket = next_ticket_++;
  queue_.push_back(ticket);
  auto my_turn = [&] { return queue_.front() == ticket && total_ - used_ >= n; };
  if (!my_turn())
    NLOG_INFO("job waits for {} compute threads ({} of {} in use, {} jobs ahead)", n, used_, total_,
              queue_.size() - 1);
  while (!my_turn()) {
    const auto now = std::chrono::steady_clock::now();
    // Called with mutex_ held, so the callback must be quick and must not use this budget.
    const bool stop = cancelled && cancelled();
    if (stop || now >= deadline) {
      queue_.remove(ticket);
      cv_.notify_all();  // the next in line may fit now
      return stop ? Refusal::Cancelled : Refusal::TimedOut;
    }
    // Nothing signals the condition variable when a client cancels, so the wait ends at least
    // every 100 ms to ask again.
    cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  queue_.pop_front();
  used_ += n;
  cv_.notify_all();  // the next in line may fit beside this one
  return Grant(this, n);
}

void ThreadBudget::release(int n) {
  std::lock_guard lock(mutex_);
  used_ -= n;
  cv_.notify_all();
}

// transcribe() moves its grant out of the variant; the emptied one must have a null budget_, or
// the threads would be returned twice.
ThreadBudget::Grant::~Grant() {
  if (budget_ != nullptr) budget_->release(threads_);
}

LoadedModel::~LoadedModel() {
  if (dtw_ctx != nullptr) whisper_free(dtw_ctx);
  if (ctx != nullptr) whisper_free(ctx);
}

// Unset or empty means five minutes, and zero in any form turns unloading off. "90s" gives 90000
// ms; "m", "-5m" and "5 m" are refused, because the part before the unit has to be digits to its
// last character.
Result<std::chrono::milliseconds> parse_unload_timeout(const char* text) {
  if (text == nullptr || *text == '\0') return std::chrono::milliseconds(std::chrono::minutes(5));
  std::string_view s(text);
  if (s == "0") return std::chrono::milliseconds(0);
  const char unit = s.back();
  if (s.size() < 2 || (unit != 'm' && unit != 's'))
    return Error(fmt::format("ZELK_SERVER_UNLOAD_TIMEOUT must be \"{{N}}m\", \"{{N}}s\" or \"0\", not \"{}\"", s));
  std::uint64_t n = 0;
  const auto digits = s.substr(0, s.size() - 1);
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size() || n > 4294967295ULL)
    return Error(fmt::format("ZELK_SERVER_UNLOAD_TIMEOUT must be \"{{N}}m\", \"{{N}}s\" or \"0\", not \"{}\"", s));
  if (n == 0) return std::chrono::milliseconds(0);
  return unit == 'm' ? std::chrono::milliseconds(std::chrono::minutes(n))
                     : std::chrono::milliseconds(std::chrono::seconds(n));
}

Engine::Engine(std::chrono::milliseconds idle_unload) : idle_unload_(idle_unload) {
  idle_since_ = std::chrono::steady_clock::now();
  if (idle_unload_.count() > 0) {
    unloader_ = std::jthread([this](std::stop_token st) {
      const ThreadSignalStack signal_stack;
      unload_loop(st);
    });
  }
}

// Joins while model_, mutex_ and cv_ still exist, as the loop uses all three. The stop request
// wakes either of its waits.
Engine::~Engine() {
  if (unloader_.joinable()) {
    unloader_.request_stop();
    unloader_.join();
  }
}

// invalid_input tells the caller whose fault a failure is: it stays true while the file is being
// checked and turns false once only whisper.cpp itself can fail.
Result<std::shared_ptr<LoadedModel>> Engine::load_model_file(const std::string& path, bool& invalid_input) {
  invalid_input = true;
  auto info = validate_whisper_model(path);
  if (!info.ok()) return std::move(info).error();
  if (info->format == "gguf")
    return Error(fmt::format(
        "The model {} is a gguf file for the '{}' architecture; this build runs only whisper.cpp "
        "models in the ggml .bin format", path, sanitize_utf8(info->architecture)));
  invalid_input = false;
  auto model = std::make_shared<LoadedModel>();
  model->path = path;
  model->info = *info;
  model->dtw_preset = dtw_preset_for(info->hparams);
  // Set before whisper.cpp reads the file, so that a crash during loading names this model.
  set_crash_model_path(path.c_str());
  model->ctx = whisper_init_from_file_with_params_no_state(path.c_str(), context_params());
  if (model->ctx == nullptr)
    return Error(fmt::format("whisper.cpp could not load the model {} (details on standard error)", path));
  NLOG_INFO("model loaded: {}", path);
  return model;
}

// The slow read holds load_mutex_ only, so jobs can still lease the current model meanwhile. A
// failed load changes nothing; a successful one has both models in memory for a time, and running
// jobs keep the old one through their leases.
Status Engine::load(const std::string& path, bool& invalid_input) {
  std::lock_guard load_lock(load_mutex_);
  auto model = NEMBROSA_TRY(load_model_file(path, invalid_input));
  std::lock_guard lock(mutex_);
  model_ = std::move(model);
  last_path_ = path;
  idle_since_ = std::chrono::steady_clock::now();
  cv_.notify_all();
  return {};
}

std::optional<Engine::Lease> Engine::acquire(JobFailure& failure) {
  {
    std::lock_guard lock(mutex_);
    if (model_) {
      // Counted under the same lock that read model_, so the unloader cannot take the model in
      // between.
      ++active_;
      return Lease(this, model_);
    }
    if (last_path_.empty()) {
      failure = {JobError::NoModel, Error("no model loaded: load one with POST /v1/models/load first")};
      return std::nullopt;
    }
  }
  // Unloaded after the idle time-out: load the last model again.
  std::lock_guard load_lock(load_mutex_);
  std::string path;
  {
    std::lock_guard lock(mutex_);
    // Checked again because another job may have reloaded the model while this one waited for
    // load_mutex_; without it, each waiting job would load its own copy.
    if (model_) {
      ++active_;
      return Lease(this, model_);
    }
    path = last_path_;
  }
  NLOG_INFO("reloading {} after the idle unload", path);
  bool invalid = false;
  auto model = load_model_file(path, invalid);
  if (!model.ok()) {
    failure = {JobError::Internal, std::move(model).error().context("failed to reload the model after the idle unload")};
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  model_ = std::move(*model);
  ++active_;
  return Lease(this, model_);
}

Engine::Lease::~Lease() {
  if (engine_ != nullptr) engine_->released();
}

void Engine::released() {
  std::lock_guard lock(mutex_);
  --active_;
  idle_since_ = std::chrono::steady_clock::now();
  cv_.notify_all();
}

bool Engine::has_model() const {
  std::lock_guard lock(mutex_);
  return model_ != nullptr;
}

std::optional<std::string> Engine::model_path() const {
  std::lock_guard lock(mutex_);
  if (!model_) return std::nullopt;
  return model_->path;
}

void Engine::unload_loop(std::stop_token st) {
  std::unique_lock lock(mutex_);
  while (!st.stop_requested()) {
    if (model_ && active_ == 0) {
      const auto deadline = idle_since_ + idle_unload_;
      if (std::chrono::steady_clock::now() >= deadline) {
        NLOG_INFO("unloading {} after {} ms idle", model_->path, idle_unload_.count());
        // Leaves model_ null but last_path_ set, which is how acquire() knows to reload.
        auto old = std::move(model_);
        lock.unlock();
        old.reset();  // whisper_free outside the lock
        lock.lock();
        continue;
      }
      // The predicate is never true, so only the deadline or a stop ends this wait. With a 5
      // minute limit and a job that ended at minute 3 of the wait, the loop wakes at minute 5,
      // finds the new deadline at 8 and waits on.
      cv_.wait_until(lock, st, deadline, [] { return false; });
    } else {
      cv_.wait(lock, st, [&] { return model_ && active_ == 0; });
    }
  }
}

// Zero or an empty string means "not given" and passes, although the messages name 1 as the lowest
// value. NaN needs the isfinite() test, since both comparisons are false for it.
Status check_options(const LoadedModel& model, const TranscribeOptions& o) {
  const bool multi = model.info.multilingual();
  if (!o.language.empty() && o.language != "auto" && whisper_lang_id(o.language.c_str()) < 0)
    return Error(fmt::format("unknown language \"{}\"", sanitize_utf8(o.language)));
  if (!multi && !o.language.empty() && o.language != "en" && o.language != "auto")
    return Error(fmt::format("this model is English-only and cannot transcribe \"{}\"", o.language));
  if (!multi && o.translate) return Error("this model is English-only and cannot translate");
  if (o.n_threads < 0 || o.n_threads > 256) return Error("n_threads must be between 1 and 256");
  if (o.beam_size < 0 || o.beam_size > 16) return Error("beam_size must be between 1 and 16");
  if (o.best_of < 0 || o.best_of > 16) return Error("best_of must be between 1 and 16");
  if (o.temperature && (!std::isfinite(*o.temperature) || *o.temperature < 0 || *o.temperature > 1))
    return Error("temperature must be between 0 and 1");
  if (o.temperature_inc && (!std::isfinite(*o.temperature_inc) || *o.temperature_inc < 0 || *o.temperature_inc > 1))
    return Error("temperature_inc must be between 0 and 1");
  if (!o.vad_model.empty()) NEMBROSA_TRY(validate_vad_model(o.vad_model));
  return {};
}

Result<std::string> transcribe(LoadedModel& model, std::span<const float> pcm,
                               const TranscribeOptions& o, const JobEvents& events, JobError& kind) {
  const TrimAtExit trim;  // declared first: runs after everything below is freed
  kind = JobError::Internal;
  // Sizes are cast to int for whisper.cpp: 37 hours at 16 kHz are 2,131,200,000 samples, just
  // under the int limit of 2,147,483,647.
  if (pcm.size() > kMaxSamples) {
    kind = JobError::InvalidAudio;
    return Error("The audio is longer than the 37 hours that can be transcribed at once");
  }
  whisper_context* ctx = model.ctx;
  if (o.stable_timestamps && model.dtw_preset != WHISPER_AHEADS_NONE) {
    std::lock_guard lock(model.dtw_mutex);
    // Tried once per loaded model: later jobs reuse the second context or, if it failed, go on
    // with the ordinary one. Jobs arriving during that load wait on dtw_mutex.
    if (!model.dtw_tried) {
      model.dtw_tried = true;
      whisper_context_params p = context_params();
      // whisper.cpp cannot combine DTW with flash attention, which does not keep the attention
      // weights the alignment reads.
      p.flash_attn = false;
      p.dtw_token_timestamps = true;
      p.dtw_aheads_preset = static_cast<whisper_alignment_heads_preset>(model.dtw_preset);
      model.dtw_ctx = whisper_init_from_file_with_params_no_state(model.path.c_str(), p);
      if (model.dtw_ctx == nullptr) NLOG_WARN("DTW alignment is unavailable for {}; using token timestamps", model.path);
    }
    if (model.dtw_ctx != nullptr) ctx = model.dtw_ctx;
  }

  const int want = o.n_threads > 0 ? o.n_threads
                                   : std::min(4, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  ThreadBudget& budget = ThreadBudget::process();
  if (want > budget.total())
    NLOG_INFO("{} threads asked for, but this process may use {} CPUs; using {}", want, budget.total(), budget.total());
  auto granted = budget.acquire(want, [&] { return events.cancelled && events.cancelled(); }, kMaxThreadWait);
  if (const auto* refused = std::get_if<ThreadBudget::Refusal>(&granted)) {
    if (*refused == ThreadBudget::Refusal::Cancelled) {
      kind = JobError::Cancelled;
      return Error("cancelled");
    }
    kind = JobError::Busy;
    return Error(fmt::format("The server is busy: other transcriptions have used its {} compute threads for an "
                             "hour; try again later", budget.total()));
  }
  // Declared before the state guard, so on return the state is freed first and the threads are
  // given back after it.
  const ThreadBudget::Grant grant = std::move(std::get<ThreadBudget::Grant>(granted));

  whisper_state* state = whisper_init_state(ctx);
  if (state == nullptr) return Error("whisper.cpp could not create a decoding state (out of memory?)");
  struct StateGuard {
    whisper_state* s;
    ~StateGuard() { whisper_free_state(s); }
  } guard{state};

  whisper_full_params p = whisper_full_default_params(
      o.beam_search ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  p.n_threads = grant.threads();
  if (o.max_text_ctx > 0) p.n_max_text_ctx = o.max_text_ctx;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.print_special = false;
  p.translate = o.translate;
  // p.language only points into this string, so it has to live until whisper is done.
  const std::string language = o.language.empty() ? "en" : o.language;
  p.language = language.c_str();
  // True would make whisper.cpp stop after naming the language; "auto" detects it and goes on.
  p.detect_language = false;
  if (!o.prompt.empty()) p.initial_prompt = o.prompt.c_str();
  if (o.temperature) p.temperature = *o.temperature;
  if (o.temperature_inc) p.temperature_inc = *o.temperature_inc;
  if (o.best_of > 0) p.greedy.best_of = o.best_of;
  if (o.beam_size > 0) p.beam_search.beam_size = o.beam_size;
  if (o.max_segment_len > 0) {
    p.max_len = o.max_segment_len;
    p.split_on_word = true;
  }
  // max_len has an effect only with token timestamps, so a segment limit turns them on too.
  p.token_timestamps = o.word_timestamps || o.stable_timestamps || o.max_segment_len > 0;
  std::vector<float> speech;
  std::vector<SpeechChunk> chunks;
  if (!o.vad_model.empty()) {
    auto cut = cut_speech(o.vad_model, pcm, p.n_threads, speech);
    if (!cut.ok()) return std::move(cut).error();
    chunks = std::move(*cut);
  }
  const std::span<const float> input = o.vad_model.empty() ? pcm : std::span<const float>(speech);

  // The duration is that of the original audio, not of the cut speech, because seconds() limits
  // times after mapping them back.
  CallbackData data{&events, ctx, static_cast<double>(pcm.size()) / kSampleRate, o.word_timestamps,
                    o.vad_model.empty() ? nullptr : &chunks, -1, {}, {}};
  p.progress_callback = on_progress;
  p.progress_callback_user_data = &data;
  p.new_segment_callback = on_new_segment;
  p.new_segment_callback_user_data = &data;
  p.abort_callback = on_abort;
  p.abort_callback_user_data = &data;
  p.encoder_begin_callback = on_encoder_begin;
  p.encoder_begin_callback_user_data = &data;

  if (!o.vad_model.empty() && input.empty()) {
    // No speech at all: nothing to transcribe.
    on_progress(ctx, state, 100, &data);
    kind = JobError::None;
    return std::string();
  }
  const int rc = whisper_full_with_state(ctx, state, p, input.data(), static_cast<int>(input.size()));
  // Asked before rc, since an aborted run also returns an error code and would be reported as a
  // failure.
  if (events.cancelled && events.cancelled()) {
    kind = JobError::Cancelled;
    return Error("cancelled");
  }
  if (rc != 0) return Error(fmt::format("whisper.cpp failed to transcribe (code {})", rc));
  // What the carry still holds goes into the result text only; all segments have been sent by now.
  data.full_text += data.text_carry.finish();
  on_progress(ctx, state, 100, &data);
  kind = JobError::None;
  return data.full_text;
}

}  // namespace nembrosa::server
