// The sound server's recording streams, through its command-line client: the
// JSON form first, the text form when that fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "common/json_record.hpp"
#include "meeting_detector/meeting_detector.hpp"
#include "text.hpp"

extern char** environ;

namespace nembrosa::meeting_detector {

namespace {

void add_unique(std::vector<MicrophoneClient>& list, MicrophoneClient client) {
  for (const auto& c : list) {
    if (c == client) return;
  }
  list.push_back(std::move(client));
}

struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds(int r, int w) : read(r), write(w) {}
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;
  ~PipeEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

std::optional<std::uint32_t> pid_from_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> pid_from_json(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_string()) return pid_from_text(v.get_ref<const std::string&>());
  return std::nullopt;  // negative, fractional, or not a number
}

const std::string* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The owner of a stream, from its properties (a JSON object of any values).
MicrophoneClient client_from_properties(const nlohmann::json& props) {
  MicrophoneClient c;
  if (const auto* exe = string_member(props, "application.process.binary")) c.executable = *exe;
  if (const auto* name = string_member(props, "application.name")) {
    c.name = *name;
  } else if (const auto* media = string_member(props, "media.name")) {
    c.name = *media;
  } else if (c.executable) {
    c.name = *c.executable;
  } else {
    c.name = "microphone client";
  }
  if (auto it = props.find("application.process.id"); it != props.end()) c.pid = pid_from_json(*it);
  return c;
}

bool stream_taken(const nlohmann::json& stream) {
  if (auto corked = stream.find("corked"); corked != stream.end() && corked->is_boolean()) {
    return !corked->get<bool>();
  }
  if (const auto* state = string_member(stream, "state")) return ascii_iequals(*state, "running");
  return true;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return replace_all(replace_all(std::string(value), "\\\"", "\""), "\\\\", "\\");
}

}  // namespace

std::optional<StreamReport> parse_pactl_json(std::string_view text) {
  auto parsed = parse_json_strict(lossy_utf8(text));
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  StreamReport report;
  for (const auto& stream : *parsed) {
    if (!stream.is_object() || !stream_taken(stream)) continue;
    report.mic_in_use = true;
    if (auto props = stream.find("properties"); props != stream.end() && props->is_object()) {
      add_unique(report.clients, client_from_properties(*props));
    }
  }
  return report;
}

StreamReport parse_pactl_text(std::string_view text) {
  struct Block {
    bool corked = false;
    nlohmann::json props = nlohmann::json::object();
  };
  std::vector<Block> blocks;
  const std::string decoded = lossy_utf8(text);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.size() > 14 && line.starts_with("Source Output #")) {
      blocks.emplace_back();
      continue;
    }
    if (blocks.empty()) continue;
    Block& block = blocks.back();
    if (line.starts_with("Corked:")) {
      block.corked = ascii_iequals(trim_unicode(line.substr(7)), "yes");
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trim_unicode(line.substr(0, eq)));
    if (key != "media.name" && key != "application.name" && key != "application.process.id" &&
        key != "application.process.binary") {
      continue;
    }
    block.props[key] = unquote(trim_unicode(line.substr(eq + 1)));
  }
  StreamReport report;
  for (const auto& block : blocks) {
    if (block.corked) continue;
    report.mic_in_use = true;
    add_unique(report.clients, client_from_properties(block.props));
  }
  return report;
}

std::optional<CommandOutput> run_pactl(const std::vector<std::string>& args,
                                       std::chrono::milliseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + time_limit;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  PipeEnds fds(pipe_fds[0], pipe_fds[1]);

  std::vector<std::string> argv_text{"pactl"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Untranslated messages: the text form is read by its English markers.
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds.write, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours reaches the child, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own process group, so a time-out also ends whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGINT);
  sigaddset(&default_signals, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "pactl", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  ::close(fds.write);
  fds.write = -1;

  const auto kill_and_reap = [pid] {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  const auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
  };

  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{fds.read, POLLIN, 0};
    const int ms = remaining_ms();
    const int ready = ::poll(&p, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill_and_reap();
      return std::nullopt;
    }
    const ssize_t n = ::read(fds.read, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kill_and_reap();
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxPactlOutput) {
      kill_and_reap();
      return std::nullopt;
    }
  }

  // Its output is complete; it has until the deadline to exit.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      kill_and_reap();
      return std::nullopt;
    }
    if (remaining_ms() == 0) {
      kill_and_reap();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return CommandOutput{WEXITSTATUS(status), std::move(out)};
}

}  // namespace nembrosa::meeting_detector
