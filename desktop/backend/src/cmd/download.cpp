/*
 * Binds the download routine to the application and looks after the files in the models folder.
 * download_model validates the URL and the target before it starts a transfer through the
 * callbacks of download_env. The cleanup first proves that the given folder is the models folder,
 * then feeds its listing to remove_partial_files, which deletes the leftovers and reports what
 * went. Checking model files only reads them and puts each failure into the reply instead of
 * rejecting the call.
 */
#include "cmd/download.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "cmd/app.hpp"
#include "cmd/model_paths.hpp"
#include "cmd/settings.hpp"
#include "core/logging.hpp"
#include "desktop_integration/progress.hpp"
#include "server/text_util.hpp"

namespace nembrosa {

Result<std::vector<std::string>> cleanup_partial_downloads(const std::filesystem::path& folder,
                                                           const std::filesystem::path& models_folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Both folders are resolved before they are compared, so a symbolic link or a ".." in one
  // spelling does not make the same folder look different.
  const fs::path canonical = fs::canonical(folder, ec);
  // A folder that does not exist has nothing to clean, which is an empty result and not an error.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) {
    return Error::from_errno(ec.value()).context(fmt::format("Failed to read the models folder {}", folder.string()));
  }
  const fs::path models = fs::canonical(models_folder, ec);
  if (ec) return Error::from_errno(ec.value()).context("Failed to resolve the models folder");
  // The folder name comes from the page; this comparison confines the deletion below to the models
  // folder.
  if (canonical != models) return Error(fmt::format("{} is not the models folder", folder.string()));

  // The handle closes on every return below, and a null one is not passed to closedir.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(canonical.c_str()), ::closedir);
  if (!dir) {
    // errno is saved at once, because later calls may overwrite it.
    const int err = errno;
    // The folder can vanish between resolving and opening it; that counts as empty too.
    if (err == ENOENT) return std::vector<std::string>{};
    return Error::from_errno(err).context(fmt::format("Failed to read the models folder {}", folder.string()));
  }
  const auto next = [d = dir.get()]() -> std::optional<Result<std::string>> {
    for (;;) {
      // readdir returns null both at the end and on failure and sets errno only on failure, so
      // errno has to be cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno == 0) return std::nullopt;
        return Result<std::string>(Error::last_os_error());
      }
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") return Result<std::string>(std::string(name));
    }
  };
  return remove_partial_files(canonical, next);
}

std::vector<std::string> remove_partial_files(const std::filesystem::path& folder,
                                              const std::function<std::optional<Result<std::string>>()>& next) {
  // A listing that keeps failing is not going to recover: stop after this many in a row.
  constexpr int kMaxFailuresInARow = 16;
  std::vector<std::string> removed;
  int failures = 0;
  while (auto entry = next()) {
    if (!entry->ok()) {
      log::warn(kDownloadTarget, "skipped an entry of the models folder that cannot be read: {}",
                entry->error().short_form());
      // Only consecutive failures count: 15 unreadable entries followed by a readable one start
      // again from 0, while a 16th in a row ends the loop. Files removed up to then are still
      // returned.
      if (++failures == kMaxFailuresInARow) break;
      continue;
    }
    failures = 0;
    const std::filesystem::path path = folder / **entry;
    // Only the last suffix counts: "a.bin.part" is taken and "a.part.bin" is kept. A file named
    // just ".part" has no extension by this rule and is kept as well.
    if (path.extension() != ".part") continue;
    // unlink, not fs::remove: a folder named *.part is not ours to take.
    if (::unlink(path.c_str()) != 0) {
      log::warn(kDownloadTarget, "failed to remove the stale download {}: {}", path.string(),
                Error::last_os_error().short_form());
      continue;
    }
    // Only files really unlinked are listed. Names on disk may hold any bytes, but the JSON reply
    // needs valid UTF-8, so the reported path can differ from the real one.
    removed.push_back(server::lossy_utf8(path.native()));
  }
  return removed;
}

nlohmann::ordered_json check_model_file_entry(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined reports size 0. The size is filled in whether or not the file
  // passes the check.
  const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto checked = check_model_file(path);
  nlohmann::ordered_json entry;
  entry["path"] = path;
  entry["valid"] = checked.ok();
  entry["size"] = size;
  entry["reason"] = checked.ok() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(checked.error().short_form());
  return entry;
}

DownloadEnv download_env(const shell::App& app) {
  DownloadEnv env;
  // Each callback holds its own copy of the app, so the environment does not depend on the
  // caller's reference staying alive.
  env.main_window_exists = [app] { return app.get_window("main").has_value(); };
  env.emit = [app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); };
  env.set_progress = [app](std::optional<double> value) { return set_progress(app, value); };
  env.listen_abort = [app](std::function<void()> on_abort) {
    // The event's payload is ignored. The id returned here is the one unlisten expects.
    return app.listen("abort_download", [on_abort = std::move(on_abort)](const nlohmann::json&) { on_abort(); });
  };
  env.unlisten = [app](std::uint64_t id) { app.unlisten(id); };
  env.trust = command_settings(app)->trust;
  return env;
}

Result<bool> download_to_file(const shell::App& app, const std::string& url, const std::filesystem::path& target,
                              const DownloadIntegrity& integrity, bool show_taskbar_progress) {
  return download_to_file(download_env(app), url, target, integrity, show_taskbar_progress);
}

namespace cmd {

void download_model(shell::Invoke invoke, DownloadModelArgs args) {
  log::debug(kDownloadTarget, "Download model invoked! with path {}", args.path);
  const shell::App app = invoke.handle();
  auto url = check_model_url(args.url);
  if (!url.ok()) return invoke.resolver.reject_error(url.error());
  auto models = resolve_models_folder(app);
  if (!models.ok()) return invoke.resolver.reject_error(models.error());
  auto target = model_download_target(args.path, *models);
  if (!target.ok()) return invoke.resolver.reject_error(target.error());
  // The result is true when the download was cancelled, so cancelling is a normal reply and not an
  // error. A call without integrity data uses a default DownloadIntegrity.
  auto cancelled = download_to_file(app, *url, *target, args.integrity.value_or(DownloadIntegrity{}), true);
  if (!cancelled.ok()) return invoke.resolver.reject_error(cancelled.error());
  nlohmann::ordered_json reply;
  reply["status"] = *cancelled ? "cancelled" : "completed";
  // The path is echoed as the page sent it, not as the resolved target, and is left out after a
  // cancel.
  if (!*cancelled) reply["path"] = args.path;
  invoke.resolver.resolve_ordered(reply);
}

void cleanup_partial_downloads(shell::Invoke invoke, CleanupPartialDownloadsArgs args) {
  auto models = resolve_models_folder(invoke.handle());
  if (!models.ok()) return invoke.resolver.reject_error(models.error());
  auto removed = nembrosa::cleanup_partial_downloads(args.folder, *models);
  if (!removed.ok()) return invoke.resolver.reject_error(removed.error());
  invoke.resolver.resolve(*removed);
}

void check_model_files(shell::Invoke invoke, CheckModelFilesArgs args) {
  // Starts as an explicit array so that an empty list of paths replies [] and not null. Entries
  // follow the order of the request, duplicates included.
  nlohmann::ordered_json reply = nlohmann::ordered_json::array();
  for (const auto& path : args.paths) reply.push_back(check_model_file_entry(path));
  invoke.resolver.resolve_ordered(reply);
}

}  // namespace cmd

}  // namespace nembrosa
