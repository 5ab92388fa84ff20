/*
 * Turns a media file into 16 kHz mono float samples, in this process for simple WAV files and
 * through an ffmpeg child for the rest. `decode_audio` tries `read_simple_wav` first: an empty
 * optional passes the file on to ffmpeg, while an error inside it is final. Both paths fill a
 * `Pcm` in the same cycle of `room_for`, write and `commit`, and trim it at the end. The pointer
 * must be fetched anew each round, because growing can move the mapping.
 */
#include "audio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "logging.hpp"

// Handed to the spawn calls, so ffmpeg runs with the server's own environment.
extern char** environ;

namespace nembrosa::server {
namespace {

// The top byte is widened before its shift, as 0x80 << 24 does not fit a signed int. Bytes 80 3E
// 00 00 give 0x3E80, which is 16000.
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Reads up to `frames` WAV frames from `in` into `out`; a file that ends
// early just gives fewer.
Status read_wav_samples(std::ifstream& in, std::uint64_t frames, bool pcm16, Pcm& out) {
  constexpr std::size_t kChunk = 65536;
  std::int16_t s16[kChunk];
  while (frames > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, kChunk));
    // Room is asked for one chunk at a time, so memory follows the data actually read.
    float* dst = NEMBROSA_TRY(out.room_for(n));
    std::size_t got = 0;
    if (pcm16) {
      in.read(reinterpret_cast<char*>(s16), static_cast<std::streamsize>(n * 2));
      // Integer division drops an odd last byte, so half a sample is never converted.
      got = static_cast<std::size_t>(in.gcount()) / 2;
      // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      for (std::size_t i = 0; i < got; ++i) dst[i] = static_cast<float>(s16[i]) / 32768.0f;
    } else {
      in.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n * 4));
      got = static_cast<std::size_t>(in.gcount()) / 4;
    }
    out.commit(got);
    if (got < n) break;
    frames -= n;
  }
  return {};
}

// The direct path: RIFF/WAVE, mono, 16 kHz, 16-bit PCM or 32-bit float.
// Anything else (or anything odd) gives none, and ffmpeg decodes it.
std::optional<Result<Pcm>> read_simple_wav(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  unsigned char hdr[12];
  if (!in.read(reinterpret_cast<char*>(hdr), 12)) return std::nullopt;
  if (std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0) return std::nullopt;
  std::uint16_t fmt_tag = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool have_fmt = false;
  // Walks the chunks in file order and leaves only by a return: at "data", at something
  // unsupported, or when no full chunk header can be read.
  while (true) {
    unsigned char ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), 8)) return std::nullopt;
    const std::uint32_t len = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      // 16 bytes are needed because the bit depth sits at offsets 14 and 15. The upper bound keeps
      // a corrupt length from causing a huge allocation.
      if (len < 16 || len > 1024) return std::nullopt;
      std::vector<unsigned char> f(len);
      if (!in.read(reinterpret_cast<char*>(f.data()), len)) return std::nullopt;
      fmt_tag = le16(&f[0]);
      channels = le16(&f[2]);
      rate = le32(&f[4]);
      bits = le16(&f[14]);
      // 0xFFFE marks the extensible format, whose real tag is the first two bytes of the GUID at
      // offset 24, hence the 26 bytes.
      if (fmt_tag == 0xFFFE && len >= 26) fmt_tag = le16(&f[24]);
      have_fmt = true;
      // RIFF pads chunks of odd length with one byte that the length does not count.
      if (len % 2) in.ignore(1);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt || channels != 1 || rate != kSampleRate) return std::nullopt;
      const bool pcm16 = fmt_tag == 1 && bits == 16;
      const bool f32 = fmt_tag == 3 && bits == 32;
      if (!pcm16 && !f32) return std::nullopt;
      const std::uint32_t frame = pcm16 ? 2 : 4;
      // The samples really in the file bound the read, whatever the header
      // claims; a streamed WAV declares 0 or 0xFFFFFFFF and runs to the end.
      const auto here = static_cast<std::uint64_t>(in.tellg());
      const std::uint64_t left = file_size > here ? file_size - here : 0;
      // If the header claims 5000 bytes but 1000 remain, 1000 are used, which is 500 frames of
      // 16-bit PCM.
      const std::uint64_t bytes = (len == 0 || len == 0xFFFFFFFFu) ? left : std::min<std::uint64_t>(len, left);
      const std::uint64_t frames = std::min<std::uint64_t>(bytes / frame, kMaxSamples);
      Pcm out;
      if (auto st = read_wav_samples(in, frames, pcm16, out); !st.ok()) return std::move(st).error();
      out.shrink_to_fit();
      return Result<Pcm>(std::move(out));
    } else {
      // The bound also keeps the padding sum from wrapping: 0xFFFFFFFF plus 1 would be 0 and skip
      // nothing.
      if (len > (1u << 30)) return std::nullopt;
      in.ignore(static_cast<std::streamsize>(len + (len % 2)));
      if (!in) return std::nullopt;
    }
  }
}

}  // namespace

// The source is left null and empty, so its destructor unmaps nothing and the mapping keeps one
// owner.
Pcm::Pcm(Pcm&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

Pcm& Pcm::operator=(Pcm&& o) noexcept {
  if (this != &o) {
    // The old mapping must go before the fields are overwritten, since its address and length are
    // known only from them.
    if (data_ != nullptr) ::munmap(data_, capacity_ * sizeof(float));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

Pcm::~Pcm() {
  if (data_ != nullptr) ::munmap(data_, capacity_ * sizeof(float));
}

// Leaves `size_` alone: only `commit` makes written samples count. The first call maps at least
// 2^20 samples, about 65 seconds of audio.
Result<float*> Pcm::room_for(std::size_t n) {
  if (capacity_ - size_ >= n) return data_ + size_;
  // Doubling only reserves addresses: pages count once samples are written.
  std::size_t want = std::max<std::size_t>(capacity_ * 2, std::size_t{1} << 20);
  while (want - size_ < n) want *= 2;
  // A failed mremap leaves the old mapping in place, so on an error the samples gathered so far
  // remain valid and owned.
  void* p = data_ == nullptr
                ? ::mmap(nullptr, want * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(data_, capacity_ * sizeof(float), want * sizeof(float), MREMAP_MAYMOVE);
  if (p == MAP_FAILED)
    return Error::last_os_error().context(fmt::format("failed to map {} MB for samples", want * sizeof(float) >> 20));
  data_ = static_cast<float*>(p);
  capacity_ = want;
  return data_ + size_;
}

void Pcm::shrink_to_fit() {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / sizeof(float);
  // Rounds up to whole pages: with 4096-byte pages, 1500 samples keep 2048. At least one page
  // stays, as a mapping cannot shrink to nothing.
  const std::size_t keep = std::max<std::size_t>((size_ + page - 1) / page * page, page);
  if (data_ == nullptr || keep >= capacity_) return;
  // Without the flag to move, the mapping shrinks in place and its address stays the same.
  void* p = ::mremap(data_, capacity_ * sizeof(float), keep * sizeof(float), 0);
  if (p == MAP_FAILED) return;  // the tail stays reserved, which is harmless
  capacity_ = keep;
}

std::string ffmpeg_program() {
  const char* env = std::getenv("ZELK_SERVER_FFMPEG_PATH");
  // A variable that is set but empty counts as unset.
  return (env != nullptr && *env != '\0') ? std::string(env) : std::string("ffmpeg");
}

Result<Pcm> decode_audio(const std::filesystem::path& path, const std::atomic<bool>& cancel, DecodeFailure& why) {
  // Cleared first, so a value left from an earlier call cannot be taken for this one's.
  why = {};
  if (auto wav = read_simple_wav(path)) {
    if (!wav->ok()) return std::move(*wav).error().context("Failed to read the WAV file");
    if ((*wav)->empty()) {
      why.undecodable = true;
      return Error("The media file holds no audio");
    }
    return std::move(**wav);
  }

  const std::string program = ffmpeg_program();
  // "file:" keeps ffmpeg from reading the name as a protocol or an option.
  const std::string input = "file:" + path.string();
  // Takes the first audio stream only and writes raw little-endian floats to stdout, the very
  // layout `Pcm` holds, so nothing is converted afterwards.
  std::vector<std::string> args = {program, "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-i", input, "-vn", "-map", "0:a:0", "-f", "f32le",
                                   "-acodec", "pcm_f32le", "-ac", "1", "-ar", "16000", "pipe:1"};
  // These pointers refer to the strings in `args`, which must stay unchanged until the spawn. The
  // closing null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of other children started meanwhile. The dup2 copies on
  // 1 and 2 lose the flag and so reach ffmpeg.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error::last_os_error().context("failed to create a pipe for ffmpeg");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Error::last_os_error().context("failed to create a pipe for ffmpeg");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid = -1;
  const bool has_slash = program.find('/') != std::string::npos;
  const int rc = has_slash ? posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ)
                           : posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  // After the spawn the parent must drop its own write ends, or the reads below would never see
  // the end of the data.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Error::from_errno(rc).context(fmt::format("failed to run ffmpeg ({})", program));
  }

  // ffmpeg's samples go straight into the buffer; a read can end inside a
  // sample, whose first bytes then wait at the tail for the rest.
  constexpr std::size_t kReadSamples = 65536;
  Pcm pcm;
  std::size_t partial = 0;  // bytes of an unfinished sample at the tail
  std::string err_text;
  std::optional<Error> failure;
  // Both pipes are served together: if stderr were left unread, ffmpeg could block on a full pipe
  // and its samples would stop too.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool stopped = false;
  char buf[4096];
  while (open_fds > 0) {
    if (cancel.load()) {
      failure = Error("cancelled");
      break;
    }
    // The 200 ms timeout brings the loop back to the cancel flag even when ffmpeg writes nothing.
    const int n = ::poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) {
      failure = Error::last_os_error().context("failed to wait for ffmpeg");
      break;
    }
    for (auto& p : fds) {
      // A hang-up also has to lead to a read, since that read returns the 0 that closes the pipe.
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r;
      if (p.fd == out_pipe[0]) {
        if (pcm.size() >= kMaxSamples) {
          failure = Error("The media file is longer than the 37 hours that can be transcribed at once");
          stopped = true;
          // Leaves only the inner loop; the check of `failure` after it ends the outer one.
          break;
        }
        auto room = pcm.room_for(kReadSamples);
        if (!room.ok()) {
          failure = std::move(room).error().context("Not enough memory for the decoded audio");
          break;
        }
        // `room_for` points just past the last whole sample, where the unfinished bytes already
        // lie. The read continues behind them and is shortened by as much, so it stays within the
        // room.
        char* dst = reinterpret_cast<char*>(*room) + partial;
        r = ::read(p.fd, dst, kReadSamples * sizeof(float) - partial);
        if (r > 0) {
          // With 2 bytes waiting and 7 read, 9 bytes make 2 samples and leave 1 byte for the next
          // round.
          const std::size_t bytes = partial + static_cast<std::size_t>(r);
          pcm.commit(bytes / sizeof(float));
          partial = bytes % sizeof(float);
          continue;
        }
      } else {
        r = ::read(p.fd, buf, sizeof buf);
        if (r > 0) {
          // Past 16 KiB the messages are still read but dropped, so ffmpeg can go on writing.
          if (err_text.size() < 16384) err_text.append(buf, static_cast<size_t>(r));
          continue;
        }
      }
      if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(p.fd);
        // poll skips negative descriptors, so the other pipe can be drained alone.
        p.fd = -1;
        --open_fds;
      }
    }
    if (failure) break;
  }
  // Without the kill, the wait below would last until ffmpeg finished by itself.
  if (failure) ::kill(pid, SIGKILL);
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  // Reaps the child on success and failure alike, so no zombie stays behind. A signal merely
  // repeats the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure) {
    // Only excessive length is blamed on the media; cancelling, a failed poll or lack of memory is
    // not.
    why.undecodable = stopped;
    return std::move(*failure);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A non-zero exit counts against the media, while death by a signal does not.
    why.undecodable = WIFEXITED(status);
    while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == '\r')) err_text.pop_back();
    return Error(fmt::format("The media file could not be decoded: {}",
                             err_text.empty() ? std::string("ffmpeg failed") : err_text));
  }
  // ffmpeg can succeed without writing a single sample, which is reported like an empty WAV.
  if (pcm.empty()) {
    why.undecodable = true;
    return Error("The media file holds no audio");
  }
  pcm.shrink_to_fit();
  return pcm;
}

}  // namespace nembrosa::server
