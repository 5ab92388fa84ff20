/*
 * Records audio devices into private WAV files and turns them into one 16 kHz mono file. Each
 * stream's thread measures levels and pushes bytes into its slot's ring, and the mailbox thread
 * drains the rings to disk. finish_recording pauses the streams, drains the rest, closes the
 * writers, lets ffmpeg merge and normalize, removes the temporaries and reports through the
 * events. A slot's mutex covers its writer and the reading end of its ring, so whoever drains must
 * hold it. Streams must end before the mailbox they post to, and FinishQueue finishes recordings
 * one after another.
 */
#include "media/recording.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>

#include <fmt/ranges.h>

#include "core/command_error.hpp"
#include "core/logging.hpp"
#include "core/staging.hpp"
#include "desktop_integration/last_dictation.hpp"
#include "server/child_process.hpp"

namespace nembrosa::media {

namespace {

// normalize=0 stops amix from turning both inputs down, so their sum can pass full scale; the
// limiter then holds it: 0.8 + 0.8 = 1.6 comes out at no more than 0.97. duration=longest keeps
// the tail of the longer capture.
constexpr std::string_view kMergeFilter =
    "amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,alimiter=limit=0.97";
// On the meter's 0..1 scale this is about three steps of a 16-bit sample: a peak of 3/32768 is
// silent, 4/32768 is not.
constexpr float kSilenceBelow = 1e-4f;
// Leaves room for the longest suffix, " (100000).wav" with 13 bytes: 213 in all, below the limit
// of 255.
constexpr std::size_t kNameMaxBytes = 200;
// Enough of ffmpeg's complaint to show why it failed; it puts that last.
constexpr std::size_t kStderrKeep = 64 * 1024;
// The writers' conversion buffer, far above any period ALSA hands us.
constexpr std::size_t kWriterMaxFrames = 16384;

// Four seconds of audio: room for the disk to stall that long without a gap.
constexpr std::size_t kRingSeconds = 4;

// Runs on the capture thread for each buffer, so it may only publish, push and post. `S` must be
// the sample type of the stream's format, because the raw bytes are read as `S`.
template <class S>
void deliver(const void* data, std::size_t frames, unsigned channels, LevelMeter& meter, CaptureMailbox& mailbox,
             WriterSlot& slot) {
  // A frame holds one sample for each channel: 480 stereo frames are 960 samples, or 1920 bytes in
  // 16 bits.
  const std::span<const S> samples(static_cast<const S*>(data), frames * channels);
  // Measured before the push, so a buffer the ring drops still counts towards the silence test.
  if (auto level = meter.publish(buffer_peak(samples))) mailbox.post_level(*level);
  if (slot.ring.push(data, samples.size_bytes())) mailbox.post_data();
}

// The callbacks share ownership of the meter and the slot, but hold the mailbox as a bare pointer:
// it must outlive the stream.
CaptureStream::Callbacks callbacks_for(const StreamConfig& config, const std::shared_ptr<LevelMeter>& meter,
                                       CaptureMailbox* mailbox, const std::shared_ptr<WriterSlot>& slot) {
  CaptureStream::Callbacks cb;
  const unsigned ch = config.channels;
  switch (config.format) {
    case SampleFormat::I8:
      cb.data = [=](const void* d, std::size_t f) { deliver<std::int8_t>(d, f, ch, *meter, *mailbox, *slot); };
      break;
    case SampleFormat::I16:
      cb.data = [=](const void* d, std::size_t f) { deliver<std::int16_t>(d, f, ch, *meter, *mailbox, *slot); };
      break;
    case SampleFormat::I32:
      cb.data = [=](const void* d, std::size_t f) { deliver<std::int32_t>(d, f, ch, *meter, *mailbox, *slot); };
      break;
    // F32 ends up here; start_recording has already refused the formats that are not recorded.
    default:
      cb.data = [=](const void* d, std::size_t f) { deliver<float>(d, f, ch, *meter, *mailbox, *slot); };
      break;
  }
  // Only posted from the capture thread; the mailbox's own thread does the logging.
  cb.error = [mailbox](int e) { mailbox->post_error(e); };
  return cb;
}

// The slots the mailbox thread drains; devices join while earlier ones already run.
struct SlotList {
  // Guards the list only, not the slots in it.
  std::mutex mutex;
  std::vector<std::shared_ptr<WriterSlot>> slots;

  void drain() {
    // Draining writes to disk. Working on a copy keeps `mutex` free meanwhile, so start_recording
    // can add the next device, and the copied pointers keep the slots alive.
    std::vector<std::shared_ptr<WriterSlot>> copy;
    {
      std::lock_guard lock(mutex);
      copy = slots;
    }
    for (const auto& slot : copy) {
      // finish_recording drains the same rings from another thread, and a ring takes one consumer
      // at a time.
      std::lock_guard lock(slot->mutex);
      slot->drain_locked();
    }
  }
};

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

// A file that cannot be looked up counts as empty, which finish_recording treats as failed output.
std::uint64_t size_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// "{stem}.wav" for 0, else "{stem} ({n}).wav".
std::filesystem::path numbered_path(const std::filesystem::path& folder, const std::string& stem, std::uint64_t n) {
  return n == 0 ? folder / fmt::format("{}.{}", stem, "wav") : folder / fmt::format("{} ({}).{}", stem, n, "wav");
}

// Far beyond any real count of same-named recordings; it bounds the search.
constexpr std::uint64_t kMaxNameNumber = 100000;

// `source` renamed to the first free name of unique_output_path's list (a
// name taken meanwhile is skipped, never replaced); on any other failure the
// file stays where it is and that is the answer.
std::filesystem::path move_to_free_name(const std::filesystem::path& source, const std::filesystem::path& folder,
                                        const std::string& stem) {
  for (std::uint64_t n = 0; n <= kMaxNameNumber; ++n) {
    const auto candidate = numbered_path(folder, stem, n);
    // The file already has the wanted name, so there is nothing to move.
    if (candidate == source) return source;
    if (path_exists(candidate)) continue;
    // RENAME_NOREPLACE makes the test and the rename one step: a file that appears after
    // path_exists gives EEXIST and the next number is tried.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    if (errno != EEXIST) return source;
  }
  return source;
}

// One code point of `s` at `i` (advanced past it); invalid bytes come out one at a time as themselves.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length. For C3 A9, C3 >> 5 is 6, so two bytes: (0x03 << 6) |
  // 0x29 = 0xE9.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as one byte, so the loop below stays inside
  // `s`.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The characters Unicode counts as white space, among them the no-break space (0xA0) and the
// ideographic space (0x3000).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_white_space(next_code_point(s, j))) break;
    start = j;
  }
  // `end` moves only past characters that are not white space, so inner gaps stay: "a b  " ends
  // after "b". Going forward avoids having to find character starts from the back.
  std::size_t end = start;
  for (std::size_t j = start; j < s.size();) {
    if (!is_white_space(next_code_point(s, j))) end = j;
  }
  return s.substr(start, end - start);
}

void trim_spaces_and_periods(std::string& s) {
  const auto keep = s.find_first_not_of(" .");
  if (keep == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(0, keep);
  // Some other character exists at this point, so the search always finds one. "..my. talk . "
  // becomes "my. talk".
  s.erase(s.find_last_not_of(" .") + 1);
}

struct FfmpegRun {
  // The raw wait status, not an exit code; exited_zero reads it.
  int status = 0;
  std::string stderr_text;
};

// Runs ffmpeg to its end (or its deadline): stdin is the null device, stdout
// passes through to ours, stderr passes through too unless it is kept.
Result<FfmpegRun> run_ffmpeg(const std::filesystem::path& exe, std::vector<std::string> args, bool keep_stderr,
                             std::chrono::seconds deadline) {
  server::SpawnRequest req;
  req.exe = exe;
  req.args = std::move(args);
  req.env = server::current_environment();
  req.capture_stderr = keep_stderr;
  // ffmpeg reads key presses from stdin; with the null device it cannot take input meant for this
  // program.
  req.stdin_null = true;
  auto spawned = NEMBROSA_TRY(server::spawn_child(req));
  FfmpegRun run;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // poll skips entries with a negative descriptor, so setting one to -1 marks that pipe as
  // finished.
  pollfd fds[2] = {{spawned.stdout_fd.get(), POLLIN, 0}, {spawned.stderr_fd.get(), POLLIN, 0}};
  // Without kept stderr only the first entry is polled.
  nfds_t open = keep_stderr ? 2 : 1;
  char buf[8192];
  // Both pipes are read in one loop: a pipe nobody empties would fill up and block ffmpeg.
  while (fds[0].fd >= 0 || (keep_stderr && fds[1].fd >= 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      spawned.child->kill();
      // Collects the killed process, which would otherwise stay behind as a zombie.
      spawned.child->wait();
      return Error(fmt::format("ffmpeg did not finish within {} s", deadline.count()));
    }
    // One wait lasts at most a minute, which keeps the value within poll's int; the loop then
    // works out the remaining time again.
    const int ready = ::poll(fds, open, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return Error::last_os_error().context("cannot read ffmpeg's output");
    for (nfds_t i = 0; i < open; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // Zero is the end of the pipe, and a read error is treated alike.
      if (got <= 0) {
        fds[i].fd = -1;
        continue;
      }
      if (i == 0) {
        [[maybe_unused]] ssize_t w = ::write(STDOUT_FILENO, buf, static_cast<std::size_t>(got));
      } else {
        run.stderr_text.append(buf, static_cast<std::size_t>(got));
        // Cutting only past 128 KiB, back to the last 64 KiB, avoids moving the whole text on each
        // read; the cut after the loop sets the final limit.
        if (run.stderr_text.size() > 2 * kStderrKeep) run.stderr_text.erase(0, run.stderr_text.size() - kStderrKeep);
      }
    }
  }
  if (run.stderr_text.size() > kStderrKeep) run.stderr_text.erase(0, run.stderr_text.size() - kStderrKeep);
  const auto status = spawned.child->wait();
  if (!status) return Error("cannot wait for ffmpeg");
  run.status = *status;
  return run;
}

// An ffmpeg ended by a signal has no exit code and counts as failed.
bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Result<std::filesystem::path> ffmpeg_for(const FinishOptions& options) {
  auto exe = find_ffmpeg(options.ffmpeg);
  if (!exe) return Error("ffmpeg not found");
  return *exe;
}

Result<std::string> text_of(const std::filesystem::path& p) {
  if (!is_valid_utf8(p.native())) return Error("tostr");
  return p.native();
}

}  // namespace

// The cast makes the product a size_t before it can overflow an unsigned. 48 kHz stereo in 16 bits
// gives a ring of 48000 * 2 * 2 * 4 = 768000 bytes, and a scratch buffer of 4096 frames, 16384
// bytes.
WriterSlot::WriterSlot(std::unique_ptr<WavWriter> w, const StreamConfig& config)
    : writer(std::move(w)),
      ring(static_cast<std::size_t>(config.sample_rate) * config.channels * bytes_per_sample(config.format) *
           kRingSeconds),
      scratch_(std::size_t{4096} * config.channels * bytes_per_sample(config.format)) {}

// The caller holds the slot's mutex. Once finish_recording has taken the writer, bytes are still
// popped but go nowhere.
void WriterSlot::drain_locked() {
  // Popped in multiples of the scratch size, which holds whole frames.
  while (std::size_t got = ring.pop(scratch_.data(), scratch_.size())) {
    if (writer) writer->write_bytes(scratch_.data(), got);
  }
}

RecordingState::~RecordingState() {
  // The callbacks use the mailbox through a bare pointer, so the streams and their threads must be
  // gone before it stops. An early return from start_recording passes through here as well and
  // ends the devices already running.
  streams.clear();
  if (mailbox) mailbox->stop();
}

// All devices start or none stay running: the first failure returns an error, and destroying `st`
// closes the streams opened before it.
Result<RecordingState> start_recording(const AudioHost& host, const std::vector<AudioDevice>& devices,
                                       std::optional<std::string> recording_name, const std::filesystem::path& staging,
                                       RecordingEvents events) {
  if (devices.empty()) return Error("At least one audio device is required");
  RecordingState st;
  st.meter = std::make_shared<LevelMeter>();
  st.recording_name = std::move(recording_name);
  st.events = std::move(events);
  // Shared with the mailbox's callback, which goes on using the list after this function has
  // returned.
  auto slots = std::make_shared<SlotList>();
  // Made before the first stream, whose callbacks take its address. It lives on the heap, so that
  // address stays right when `st` is moved.
  st.mailbox = std::make_unique<CaptureMailbox>(
      st.events.level, [](int e) { log::error(kRecordTarget, "An error occurred on stream: {}", alsa_error_text(e)); },
      [slots] { slots->drain(); });
  for (const auto& requested : devices) {
    log::debug(kRecordTarget, "Recording from device: {}", requested.name);
    log::debug(kRecordTarget, "Device ID: {}", requested.id);
    const auto resolved = NEMBROSA_TRY(resolve_audio_device(host, requested));
    auto config = host.default_config(resolved.device, requested.is_input);
    if (!config.ok()) {
      return std::move(config).error().context(requested.is_input ? "Failed to get default input config"
                                                                  : "Failed to get default output config");
    }
    st.labels.push_back(label_audio_device(resolved.device));
    if (resolved.fallback) st.fallbacks.push_back(*resolved.fallback);
    // Checked before the file is created, so a refused format leaves no empty capture for this
    // device.
    if (!is_recorded_format(config->format)) {
      return Error(fmt::format("Unsupported sample format '{}'", sample_format_name(config->format)));
    }
    const auto path = staging / (random_alphanumeric(10) + ".wav");
    log::debug(kRecordTarget, "WAV file path: {:?}", path.string());
    // `captures`, `writers` and `streams` each get one entry per device in the same order;
    // finish_recording pairs them by index.
    st.captures.push_back(CaptureFile{path, 0});
    auto fd = NEMBROSA_TRY(create_private_file(path));
    auto writer = NEMBROSA_TRY(WavWriter::create(std::move(fd), *config, kWriterMaxFrames));
    auto slot = std::make_shared<WriterSlot>(std::move(writer), *config);
    st.writers.push_back(slot);
    {
      // The slot joins the list before its stream starts, so the first posted data already finds
      // it.
      std::lock_guard lock(slots->mutex);
      slots->slots.push_back(slot);
    }
    auto stream = NEMBROSA_TRY(host.open_capture(resolved.device, *config,
                                                 callbacks_for(*config, st.meter, st.mailbox.get(), slot)));
    NEMBROSA_TRY(stream->start());
    log::debug(kRecordTarget, "Stream started playing");
    st.streams.push_back(std::move(stream));
    log::debug(kRecordTarget, "Stream handle created");
  }
  return st;
}

std::optional<RecordingState> PendingRecording::take() {
  std::lock_guard lock(mutex_);
  auto out = std::move(state_);
  // An optional that was moved from still holds a value; without the reset, a second call would
  // hand out an emptied recording and taken() would answer false.
  state_.reset();
  return out;
}

bool PendingRecording::taken() {
  std::lock_guard lock(mutex_);
  return !state_.has_value();
}

// " Q1/Q2: plan. " becomes "Q1_Q2_ plan". A name with nothing left, such as "...", gives none, and
// the caller falls back to a timestamp.
std::optional<std::string> sanitize_recording_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(trimmed, i);
    const bool replace = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' ||
                         c == U'?' || c == U'\\' || c == U'|' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (replace) {
      out.push_back('_');
    } else {
      // The original bytes are copied, not the decoded value, so accented letters and other
      // scripts stay as they were.
      out.append(trimmed.substr(start, i - start));
    }
  }
  trim_spaces_and_periods(out);
  // Longer names break the rename (255 bytes a name, with " (n).wav" still to come).
  if (out.size() > kNameMaxBytes) {
    // Steps back while the first byte to be cut off continues a character, so none is split: with
    // a three-byte character at 199 to 201 the cut moves from 200 to 199.
    std::size_t cut = kNameMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    // The cut may have left a space or period at the end.
    trim_spaces_and_periods(out);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Only looks; another program can take the name before it is used. claim_output_path holds it.
std::filesystem::path unique_output_path(const std::filesystem::path& folder, const std::string& stem) {
  auto candidate = numbered_path(folder, stem, 0);
  for (std::uint64_t n = 1; path_exists(candidate); ++n) candidate = numbered_path(folder, stem, n);
  return candidate;
}

Result<std::filesystem::path> claim_output_path(const std::filesystem::path& folder, const std::string& stem) {
  for (std::uint64_t n = 0; n <= kMaxNameNumber; ++n) {
    const auto candidate = numbered_path(folder, stem, n);
    if (path_exists(candidate)) continue;
    // O_EXCL lets just one creator win. It also fails with EEXIST on a dangling link, which
    // path_exists reports as free.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // The empty file stays and holds the name; the caller has to fill it or remove it.
      return candidate;
    }
    // Taken between the look and the creation: the next number.
    if (errno != EEXIST) return Error::last_os_error().context(fmt::format("cannot create {}", candidate.string()));
  }
  return Error(fmt::format("no free file name for {} in {}", stem, folder.string()));
}

// The task holds this by shared_ptr too, so it can go on after the queue itself is destroyed.
// `mutex` guards `waiting` and `running`.
struct FinishQueue::Shared {
  Spawn spawn;
  std::mutex mutex;
  std::deque<std::pair<RecordingState, std::shared_ptr<const FinishOptions>>> waiting;
  bool running = false;
};

FinishQueue::FinishQueue(Spawn spawn) : shared_(std::make_shared<Shared>()) { shared_->spawn = std::move(spawn); }

void FinishQueue::finish(RecordingState state, std::shared_ptr<const FinishOptions> options) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->waiting.emplace_back(std::move(state), std::move(options));
    // The running task looks at the queue again before it ends and will find this entry.
    if (shared_->running) return;
    shared_->running = true;
  }
  // One task at a time works through the queue until it is empty.
  shared_->spawn([shared = shared_] {
    for (;;) {
      std::optional<std::pair<RecordingState, std::shared_ptr<const FinishOptions>>> next;
      {
        std::lock_guard lock(shared->mutex);
        // Looking and clearing `running` happen under one lock. Otherwise finish() could add an
        // entry in between, see a running task and return, and nobody would pick it up.
        if (shared->waiting.empty()) {
          shared->running = false;
          return;
        }
        next.emplace(std::move(shared->waiting.front()));
        shared->waiting.pop_front();
      }
      // Runs without the lock, so finish() does not wait while ffmpeg works.
      finish_recording(std::move(next->first), *next->second);
    }
  });
}

Status merge_wav_files(const std::filesystem::path& first, const std::filesystem::path& second,
                       const std::filesystem::path& output, const FinishOptions& options) {
  const auto exe = NEMBROSA_TRY(ffmpeg_for(options));
  NEMBROSA_TRY(text_of(exe));
  // "-y" is needed because finish_recording has already created `output` as an empty file, and
  // ffmpeg has no usable stdin to ask about replacing it.
  std::vector<std::string> args = {"-i", NEMBROSA_TRY(text_of(first)), "-i", NEMBROSA_TRY(text_of(second)),
                                   "-filter_complex", std::string(kMergeFilter), NEMBROSA_TRY(text_of(output)),
                                   "-hide_banner", "-y", "-loglevel", "error"};
  const auto run = NEMBROSA_TRY(run_ffmpeg(exe, std::move(args), false, options.ffmpeg_deadline));
  if (!exited_zero(run.status)) return Error("unable to merge files");
  return {};
}

Status normalize_wav_file(const std::filesystem::path& input, const std::filesystem::path& output,
                          const FinishOptions& options) {
  const auto exe = NEMBROSA_TRY(ffmpeg_for(options));
  log::debug(kRecordTarget, "ffmpeg path is {:?}", exe.string());
  const std::string exe_text = NEMBROSA_TRY(text_of(exe));
  // 16000 samples a second, one channel, signed 16-bit: the one format recordings end in, whatever
  // the device delivered.
  std::vector<std::string> args = {"-i", NEMBROSA_TRY(text_of(input)), "-ar", "16000", "-ac", "1", "-c:a",
                                   "pcm_s16le", NEMBROSA_TRY(text_of(output)), "-hide_banner", "-y", "-loglevel",
                                   "error"};
  std::string command = fmt::format("{:?}", exe_text);
  for (const auto& a : args) command += fmt::format(" {:?}", a);
  log::debug(kRecordTarget, "cmd: {}", command);
  // `args` is copied here, not moved, because the error below still prints it. stderr is kept for
  // the same message.
  const auto run = NEMBROSA_TRY(run_ffmpeg(exe, args, true, options.ffmpeg_deadline));
  if (!exited_zero(run.status)) {
    return Error(fmt::format("unable to convert file: {:?} args: {}", run.stderr_text, args));
  }
  if (!path_exists(output)) return Error("seems like ffmpeg failed for some reason. output not exists");
  return {};
}

// Works through the recording even when steps fail: problems are logged or become warnings, and
// the best audio at hand is still delivered.
void finish_recording(RecordingState state, const FinishOptions& options) {
  for (std::size_t i = 0; i < state.streams.size(); ++i) {
    auto stream = std::move(state.streams[i]);
    if (!stream) continue;
    log::debug(kRecordTarget, "Pausing stream");
    // Paused before the drain, so that the ring gets no new data after its last emptying. A failed
    // pause is logged and the rest goes on.
    if (auto paused = stream->pause(); !paused.ok()) log_error(paused.error());
    log::debug(kRecordTarget, "Finalizing writer");
    std::unique_ptr<WavWriter> writer;
    if (i < state.writers.size()) {
      WriterSlot& slot = *state.writers[i];
      std::lock_guard lock(slot.mutex);
      slot.drain_locked();  // what the stream delivered before its pause
      // Taken under the lock, so a late drain by the mailbox thread finds no writer instead of one
      // being closed.
      writer = std::move(slot.writer);
      if (const auto dropped = slot.ring.dropped(); dropped > 0) {
        log::warn(kRecordTarget, "{} capture buffers did not fit while the disk was busy and were dropped", dropped);
      }
    }
    if (writer && i < state.captures.size()) {
      // Capped rather than wrapped: 4294967295 samples are about 12.4 hours of 48 kHz stereo, and
      // a wrapped count could make the longest capture look the shortest.
      state.captures[i].samples = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(writer->samples_written(), std::numeric_limits<std::uint32_t>::max()));
    }
    if (writer) {
      if (auto done = writer->finalize(); !done.ok()) log_error(done.error());
    }
    // Ends the stream's thread, so it cannot post to the mailbox once that has stopped.
    stream.reset();
  }
  // The last level is out before the result.
  if (state.mailbox) state.mailbox->stop();

  const auto& captures = state.captures;
  if (captures.empty()) {
    log::error(kRecordTarget, "Recording stopped without any capture files");
    nlohmann::ordered_json payload;
    payload["message"] = "Recording stopped without any captured audio";
    // Both endings send `stopped` last, after `failed` here or `finished` below.
    if (state.events.failed) state.events.failed(payload);
    if (state.events.stopped) state.events.stopped();
    return;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < captures.size(); ++i) {
    // On equal counts the later device wins.
    if (captures[i].samples >= captures[best].samples) best = i;
  }
  std::filesystem::path source = captures[best].path;
  std::optional<std::string> merge_warning, silence_warning, normalize_warning;
  std::optional<std::filesystem::path> merged;
  // An empty capture is not worth a merge: with 0 and 48000 samples the second one is simply used
  // as it is.
  if (captures.size() >= 2 && captures[0].samples > 0 && captures[1].samples > 0) {
    // Made by us, exclusively and private; ffmpeg then writes into it.
    const auto out = options.staging / (random_alphanumeric(10) + ".wav");
    merged = out;
    log::debug(kRecordTarget, "Merging WAV files");
    Status result;
    if (auto reserved = create_private_file(out); !reserved.ok()) {
      result = std::move(reserved).error();
    } else {
      result = merge_wav_files(captures[0].path, captures[1].path, out, options);
    }
    if (!result.ok()) {
      remove_quietly(out);
      merge_warning =
          fmt::format("Audio merge failed; preserving the best raw capture: {}", result.error().chain_text());
      log::error(kRecordTarget, "{}", *merge_warning);
    } else {
      struct stat st {};
      // The file existed before ffmpeg ran, so only its size shows that something was written.
      if (::stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        remove_quietly(out);
        merge_warning = "Audio merge produced no output; preserving the best raw capture";
        log::error(kRecordTarget, "{}", *merge_warning);
      } else {
        source = out;
      }
    }
  }
  // The meter is shared by the recording's streams, so one audible device is enough to avoid the
  // warning. A silent recording is still delivered.
  if (state.meter && state.meter->overall_peak() < kSilenceBelow) {
    silence_warning = fmt::format(
        "The recording is silent: no sound was captured from {}. Check that the right device is selected and not "
        "muted.",
        fmt::join(state.labels, " + "));
    log::warn(kRecordTarget, "{}", *silence_warning);
  }
  log::debug(kRecordTarget, "Emitting record_finish event");
  std::optional<std::string> name;
  if (state.recording_name) name = sanitize_recording_name(*state.recording_name);
  if (!name) name = local_timestamp_name();

  // The final name is claimed first and ffmpeg writes into that file: "-y"
  // then only ever replaces our own empty file, never an earlier recording.
  auto claimed = claim_output_path(options.staging, *name);
  Status normalized;
  std::filesystem::path final_path;
  if (!claimed.ok()) {
    normalized = std::move(claimed).error();
  } else {
    final_path = *claimed;
    normalized = normalize_wav_file(source, final_path, options);
  }
  // Claiming the name left an empty file, so its existence proves nothing and the size decides.
  if (!normalized.ok() || !is_regular(final_path) || size_of(final_path) == 0) {
    // Frees the claimed name, so the raw capture moved below can take it: "talk.wav" is removed,
    // then the capture becomes "talk.wav".
    if (!final_path.empty()) remove_quietly(final_path);
    normalize_warning = fmt::format("Audio normalization failed; preserving the unnormalized capture: {}",
                                    normalized.ok() ? "normalization produced no output"
                                                    : normalized.error().chain_text());
    log::error(kRecordTarget, "{}", *normalize_warning);
    final_path = move_to_free_name(source, options.staging, *name);
  }
  std::vector<std::string> warnings;
  for (const auto* w : {&merge_warning, &silence_warning, &normalize_warning}) {
    if (*w) warnings.push_back(**w);
  }
  std::vector<std::filesystem::path> temporaries;
  for (const auto& c : captures) temporaries.push_back(c.path);
  if (merged) temporaries.push_back(*merged);
  for (const auto& t : temporaries) {
    // When both normalizing and the move failed, the result is still one of these files and must
    // stay.
    if (t == final_path) continue;
    struct stat st {};
    // Already gone: renamed to its final name, or removed after a failed merge.
    if (::lstat(t.c_str(), &st) != 0) continue;
    if (::unlink(t.c_str()) != 0) log_error(Error::last_os_error());
  }
  LastDictationFinished::instance().store(LastDictationFinished::Clock::now());
  nlohmann::ordered_json payload;
  payload["path"] = final_path.string();
  const auto file = file_name_of(final_path);
  // JSON text has to be UTF-8, so a name that is not becomes null.
  payload["name"] = file && is_valid_utf8(*file) ? nlohmann::ordered_json(*file) : nlohmann::ordered_json(nullptr);
  // Warnings travel with a finished recording, joined by "; "; null means there were none.
  payload["warning"] = warnings.empty() ? nlohmann::ordered_json(nullptr)
                                        : nlohmann::ordered_json(fmt::format("{}", fmt::join(warnings, "; ")));
  if (state.events.finished) state.events.finished(payload);
  if (state.events.stopped) state.events.stopped();
}

}  // namespace nembrosa::media
