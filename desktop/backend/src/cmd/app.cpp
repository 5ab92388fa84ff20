/*
 * Answers the page's questions about the application, each command replying once through its
 * resolver with a value or an error. The functions ahead of the cmd namespace hold the work that
 * needs no resolver: the connection probe, the choice of the models folder and the reading of the
 * process arguments. The crash commands share one file in the staging folder: is_crashed_recently
 * looks for it, and rename_crash_file moves it away, after which the check answers false until a
 * new one appears.
 */
#include "app.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "cmd/settings.hpp"
#include "core/build_info.hpp"
#include "core/command_args.hpp"
#include "config/config_store.hpp"
#include "common/fs_util.hpp"
#include "core/logging.hpp"
#include "shell/plugins/opener.hpp"
#include "core/staging.hpp"

namespace nembrosa {

namespace {

// One endpoint's attempt. A probe with both flags false has failed or never started; the two are
// never true together. The socket lives as long as the probe.
struct Probe {
  UniqueFd fd;
  bool connected = false;
  bool pending = false;
};

std::optional<sockaddr_in> parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr.sin_addr) != 1) return std::nullopt;
  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Checked before the cast to 16 bits, where 65536 would wrap to 0.
  if (port <= 0 || port > 65535) return std::nullopt;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// GLib returns a newly allocated string, which has to be copied before g_free releases it.
std::string utf8_valid(const std::string& bytes) {
  gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

// One success is enough for probe_online, so a network that blocks one of the two ports can still
// be seen as online through the other.
std::vector<std::string> default_online_probes() {
  return {"1.1.1.1:80", "1.1.1.1:53", "8.8.8.8:53", "8.8.8.8:80"};
}

// GIO's socket client has whole-second timeouts only; a non-blocking connect
// polled together for all endpoints gives milliseconds and one wait for all.
bool probe_online(const std::vector<std::string>& endpoints, std::chrono::milliseconds timeout) {
  std::vector<Probe> probes;
  for (const auto& e : endpoints) {
    Probe p;
    auto addr = parse_endpoint(e);
    // A malformed endpoint stays in the list as a failed probe and does not stop the others.
    if (!addr) {
      probes.push_back(std::move(p));
      continue;
    }
    p.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (p.fd.get() < 0) {
      probes.push_back(std::move(p));
      continue;
    }
    const int rc = ::connect(p.fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    // An immediate error, such as an unreachable network, leaves both flags false, so that probe
    // is not waited for.
    if (rc == 0) p.connected = true;
    else if (errno == EINPROGRESS) p.pending = true;
    probes.push_back(std::move(p));
  }
  // One deadline for the whole wait, on a clock that does not jump with the system time. Each pass
  // polls only for what is left: with 2000 ms and a first result after 300, the next poll gets
  // about 1700.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<pollfd> fds;
    // Runs parallel to fds. The pointers stay valid because probes no longer grows.
    std::vector<Probe*> owners;
    for (auto& p : probes) {
      if (!p.pending) continue;
      fds.push_back({p.fd.get(), POLLOUT, 0});
      owners.push_back(&p);
    }
    if (fds.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative number away from poll, which would take it as a wait without end.
    if (left.count() <= 0) break;
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll reports errors and hang-ups even though only POLLOUT was asked for, so a refused
      // connection arrives here too; SO_ERROR then tells it from a success.
      if (fds[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // A settled socket must leave the next poll, which would otherwise return for it at once,
      // over and over.
      owners[i]->pending = false;
      owners[i]->connected = err == 0;
    }
  }
  bool any = false;
  for (const auto& p : probes) any = any || p.connected;
  return any;  // the sockets close here, nothing sent
}

// The "models_folder" setting wins over the application's data folder. The path is returned as it
// is, without a check that the folder exists.
Result<std::filesystem::path> resolve_models_folder(const shell::App& app) {
  auto store = NEMBROSA_TRY(open_config_store(app));
  if (auto v = store->get("models_folder"); v && v->is_string() && !v->get<std::string>().empty()) {
    // An empty folder would put downloads in the working folder: treated as unset.
    log::debug(kAppCmdTarget, "models folder: {}", v->get<std::string>());
    return std::filesystem::path(v->get<std::string>());
  }
  auto data = app.paths().app_data_dir();
  if (!data.ok()) return std::move(data).error().context("Can't get data directory");
  return *data;
}

// The kernel ends each argument with a zero byte. For "app" and "--hidden" the zeros sit at 3 and
// 12, so start goes 0, 4, 13 and the loop ends at the size, with no empty argument added. Empty
// arguments in the middle are kept.
std::vector<std::string> process_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    out.push_back(utf8_valid(all.substr(start, end - start)));
    // Without a closing zero the rest is the last argument; going on would wrap npos + 1 to 0 and
    // start over.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

namespace cmd {

void get_logs(shell::Invoke invoke) {
  auto file = log::log_file_path(invoke.handle().paths());
  if (!file.ok()) return invoke.resolver.reject_error(file.error());
  std::ifstream in(*file, std::ios::binary);
  if (!in) return invoke.resolver.reject_error(Error::last_os_error().context(fmt::format("read {}", file->string())));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // With an explicit length GLib also refuses zero bytes, so a log holding one is rejected as
  // well.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return invoke.resolver.reject_error(Error("stream did not contain valid UTF-8"));
  }
  invoke.resolver.resolve(std::move(text));
}

void get_logs_folder(shell::Invoke invoke) {
  auto dir = log::resolve_logs_folder(invoke.handle().paths());
  if (!dir.ok()) return invoke.resolver.reject_error(dir.error());
  invoke.resolver.resolve(dir->string());
}

void get_models_folder(shell::Invoke invoke) {
  auto dir = resolve_models_folder(invoke.handle());
  if (!dir.ok()) return invoke.resolver.reject_error(dir.error());
  invoke.resolver.resolve(dir->string());
}

// An earlier "crash.1.txt" is replaced, so one old report is kept at most. With no "crash.txt" to
// move, the command is rejected.
void rename_crash_file(shell::Invoke invoke) {
  const auto dir = staging_dir();
  if (::rename((dir / "crash.txt").c_str(), (dir / "crash.1.txt").c_str()) != 0) {
    return invoke.resolver.reject_error(Error::last_os_error().context("Can't delete file"));
  }
  invoke.resolver.resolve(nullptr);
}

// The file's presence is the whole test: its age is not looked at, and a failing stat answers
// false.
void is_crashed_recently(shell::Invoke invoke) {
  const auto file = staging_dir() / "crash.txt";
  log::debug(kAppCmdTarget, "checking path {}", file.string());
  struct stat st {};
  invoke.resolver.resolve(::stat(file.c_str(), &st) == 0);
}

void get_commit_hash(shell::Invoke invoke) { invoke.resolver.resolve(commit_hash()); }

void is_avx2_enabled(shell::Invoke invoke) {
  // The compiler's detection also checks that the system saves the AVX state.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  invoke.resolver.resolve(avx2);
}

// The launch as it was asked for: the test driver's shell flag is not part of it,
// so a test run started with "--hidden" is read as the autostart launch it plays.
void get_argv(shell::Invoke invoke) {
  const auto all = process_argv();
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The first argument is the program itself and stays whatever its text.
    if (i == 0 || all[i] != "--automation") argv.push_back(all[i]);
  }
  invoke.resolver.resolve(argv);
}

void get_build_features(shell::Invoke invoke) { invoke.resolver.resolve(nlohmann::json::array()); }

void is_online(shell::Invoke invoke, IsOnlineArgs args) {
  std::vector<std::string> targets = default_online_probes();
  // The settings may carry a function that picks other endpoints from the call's arguments; when
  // it returns none, the defaults stay.
  if (const auto settings = command_settings(invoke.handle()); settings->online_probes) {
    if (auto probes = settings->online_probes(invoke.args)) targets = std::move(*probes);
  }
  // Capped while still unsigned: a huge value would otherwise turn negative in the cast, and the
  // cap also fits the int that poll takes. No timeout means 2000 ms.
  const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(args.timeout.value_or(2000), 86'400'000)));
  invoke.resolver.resolve(probe_online(targets, ms));
}

void show_temp_path(shell::Invoke invoke) {
  const auto dir = staging_dir();
  // A relative folder is not opened, yet the reply is null all the same.
  if (dir.is_absolute()) shell::reveal_in_file_manager(dir);
  invoke.resolver.resolve(nullptr);
}

void show_log_path(shell::Invoke invoke) {
  auto file = log::log_file_path(invoke.handle().paths());
  if (!file.ok()) return invoke.resolver.reject_error(file.error());
  std::filesystem::path target = *file;
  struct stat st {};
  // When the log file can't be found, its folder is shown instead.
  if (::stat(target.c_str(), &st) != 0) target = target.parent_path();
  if (target.is_absolute()) shell::reveal_in_file_manager(target);
  invoke.resolver.resolve(nullptr);
}

}  // namespace cmd

}  // namespace nembrosa
