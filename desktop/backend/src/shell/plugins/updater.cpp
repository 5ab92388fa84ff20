/*
 * Looks for a newer version, downloads its package and installs it, for page commands that run on
 * detached threads. check stores the manifest of a newer version under a fresh id and returns that
 * id to the page; download and install find the manifest again by that id. download records the
 * package path once the signature has been verified, and install refuses to go on without it. The
 * threads share one State, whose mutex covers the table of pending updates and the id counter,
 * while the remaining fields are filled in before commands use them.
 */
#include "updater.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "common/signal_stack.hpp"
#include "core/command_args.hpp"
#include "core/logging.hpp"
#include "shell/updater/update_package.hpp"

namespace nembrosa::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::updater";
// Progress goes to the page at most this often: every chunk would be thousands of
// page calls for one package, for no visible difference.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// The program's server travels in the same folder and is replaced with it.
constexpr std::string_view kServerName = "nembrosa-transcribe-server";

// One update found by check. It stays in the table until install succeeds, so a failed download or
// installation can be tried again with the same id.
struct Pending {
  UpdateManifest manifest;
  std::optional<fs::path> package;  // downloaded and verified
};

struct State {
  UpdaterOptions options;
  std::vector<std::string> endpoints;
  std::string pubkey;
  SemVer current;
  std::string current_text;
  fs::path exe;
  std::mutex mutex;
  std::map<std::uint64_t, Pending> pending;
  std::uint64_t next_rid = 1;
};

// Deletes the whole parent folder, which is right because download puts the package alone in a
// folder made for it. A package path anywhere else must not be passed in. Errors are ignored, as a
// leftover temporary folder does no harm to the update.
void remove_download(const std::optional<fs::path>& package) {
  if (!package) return;
  std::error_code ec;
  fs::remove_all(package->parent_path(), ec);
}

// Returns no value when no key is configured or the offered version is not newer, and an error
// when no address gives a usable manifest. Otherwise the result is the record that the page
// receives.
Result<std::optional<nlohmann::json>> check(State& s) {
  if (s.pubkey.empty()) {
    log::info(kTarget, "update check skipped: this build carries no update-signing key");
    return std::optional<nlohmann::json>();
  }
  NEMBROSA_TRY(parse_signing_key(s.pubkey).context("the build's update-signing key is unusable"));
  std::vector<std::string> failures;
  std::optional<UpdateManifest> found;
  // Addresses are tried in their configured order and the first manifest that parses wins, even if
  // a later address offers a higher version. Failures of earlier addresses are reported only when
  // none succeeds.
  for (const auto& endpoint : s.endpoints) {
    auto text = fetch_text(endpoint, kMaxManifestBytes, s.options.fetch);
    if (!text.ok()) {
      failures.push_back(text.error().chain_text());
      continue;
    }
    auto manifest = parse_update_manifest(*text);
    if (!manifest.ok()) {
      failures.push_back(fmt::format("{}: {}", endpoint, manifest.error().chain_text()));
      continue;
    }
    found = std::move(*manifest);
    break;
  }
  if (!found) {
    std::string all;
    for (const auto& f : failures) all += (all.empty() ? "" : "; ") + f;
    return Error(fmt::format("no update address answered: {}", all.empty() ? "none is configured" : all));
  }
  const SemVer offered = NEMBROSA_TRY(parse_version(found->version));
  if (!is_newer(offered, s.current)) {
    log::info(kTarget, "no newer version: {} is offered, {} runs", found->version, s.current_text);
    return std::optional<nlohmann::json>();
  }
  // Taken after the network work, so a slow address does not hold up other commands that need the
  // table.
  std::lock_guard lock(s.mutex);
  const std::uint64_t rid = s.next_rid++;
  nlohmann::json record = {{"rid", rid},
                           {"available", true},
                           {"currentVersion", s.current_text},
                           {"version", found->version},
                           {"date", found->date ? nlohmann::json(*found->date) : nlohmann::json(nullptr)},
                           {"body", found->notes ? nlohmann::json(*found->notes) : nlohmann::json(nullptr)}};
  // The manifest is moved away here, so the record above has to be built first.
  s.pending[rid] = Pending{std::move(*found), std::nullopt};
  return std::optional<nlohmann::json>(std::move(record));
}

// Returns a copy, so the caller can work through a long download without holding the lock or a
// reference into the table.
Result<UpdateManifest> manifest_of(State& s, std::uint64_t rid) {
  std::lock_guard lock(s.mutex);
  const auto it = s.pending.find(rid);
  if (it == s.pending.end()) return Error("no update with this id was found by a check");
  return it->second.manifest;
}

Status download(State& s, std::uint64_t rid, const std::optional<Channel>& channel) {
  const UpdateManifest manifest = NEMBROSA_TRY(manifest_of(s, rid));
  if (manifest.signature.empty()) return Error("the update carries no signature; it is not installed");
  const SigningKey key = NEMBROSA_TRY(parse_signing_key(s.pubkey));
  // mkdtemp replaces the six X characters in place and creates a folder that just this user can
  // enter, so templ names the real folder afterwards.
  std::string templ = (fs::temp_directory_path() / "nembrosa-transcribe-updater-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr)
    return Error(fmt::format("cannot create a folder for the download: {}", std::strerror(errno)));
  const fs::path package = fs::path(templ) / "package.tar.gz";
  FetchProgress progress;
  std::uint64_t unsent = 0;
  auto last_sent = std::chrono::steady_clock::now();
  // Sends the bytes gathered since the last message, not a running total. With chunks of 8000
  // bytes arriving 10, 30 and 60 ms after the last message, the third one triggers a single
  // message of 24000.
  auto flush = [&] {
    if (channel && unsent > 0) channel->send({{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}});
    unsent = 0;
    last_sent = std::chrono::steady_clock::now();
  };
  if (channel) {
    progress.started = [&](std::optional<std::uint64_t> length) {
      channel->send({{"event", "Started"},
                     {"data", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json(nullptr)}}}});
    };
    progress.chunk = [&](std::size_t n) {
      unsent += n;
      if (std::chrono::steady_clock::now() - last_sent >= kProgressInterval) flush();
    };
  }
  Status fetched = fetch_to_file(manifest.url, package, kMaxPackageBytes, s.options.fetch, progress);
  // Sends what the interval still held back, so the reported lengths add up to what arrived.
  flush();
  // The package is recorded only after this check; on a failed fetch or signature its folder is
  // removed and the table stays as it was.
  if (fetched.ok()) fetched = verify_package_signature(key, manifest.signature, package);
  if (!fetched.ok()) {
    remove_download(package);
    return std::move(fetched).error().context("the update could not be downloaded");
  }
  if (channel) channel->send({{"event", "Finished"}});
  std::lock_guard lock(s.mutex);
  auto& pending = s.pending[rid];
  // A repeated download of the same update replaces the earlier package, whose folder would
  // otherwise stay behind.
  remove_download(pending.package);
  pending.package = package;
  return {};
}

// Copies what it needs under the lock and releases it before the slow verification and unpacking.
// An error on the way leaves the entry and the package in place for another attempt.
Status install(State& s, std::uint64_t rid) {
  std::optional<fs::path> package;
  UpdateManifest manifest;
  {
    std::lock_guard lock(s.mutex);
    const auto it = s.pending.find(rid);
    if (it == s.pending.end()) return Error("no update with this id was found by a check");
    package = it->second.package;
    manifest = it->second.manifest;
  }
  if (!package) return Error("the update has not been downloaded");
  // The bytes about to be installed are checked again, as they are now on disk.
  NEMBROSA_TRY(verify_package_signature(NEMBROSA_TRY(parse_signing_key(s.pubkey)), manifest.signature, *package));
  // Tested after the signature, so a development build can exercise the steps up to the
  // installation itself without overwriting its build folder.
  if (runs_from_source_tree(s.exe))
    return Error(fmt::format("the package of version {} verified, but this program runs from its source tree "
                             "({}) and cannot install itself",
                             manifest.version, s.exe.parent_path().string()));
  const std::string program = s.exe.filename().string();
  NEMBROSA_TRY(install_package(*package, s.exe.parent_path(), {program, kServerName}));
  std::lock_guard lock(s.mutex);
  remove_download(package);
  s.pending.erase(rid);
  return {};
}

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
  }
  std::string_view name() const override { return "updater"; }

  Status initialize(App& app) override {
    State& s = *state_;
    // Settings passed in the options replace the application's configuration as a whole; the two
    // are not merged. Entries of the wrong type are skipped without an error.
    const nlohmann::json* given = s.options.settings ? &*s.options.settings : app.context().plugin_config("updater");
    if (given != nullptr) {
      if (auto e = given->find("endpoints"); e != given->end() && e->is_array())
        for (const auto& url : *e)
          if (url.is_string()) s.endpoints.push_back(url.get<std::string>());
      if (auto k = given->find("pubkey"); k != given->end() && k->is_string()) s.pubkey = k->get<std::string>();
    }
    s.current = app.context().identity.semver;
    s.current_text = app.context().identity.version;
    std::error_code ec;
    // Read at startup because the link names the removed file once an update has replaced the
    // program, and install needs the original folder and file name.
    s.exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) log::warn(kTarget, "cannot tell where this program is installed: {}", ec.message());
    return {};
  }

  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    const std::string cmd = invoke.command;
    // The thread gets its own shared reference to the state instead of the plugin pointer, so the
    // state outlives the plugin if a download is still running.
    auto state = state_;
    if (command == "check") {
      run([state, resolver = invoke.resolver] {
        auto found = check(*state);
        if (!found.ok()) return resolver.reject(found.error().short_form());
        // No update reaches the page as null, not as an error.
        resolver.resolve(found->value_or(nullptr));
      });
      return;
    }
    if (command != "download" && command != "install" && command != "download_and_install") {
      invoke.resolver.reject(fmt::format("Command {} not found", cmd));
      return;
    }
    auto rid = read_arg<std::uint64_t>(invoke.args, "rid", cmd);
    if (!rid.ok()) return invoke.resolver.reject(rid.error().short_form());
    std::optional<Channel> channel;
    if (command != "install") {
      auto arg = read_arg<std::optional<nlohmann::json>>(invoke.args, "onEvent", cmd);
      if (!arg.ok()) return invoke.resolver.reject(arg.error().short_form());
      if (*arg) {
        auto ch = Channel::from_arg(invoke, **arg);
        if (!ch.ok()) return invoke.resolver.reject(ch.error().short_form());
        channel = std::move(*ch);
      }
    }
    // "download" fetches, "install" puts the package in place, and "download_and_install" does
    // both under one id, with the second step skipped if the first fails.
    const bool fetch = command != "install";
    const bool put = command != "download";
    run([state, rid = *rid, channel, fetch, put, resolver = invoke.resolver] {
      Status s;
      if (fetch) s = download(*state, rid, channel);
      if (s.ok() && put) s = install(*state, rid);
      // Closed on success and failure alike, before the page's call is settled.
      if (channel) channel->close();
      if (!s.ok()) {
        log::error(kTarget, "{}", s.error().chain_text());
        return resolver.reject(s.error().chain_text());
      }
      resolver.resolve(nullptr);
    });
  }

 private:
  // Network and disk work stays off the main loop.
  template <class F>
  static void run(F&& f) {
    start_thread(std::forward<F>(f)).detach();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Plugin> updater_plugin(UpdaterOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

}  // namespace nembrosa::shell
