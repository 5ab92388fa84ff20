/*
 * Records sound from an ALSA device and holds the parts that carry it onwards. A CaptureStream is
 * opened, then started; its own thread waits for frames and hands each block to the data callback.
 * The sample ring, level meter and mailbox can pass bytes, levels and errors between threads
 * through atomics, without a lock. The WAV writer stores samples and must be finalized for the
 * file to be synced to disk. Requests to pause or stop reach the capture thread through want_ and
 * an eventfd.
 */
#include "media/capture.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "common/signal_stack.hpp"

namespace nembrosa::media {

namespace {

// Periods of 20 ms keep the level meter's 100 ms slots full; a buffer of ten
// of them rides out a scheduling hiccup without an overrun.
constexpr unsigned kPeriodTimeUs = 20'000;
constexpr unsigned kBufferTimeUs = 200'000;
// A pause the capture thread does not acknowledge in this long is not coming.
constexpr auto kPauseWait = std::chrono::seconds(2);
// The capture thread looks at its requests at least this often.
constexpr int kPollTimeoutMs = 500;
// Bounds the wait for sound. That wait does not watch the eventfd, so while recording a request
// may go unseen for about this long.
constexpr int kWaitTimeoutMs = 100;

// Peaks are kept in atomics as the bit patterns of floats, which lets raise_to compare them as
// integers.
std::uint32_t bits_of(float v) { return std::bit_cast<std::uint32_t>(v); }
float float_of(std::uint32_t b) { return std::bit_cast<float>(b); }

// Raises the target to the larger value without a lock. Bit patterns of non-negative floats sort
// like the numbers themselves (0.5 is 0x3F000000, 1.0 is 0x3F800000); a negative value would sort
// above them all, so callers must rule it out. A failed exchange reloads current, and the loop
// ends once another thread has stored something at least as high.
void raise_to(std::atomic<std::uint32_t>& target, std::uint32_t bits) {
  std::uint32_t current = target.load(std::memory_order_relaxed);
  while (current < bits && !target.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
  }
}

// The largest absolute sample after scaling, from 0 to 1. With a scale of 1/32768, a sample of
// -16384 gives 0.5. An empty span gives 0, and float samples beyond full scale are cut to 1.
template <class S>
float scaled_peak(std::span<const S> samples, float scale) {
  float peak = 0.0f;
  for (S s : samples) {
    const float v = std::fabs(static_cast<float>(s) * scale);
    if (v > peak) peak = v;  // false for NaN
  }
  return std::min(peak, 1.0f);
}

struct AlsaFormat {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
// Little-endian only: that is what this machine's ALSA devices speak.
constexpr AlsaFormat kPreferred[] = {
    {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},
    {SND_PCM_FORMAT_S8, SampleFormat::I8},
};
// Tried after the preferred formats, so that a device's configuration can still be described. None
// of these is recorded: CaptureStream::open and WavWriter::create refuse them and name the format
// in the error.
constexpr AlsaFormat kOthers[] = {
    {SND_PCM_FORMAT_U8, SampleFormat::U8},         {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
    {SND_PCM_FORMAT_S24_LE, SampleFormat::I24},    {SND_PCM_FORMAT_S24_3LE, SampleFormat::I24},
    {SND_PCM_FORMAT_U24_LE, SampleFormat::U24},    {SND_PCM_FORMAT_U24_3LE, SampleFormat::U24},
    {SND_PCM_FORMAT_U32_LE, SampleFormat::U32},    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
    {SND_PCM_FORMAT_DSD_U8, SampleFormat::DsdU8},  {SND_PCM_FORMAT_DSD_U16_LE, SampleFormat::DsdU16},
    {SND_PCM_FORMAT_DSD_U32_LE, SampleFormat::DsdU32},
};

// Looks through the preferred formats alone; a format from kOthers gives UNKNOWN. open checks
// is_recorded_format before it comes here, so the two lists of formats have to agree.
snd_pcm_format_t alsa_format(SampleFormat f) {
  for (const auto& p : kPreferred)
    if (p.ours == f) return p.alsa;
  return SND_PCM_FORMAT_UNKNOWN;
}

Error alsa_error(std::string_view what, const std::string& pcm, int rc) {
  return Error(fmt::format("{} {}: {}", what, pcm, snd_strerror(rc)));
}

}  // namespace

std::string alsa_error_text(int alsa_error) { return snd_strerror(alsa_error); }

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::F32: return "f32";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I64: return "i64";
    case SampleFormat::F64: return "f64";
    case SampleFormat::DsdU8: return "dsdu8";
    case SampleFormat::DsdU16: return "dsdu16";
    case SampleFormat::DsdU32: return "dsdu32";
  }
  return "unknown";
}

bool is_recorded_format(SampleFormat f) {
  return f == SampleFormat::I8 || f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::F32;
}

// The default case stands for I32 and F32. The sizes hold for the recorded formats only, so check
// is_recorded_format first.
std::size_t bytes_per_sample(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return 1;
    case SampleFormat::I16: return 2;
    default: return 4;
  }
}

// The divisor is the size of the most negative value, so -128 gives exactly 1.0 and 127 gives
// about 0.992. The wider integer types follow the same rule.
float buffer_peak(std::span<const std::int8_t> s) { return scaled_peak(s, 1.0f / 128.0f); }
float buffer_peak(std::span<const std::int16_t> s) { return scaled_peak(s, 1.0f / 32768.0f); }
float buffer_peak(std::span<const std::int32_t> s) { return scaled_peak(s, 1.0f / 2147483648.0f); }
float buffer_peak(std::span<const float> s) { return scaled_peak(s, 1.0f); }

// ---- level meter ------------------------------------------------------------

std::optional<float> LevelMeter::publish(float peak, Clock::time_point now) {
  // Written as a negated comparison so that NaN also becomes 0; raise_to relies on getting no
  // negative value and no NaN.
  if (!(peak > 0.0f)) peak = 0.0f;
  const std::uint32_t bits = bits_of(peak);
  raise_to(window_peak_bits_, bits);
  raise_to(overall_peak_bits_, bits);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  // A time before the meter's start counts as 0 instead of wrapping round to a huge unsigned
  // number.
  const std::uint64_t now_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  std::uint64_t last = last_emit_ms_.load();
  if (now_ms < last || now_ms - last < kEmitIntervalMs) return std::nullopt;
  // When several threads find the interval over, one wins this exchange and emits. The others
  // return nothing, but their peaks are already in the window and count for this emission or the
  // next.
  if (!last_emit_ms_.compare_exchange_strong(last, now_ms)) return std::nullopt;
  // Taking the window peak also resets it, so each emitted level covers the time since the last
  // one. The overall peak is left alone.
  const float taken = float_of(window_peak_bits_.exchange(0));
  return std::clamp(taken, 0.0f, 1.0f);
}

float LevelMeter::overall_peak() const { return float_of(overall_peak_bits_.load()); }

// ---- ring -------------------------------------------------------------------

SampleRing::SampleRing(std::size_t capacity) : buffer_(std::max<std::size_t>(capacity, 1)) {}

// Stores all the bytes or none, so a block is never cut in the middle; a refused push adds one to
// the dropped count, whatever its size. One thread may push and one may pop: each side alone
// writes its own counter, which is why it reads that one relaxed.
bool SampleRing::push(const void* data, std::size_t bytes) {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  const std::size_t cap = buffer_.size();
  // head and tail only grow, so their difference is the number of bytes held. With a capacity of
  // 10, head 18 and tail 12, 6 bytes are held and 4 are free.
  if (bytes > cap - (head - tail)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const auto* in = static_cast<const unsigned char*>(data);
  const std::size_t at = head % cap;
  // The copy wraps at the end of the buffer. Pushing 4 bytes at head 18 with capacity 10 starts at
  // index 8: two go to the end, two to the front.
  const std::size_t first = std::min(bytes, cap - at);
  std::copy(in, in + first, buffer_.data() + at);
  std::copy(in + first, in + bytes, buffer_.data());
  // The release store comes after the copies and pairs with the acquire load in pop, so the reader
  // never sees a count that covers bytes not yet written.
  head_.store(head + bytes, std::memory_order_release);
  return true;
}

// Takes what is there up to max and returns the count, 0 when the ring is empty; it does not wait.
std::size_t SampleRing::pop(void* out, std::size_t max) {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t head = head_.load(std::memory_order_acquire);
  const std::size_t cap = buffer_.size();
  const std::size_t n = std::min(max, head - tail);
  auto* o = static_cast<unsigned char*>(out);
  const std::size_t at = tail % cap;
  const std::size_t first = std::min(n, cap - at);
  std::copy(buffer_.data() + at, buffer_.data() + at + first, o);
  std::copy(buffer_.data(), buffer_.data() + (n - first), o + first);
  // Moving tail frees the space for the writer, so this must follow the copies out; earlier, push
  // could overwrite bytes still being read.
  tail_.store(tail + n, std::memory_order_release);
  return n;
}

// ---- mailbox ----------------------------------------------------------------

CaptureMailbox::CaptureMailbox(OnLevel on_level, OnError on_error, OnData on_data)
    : on_level_(std::move(on_level)), on_error_(std::move(on_error)), on_data_(std::move(on_data)) {
  // Started in the body, after the callbacks have been stored, because run uses them at once.
  thread_ = start_thread([this] { run(); });
}

CaptureMailbox::~CaptureMailbox() { stop(); }

// Keeps the newest level only: levels posted faster than the thread runs overwrite each other. The
// value is stored before the flag, and run clears the flag before it reads the value, so a newer
// level is either read in that pass or flagged for the next.
void CaptureMailbox::post_level(float level) {
  level_bits_.store(bits_of(level));
  level_pending_.store(true);
  sequence_.fetch_add(1);
  sequence_.notify_one();
}

// Errors that pile up between two passes lead to one callback with the latest code.
void CaptureMailbox::post_error(int alsa_error) {
  last_error_.store(alsa_error);
  errors_pending_.fetch_add(1);
  sequence_.fetch_add(1);
  sequence_.notify_one();
}

void CaptureMailbox::post_data() {
  sequence_.fetch_add(1);
  sequence_.notify_one();
}

// Can be called again: after the join the thread is no longer joinable. Calling it from one of the
// callbacks would make the mailbox thread join itself.
void CaptureMailbox::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  sequence_.fetch_add(1);
  sequence_.notify_one();
  thread_.join();
}

void CaptureMailbox::run() {
  std::uint32_t seen = 0;
  while (true) {
    // Returns at once if the sequence has moved since seen was read, so a post made while the
    // callbacks run is not slept through.
    sequence_.wait(seen);
    seen = sequence_.load();
    // Runs on every wake-up, also one caused by a level or an error, and several posts may share
    // one call. The callback must therefore cope with no new data and take all there is.
    if (on_data_) on_data_();
    if (level_pending_.exchange(false) && on_level_) on_level_(float_of(level_bits_.load()));
    if (errors_pending_.exchange(0) > 0 && on_error_) on_error_(last_error_.load());
    // Looked at after the callbacks, so the pass that a stop wakes still delivers before the
    // thread ends.
    if (stopping_.load()) return;
  }
}

// ---- WAV writer -------------------------------------------------------------

struct WavWriter::SndFile {
  SNDFILE* sf = nullptr;
  UniqueFd fd;
};

Result<std::unique_ptr<WavWriter>> WavWriter::create(UniqueFd fd, const StreamConfig& config, std::size_t max_frames) {
  int subtype = 0;
  switch (config.format) {
    case SampleFormat::I8: subtype = SF_FORMAT_PCM_U8; break;  // WAV keeps 8-bit samples unsigned
    case SampleFormat::I16: subtype = SF_FORMAT_PCM_16; break;
    case SampleFormat::I32: subtype = SF_FORMAT_PCM_32; break;
    case SampleFormat::F32: subtype = SF_FORMAT_FLOAT; break;
    default:
      return Error(fmt::format("Unsupported sample format '{}'", sample_format_name(config.format)));
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(config.sample_rate);
  info.channels = static_cast<int>(config.channels);
  info.format = SF_FORMAT_RF64 | subtype;
  auto file = std::make_unique<SndFile>();
  file->fd = std::move(fd);
  // SF_FALSE keeps the descriptor ours: sf_close leaves it open, and finalize can still sync it.
  file->sf = sf_open_fd(file->fd.get(), SFM_WRITE, &info, SF_FALSE);
  if (file->sf == nullptr) return Error(fmt::format("cannot write the WAV file: {}", sf_strerror(nullptr)));
  // Written as RF64 while it grows, and as a plain WAV when it ends below 4 GiB.
  sf_command(file->sf, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  std::unique_ptr<WavWriter> w(new WavWriter());
  w->file_ = std::move(file);
  w->channels_ = config.channels;
  w->format_ = config.format;
  // 8-bit samples are widened to 16 bits before writing. Sizing the scratch buffer here keeps
  // write from allocating; a max_frames of 0 still gives room for one frame.
  if (config.format == SampleFormat::I8) w->convert_.resize(std::max<std::size_t>(max_frames, 1) * config.channels);
  return w;
}

WavWriter::~WavWriter() {
  // The body runs before the members are destroyed, so libsndfile completes its file while the
  // descriptor is still open. Unlike finalize, this neither syncs nor reports an error.
  if (file_ && file_->sf != nullptr) sf_close(file_->sf);
}

namespace {

// One of libsndfile's frame writers; the count is of samples, all channels together.
template <class S, class Write>
void write_frames(SNDFILE* sf, std::span<const S> samples, unsigned channels, std::atomic<std::uint64_t>& count,
                  Write write) {
  if (sf == nullptr) return;
  // Whole frames only: samples beyond the last full frame are not written. The count follows what
  // libsndfile accepted, so 480 stereo frames add 960.
  const sf_count_t done = write(sf, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  if (done > 0) count.fetch_add(static_cast<std::uint64_t>(done) * channels, std::memory_order_relaxed);
}

}  // namespace

void WavWriter::write_bytes(const void* data, std::size_t bytes) {
  // bytes has to be in the format given to create, and data aligned for that type, as it is read
  // in place.
  const std::size_t n = bytes / bytes_per_sample(format_);
  switch (format_) {
    case SampleFormat::I8: return write(std::span<const std::int8_t>(static_cast<const std::int8_t*>(data), n));
    case SampleFormat::I16: return write(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), n));
    case SampleFormat::I32: return write(std::span<const std::int32_t>(static_cast<const std::int32_t*>(data), n));
    default: return write(std::span<const float>(static_cast<const float*>(data), n));
  }
}

void WavWriter::write(std::span<const std::int8_t> samples) {
  if (!file_ || file_->sf == nullptr || convert_.empty()) return;
  // libsndfile stores 16-bit values as unsigned 8-bit by their high byte, so
  // s << 8 becomes exactly s + 128.
  while (!samples.empty()) {
    // A buffer larger than the scratch space goes out in pieces: with room for 960 frames, 2000
    // frames are written as 960, 960 and 80. A rest shorter than one frame ends the loop.
    const std::size_t frames = std::min(samples.size() / channels_, convert_.size() / channels_);
    if (frames == 0) return;
    const std::size_t n = frames * channels_;
    // -128 becomes -32768 and is stored as 0; 127 becomes 32512 and is stored as 255.
    for (std::size_t i = 0; i < n; ++i) convert_[i] = static_cast<short>(samples[i] * 256);
    write_frames(file_->sf, std::span<const short>(convert_.data(), n), channels_, samples_, sf_writef_short);
    samples = samples.subspan(n);
  }
}

void WavWriter::write(std::span<const std::int16_t> samples) {
  if (file_) write_frames(file_->sf, samples, channels_, samples_, sf_writef_short);
}

void WavWriter::write(std::span<const std::int32_t> samples) {
  if (file_) write_frames(file_->sf, samples, channels_, samples_, sf_writef_int);
}

void WavWriter::write(std::span<const float> samples) {
  if (file_) write_frames(file_->sf, samples, channels_, samples_, sf_writef_float);
}

Status WavWriter::finalize() {
  if (!file_ || file_->sf == nullptr) return Error("the WAV file is already finalized");
  const int rc = sf_close(file_->sf);
  // Cleared before the result is checked, so the destructor does not close the handle a second
  // time, even after a failure. Later writes then do nothing, and a second finalize reports an
  // error.
  file_->sf = nullptr;
  if (rc != 0) return Error(fmt::format("cannot complete the WAV file: {}", sf_error_number(rc)));
  // fsync gives EINVAL for descriptors that cannot be synced, such as a pipe; that does not count
  // as a failure.
  if (::fsync(file_->fd.get()) != 0 && errno != EINVAL) {
    return Error::last_os_error().context("cannot complete the WAV file");
  }
  file_->fd.reset();
  return {};
}

// ---- capture stream ---------------------------------------------------------

struct CaptureStream::Pcm {
  snd_pcm_t* handle = nullptr;
  std::mutex mutex;  // the pause hand-shake only
  std::condition_variable paused;
  ~Pcm() {
    if (handle != nullptr) snd_pcm_close(handle);
  }
};

Result<std::unique_ptr<CaptureStream>> CaptureStream::open(const std::string& pcm, const StreamConfig& config,
                                                           Callbacks callbacks) {
  if (!is_recorded_format(config.format)) {
    return Error(fmt::format("Unsupported sample format '{}'", sample_format_name(config.format)));
  }
  std::unique_ptr<CaptureStream> s(new CaptureStream());
  s->pcm_ = std::make_unique<Pcm>();
  s->config_ = config;
  s->callbacks_ = std::move(callbacks);
  snd_pcm_t*& h = s->pcm_->handle;
  if (int rc = snd_pcm_open(&h, pcm.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); rc < 0) {
    // Keeps ~Pcm from closing a handle that was never opened. The error returns further down leave
    // the closing to ~Pcm.
    h = nullptr;
    return alsa_error("cannot open", pcm, rc);
  }
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned period_us = kPeriodTimeUs, buffer_us = kBufferTimeUs;
  int dir = 0;
  // Each step runs only if the one before succeeded, so rc holds the first error. Format, channels
  // and rate must be met exactly; buffer and period times may be moved to the nearest value the
  // device has.
  int rc = snd_pcm_hw_params_any(h, hw);
  if (rc >= 0) rc = snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0) rc = snd_pcm_hw_params_set_format(h, hw, alsa_format(config.format));
  if (rc >= 0) rc = snd_pcm_hw_params_set_channels(h, hw, config.channels);
  if (rc >= 0) rc = snd_pcm_hw_params_set_rate(h, hw, config.sample_rate, 0);
  if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_time_near(h, hw, &buffer_us, &dir);
  if (rc >= 0) rc = snd_pcm_hw_params_set_period_time_near(h, hw, &period_us, &dir);
  if (rc >= 0) rc = snd_pcm_hw_params(h, hw);
  if (rc < 0) return alsa_error("cannot configure", pcm, rc);
  snd_pcm_uframes_t period = 0;
  // The period is read back because the device may have changed it. It sizes the buffer and sets
  // the wake-up threshold.
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  if (period == 0) return Error(fmt::format("cannot configure {}: no period size", pcm));
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  rc = snd_pcm_sw_params_current(h, sw);
  // Wakes the waiting thread once a whole period is there, not for every few frames.
  if (rc >= 0) rc = snd_pcm_sw_params_set_avail_min(h, sw, period);
  // A capture restarted after an overrun starts again on its next read.
  if (rc >= 0) rc = snd_pcm_sw_params_set_start_threshold(h, sw, 1);
  if (rc >= 0) rc = snd_pcm_sw_params(h, sw);
  if (rc >= 0) rc = snd_pcm_prepare(h);
  if (rc < 0) return alsa_error("cannot configure", pcm, rc);
  s->period_frames_ = period;
  // Room for one period: 960 frames of stereo I16 take 960 * 2 * 2 = 3840 bytes.
  s->buffer_.resize(period * config.channels * bytes_per_sample(config.format));
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Error::last_os_error().context("cannot make the capture stream's wake-up");
  s->wake_ = UniqueFd(efd);
  return s;
}

CaptureStream::~CaptureStream() {
  // The request is stored before the wake-up, so the thread finds it when it wakes. The join has
  // to finish before the members go, since the thread uses the handle, the buffer and the
  // callbacks.
  want_.store(Want::Stop);
  // There is no eventfd yet when open gives up halfway and drops the object.
  if (wake_.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

Status CaptureStream::start() {
  if (thread_.joinable()) return {};
  // Started on the caller's thread, so a failure is returned here and no thread is left behind.
  if (int rc = snd_pcm_start(pcm_->handle); rc < 0) {
    return Error(fmt::format("cannot start capture: {}", snd_strerror(rc)));
  }
  thread_ = start_thread([this] { run(); });
  return {};
}

// Returns success once the capture thread has stopped the device, so no data callback is still
// running by then. Calling it from a callback would block the very thread that has to answer,
// until the wait runs out.
Status CaptureStream::pause() {
  if (!thread_.joinable()) {
    paused_.store(true);
    return {};
  }
  want_.store(Want::Pause);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_.get(), &one, sizeof one);
  std::unique_lock lock(pcm_->mutex);
  if (!pcm_->paused.wait_for(lock, kPauseWait, [&] { return paused_.load(); })) {
    return Error("Device does not support pausing");
  }
  return {};
}

void CaptureStream::run() {
  snd_pcm_t* h = pcm_->handle;
  const auto frames = static_cast<snd_pcm_uframes_t>(period_frames_);
  while (true) {
    const Want want = want_.load();
    if (want == Want::Stop) return;
    if (want == Want::Pause) {
      if (!paused_.load()) {
        // Stops the device at once and discards frames not yet read. The paused_ check makes this
        // happen once, not on every round of the pause.
        snd_pcm_drop(h);
        {
          // Set under the mutex so that the change cannot fall between pause's check and its
          // sleep, where the notification would be lost.
          std::lock_guard lock(pcm_->mutex);
          paused_.store(true);
        }
        pcm_->paused.notify_all();
      }
      pollfd wake{wake_.get(), POLLIN, 0};
      if (::poll(&wake, 1, kPollTimeoutMs) > 0) {
        std::uint64_t drained;
        // Reading resets the eventfd; otherwise the next poll would return at once and the paused
        // loop would spin.
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &drained, sizeof drained);
      }
      continue;
    }
    // ALSA's own wait: plugins (the sound server's among them) move their
    // position only inside it. The time-out lets requests in.
    const int ready = snd_pcm_wait(h, kWaitTimeoutMs);
    // A time-out gives 0 and goes on to the read below. That read is also what restarts a stream
    // that recovery has only prepared.
    if (ready < 0) {
      if (callbacks_.error) callbacks_.error(ready);
      // A device that is gone stays gone: wait for a request instead of spinning.
      if (snd_pcm_recover(h, ready, 1) < 0) {
        pollfd wake{wake_.get(), POLLIN, 0};
        ::poll(&wake, 1, kWaitTimeoutMs);
      }
      continue;
    }
    // Reads until nothing is left, so a thread that woke late catches up. Checking the request
    // each time lets a pause or stop in between two blocks.
    while (want_.load() == Want::Run) {
      const snd_pcm_sframes_t got = snd_pcm_readi(h, buffer_.data(), frames);
      if (got == -EAGAIN || got == 0) break;
      if (got < 0) {
        if (callbacks_.error) callbacks_.error(static_cast<int>(got));
        snd_pcm_recover(h, static_cast<int>(got), 1);
        break;
      }
      // The size passed on is in frames, not bytes, and can be less than a period. The buffer is
      // reused by the next read, so the callback must copy what it wants to keep.
      if (callbacks_.data) callbacks_.data(buffer_.data(), static_cast<std::size_t>(got));
    }
  }
}

Result<StreamConfig> default_stream_config(const std::string& pcm, bool input) {
  snd_pcm_t* h = nullptr;
  const auto stream = input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  // Non-blocking, so a device in use by another program gives an error instead of holding up the
  // caller.
  if (int rc = snd_pcm_open(&h, pcm.c_str(), stream, SND_PCM_NONBLOCK); rc < 0) {
    return alsa_error("cannot open", pcm, rc);
  }
  // Closes the handle on every return below, the error paths included.
  struct Close {
    snd_pcm_t* h;
    ~Close() { snd_pcm_close(h); }
  } close{h};
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if (int rc = snd_pcm_hw_params_any(h, hw); rc < 0) return alsa_error("cannot query", pcm, rc);
  StreamConfig c;
  bool found = false;
  for (const auto& f : kPreferred) {
    // Testing does not narrow hw, so the format, channels and rate are each chosen from all that
    // the device offers.
    if (snd_pcm_hw_params_test_format(h, hw, f.alsa) == 0) {
      c.format = f.ours;
      found = true;
      break;
    }
  }
  if (!found) {
    for (const auto& f : kOthers) {
      if (snd_pcm_hw_params_test_format(h, hw, f.alsa) == 0) {
        c.format = f.ours;
        found = true;
        break;
      }
    }
  }
  if (!found) return Error(fmt::format("{} offers no sample format we know", pcm));
  unsigned min_ch = 0, max_ch = 0;
  snd_pcm_hw_params_get_channels_min(hw, &min_ch);
  snd_pcm_hw_params_get_channels_max(hw, &max_ch);
  if (min_ch == 0) min_ch = 1;
  // Stereo when the device can do it, else its smallest count: 1 to 8 gives 2, 1 to 1 gives 1, 4
  // to 8 gives 4.
  c.channels = (min_ch <= 2 && 2 <= max_ch) ? 2 : min_ch;
  unsigned rate = 0;
  for (unsigned want : {48000u, 44100u}) {
    if (snd_pcm_hw_params_test_rate(h, hw, want, 0) == 0) {
      rate = want;
      break;
    }
  }
  // With neither usual rate on offer, the highest one is taken; a device that stops at 16000 Hz
  // gives 16000.
  if (rate == 0) {
    int dir = 0;
    snd_pcm_hw_params_get_rate_max(hw, &rate, &dir);
  }
  if (rate == 0) return Error(fmt::format("{} offers no sample rate", pcm));
  c.sample_rate = rate;
  return c;
}

}  // namespace nembrosa::media
