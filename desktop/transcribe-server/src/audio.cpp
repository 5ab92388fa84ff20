#include "audio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "logging.hpp"

extern char** environ;

namespace nembrosa::server {
namespace {

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The direct path: RIFF/WAVE, mono, 16 kHz, 16-bit PCM or 32-bit float.
// Anything else (or anything odd) is left to ffmpeg.
std::optional<std::vector<float>> read_simple_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char hdr[12];
  if (!in.read(reinterpret_cast<char*>(hdr), 12)) return std::nullopt;
  if (std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0) return std::nullopt;
  std::uint16_t fmt_tag = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool have_fmt = false;
  while (true) {
    unsigned char ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), 8)) return std::nullopt;
    const std::uint32_t len = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (len < 16 || len > 1024) return std::nullopt;
      std::vector<unsigned char> f(len);
      if (!in.read(reinterpret_cast<char*>(f.data()), len)) return std::nullopt;
      fmt_tag = le16(&f[0]);
      channels = le16(&f[2]);
      rate = le32(&f[4]);
      bits = le16(&f[14]);
      if (fmt_tag == 0xFFFE && len >= 26) fmt_tag = le16(&f[24]);
      have_fmt = true;
      if (len % 2) in.ignore(1);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt || channels != 1 || rate != kSampleRate) return std::nullopt;
      const bool pcm16 = fmt_tag == 1 && bits == 16;
      const bool f32 = fmt_tag == 3 && bits == 32;
      if (!pcm16 && !f32) return std::nullopt;
      const std::uint32_t frame = pcm16 ? 2 : 4;
      std::vector<char> raw;
      // A streamed WAV may declare 0 or 0xFFFFFFFF: then read to the end.
      if (len == 0 || len == 0xFFFFFFFFu) {
        raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else {
        raw.resize(len);
        in.read(raw.data(), len);
        raw.resize(static_cast<size_t>(in.gcount()));
      }
      std::vector<float> out(raw.size() / frame);
      for (size_t i = 0; i < out.size(); ++i) {
        if (pcm16) {
          std::int16_t s;
          std::memcpy(&s, &raw[i * 2], 2);
          out[i] = static_cast<float>(s) / 32768.0f;
        } else {
          std::memcpy(&out[i], &raw[i * 4], 4);
        }
      }
      return out;
    } else {
      if (len > (1u << 30)) return std::nullopt;
      in.ignore(static_cast<std::streamsize>(len + (len % 2)));
      if (!in) return std::nullopt;
    }
  }
}

}  // namespace

std::string ffmpeg_program() {
  const char* env = std::getenv("ZELK_SERVER_FFMPEG_PATH");
  return (env != nullptr && *env != '\0') ? std::string(env) : std::string("ffmpeg");
}

Result<std::vector<float>> decode_audio(const std::filesystem::path& path,
                                        const std::atomic<bool>& cancel, DecodeFailure& why) {
  why = {};
  if (auto wav = read_simple_wav(path)) {
    if (wav->empty()) {
      why.undecodable = true;
      return Error("The media file holds no audio");
    }
    return std::move(*wav);
  }

  const std::string program = ffmpeg_program();
  // "file:" keeps ffmpeg from reading the name as a protocol or an option.
  const std::string input = "file:" + path.string();
  std::vector<std::string> args = {program, "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-i", input, "-vn", "-map", "0:a:0", "-f", "f32le",
                                   "-acodec", "pcm_f32le", "-ac", "1", "-ar", "16000", "pipe:1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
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
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Error::from_errno(rc).context(fmt::format("failed to run ffmpeg ({})", program));
  }

  std::string pcm, err_text;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool cancelled = false;
  char buf[65536];
  while (open_fds > 0) {
    if (cancel.load()) {
      cancelled = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int n = ::poll(fds, 2, 200);
    if (n < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r > 0) {
        if (p.fd == out_pipe[0]) pcm.append(buf, static_cast<size_t>(r));
        else if (err_text.size() < 16384) err_text.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(p.fd);
        p.fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (cancelled) return Error("cancelled");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why.undecodable = WIFEXITED(status);
    while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == '\r')) err_text.pop_back();
    return Error(fmt::format("The media file could not be decoded: {}",
                             err_text.empty() ? std::string("ffmpeg failed") : err_text));
  }
  std::vector<float> out(pcm.size() / sizeof(float));
  std::memcpy(out.data(), pcm.data(), out.size() * sizeof(float));
  if (out.empty()) {
    why.undecodable = true;
    return Error("The media file holds no audio");
  }
  return out;
}

}  // namespace nembrosa::server
