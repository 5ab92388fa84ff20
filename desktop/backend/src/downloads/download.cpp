/*
 * Downloads a file into a partial file beside its target, checks it, and then renames it into
 * place. download_to_file drives the sequence: a leftover partial file that passes the checks is
 * published without a transfer; otherwise fetch streams the body to disk and ends with
 * verify_download, and publish_download does the renaming. An abort reaches the running transfer
 * through a stop token shared with the listener. Events, progress and client settings all come in
 * through DownloadEnv.
 */
#include "downloads/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stop_token>
#include <thread>
#include <vector>

#include <sodium.h>

#include "common/ascii.hpp"
#include "common/fs_util.hpp"
#include "core/command_error.hpp"
#include "core/logging.hpp"

namespace nembrosa {

namespace {

constexpr std::size_t kHashRead = 1024 * 1024;
// Attempts in total, the first included, so publish_download pauses at most four times.
constexpr int kPublishAttempts = 5;
// A name taken again each time it is freed is someone's attack, not a race.
constexpr int kCreateAttempts = 3;

// Takes the final name, not the partial one: "model.GGUF" is a model, but "model.GGUF.part" has
// the extension ".part" and would skip the model checks.
bool is_model_target(const std::filesystem::path& target) {
  const std::string ext = ascii_lower(target.extension().string());
  return ext == ".bin" || ext == ".gguf";
}

void send_event(const DownloadEnv& env, std::string_view event, const nlohmann::json& payload) {
  if (env.main_window_exists()) env.emit(event, payload);
}

// A taskbar that cannot be updated is logged and goes no further, so it does not end the download.
void report_progress(const DownloadEnv& env, std::optional<double> value) {
  if (auto s = env.set_progress(value); !s.ok()) log_error(std::move(s).error());
}

// The result of one transfer. An error is set only together with Failed, which lets
// download_to_file tell a cancel from a failure; the defaults mean success, so fetch ends with an
// empty pair of braces.
struct Fetched {
  DownloadOutcome outcome = DownloadOutcome::Completed;
  std::optional<Error> error;
};

Fetched failed(Error e) { return {DownloadOutcome::Failed, std::move(e)}; }

// The partial file, made anew and exclusively: a regular file in its way
// (left by a crash, or a hard link planted after the checks) is unlinked,
// which never touches the bytes of its other names; a symbolic link or
// anything else there is refused.
Result<UniqueFd> create_part(const std::filesystem::path& part) {
  const auto refused = [&](Error e) {
    return std::move(e).context(fmt::format("Failed to create file {}", part.string()));
  };
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // O_EXCL fails if the name exists in any form, a dangling link included, so a descriptor
    // obtained here belongs to a file this call has just made. O_CLOEXEC keeps it out of programs
    // the process starts.
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.valid()) return fd;
    if (errno != EEXIST) return refused(Error::last_os_error());
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) {
      // The name was freed between open and lstat; trying again is enough, though it uses up one
      // of the attempts.
      if (errno == ENOENT) continue;
      return refused(Error::last_os_error());
    }
    if (!S_ISREG(st.st_mode)) return refused(Error("something other than a regular file is at its name"));
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return refused(Error::last_os_error());
  }
  return refused(Error("its name is taken again each time it is freed"));
}

// Steps from the request to the verified partial file; the file and the
// transfer are closed when it returns.
Fetched fetch(const DownloadEnv& env, const std::string& url, const std::filesystem::path& target,
              const std::filesystem::path& part, const DownloadIntegrity& integrity, bool show_taskbar_progress,
              std::stop_token stop) {
  auto client = net::build_download_client(env.trust, env.client_options);
  if (!client.ok()) return failed(std::move(client).error());
  net::HttpsRequest request;
  request.url = url;
  // The token lets an abort end the wait for an answer as well; a successful result that holds no
  // response means just that.
  auto sent = client->send(request, stop);
  if (!sent.ok()) return failed(std::move(sent).error());
  if (!*sent) return {DownloadOutcome::Cancelled, std::nullopt};
  net::HttpsResponse& response = **sent;
  // Checked before the partial file is created, so the body of an error answer is not stored as if
  // it were the download.
  if (auto e = error_for_status(response, url)) return failed(std::move(*e));

  const std::optional<std::uint64_t> length = response.content_length();
  // A Content-Length of 0 is handled like a missing one: no comparison with the bytes received and
  // no percentage, which would divide by zero. A body that really is empty is refused later by
  // verify_download.
  const std::uint64_t total = length.value_or(0);
  const bool length_known = total != 0;
  // Never through a link, whatever was planted after the checks.
  auto created = create_part(part);
  if (!created.ok()) return failed(std::move(created).error());
  UniqueFd fd = std::move(*created);
  std::uint64_t downloaded = 0;
  std::uint64_t last_reported = 0;

  // Each chunk is written before the next is asked for, so memory use does not grow with the size
  // of the file. The only way on to the checks below is the End chunk; a cancel or an error
  // returns from inside the loop.
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk.ok()) return failed(std::move(chunk).error().context("Error while downloading file"));
    if (chunk->kind == net::BodyChunk::Kind::Cancelled) return {DownloadOutcome::Cancelled, std::nullopt};
    if (chunk->kind == net::BodyChunk::Kind::End) break;
    if (const int err = write_all(fd.get(), chunk->bytes); err != 0) {
      return failed(Error::from_errno(err).context(fmt::format("Error while writing to file {}", part.string())));
    }
    downloaded += chunk->bytes.size();
    // Past what the answer or the caller expects, it cannot end well: stop now.
    if (length_known && downloaded > total) {
      return failed(Error(fmt::format("Incomplete download: expected {} bytes, received {}", total, downloaded)));
    }
    if (integrity.size && downloaded > *integrity.size) {
      return failed(Error(
          fmt::format("Incomplete download: expected {} bytes, the file holds {}", *integrity.size, downloaded)));
    }
    // Reports only after more than kDownloadReportStep bytes since the last report, so that small
    // chunks do not flood the interface. The last stretch may go unreported. With 50 of 200 bytes
    // received the percentage is 25.0.
    if (total != 0 && downloaded > last_reported + kDownloadReportStep) {
      const double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
      log::trace(kDownloadTarget, "percentage: {}", percent);
      if (show_taskbar_progress) report_progress(env, percent);
      send_event(env, "download_progress", nlohmann::json::array({downloaded, total}));
      last_reported = downloaded;
    }
  }

  // The end of the body alone does not prove that everything came: 900 bytes of an announced 1000
  // fail here.
  if (length_known && downloaded != total) {
    return failed(Error(fmt::format("Incomplete download: expected {} bytes, received {}", total, downloaded)));
  }
  if (!length) log::warn(kDownloadTarget, "no Content-Length for {}, falling back to content verification", url);
  // The bytes have to reach the disk before the rename; otherwise a power cut could leave the
  // final name on a file whose contents were never written.
  if (::fsync(fd.get()) != 0) {
    return failed(Error::last_os_error().context(fmt::format("Failed to flush file {} to disk", part.string())));
  }
  // Closed first, because verify_download opens the file again by its path and reads back what was
  // stored.
  fd.reset();
  if (auto v = verify_download(part, target, integrity); !v.ok()) return failed(std::move(v).error());
  return {};
}

// Why a leftover partial file cannot be published as it is, if it cannot.
std::optional<Error> leftover_refusal(const std::filesystem::path& part, const std::filesystem::path& target,
                                      const DownloadIntegrity& integrity) {
  // Zeroed, so that if lstat fails the link count stays 0 and the error comes from the checks
  // below. lstat, unlike stat, describes a symbolic link itself and not the file it leads to.
  struct stat st {};
  if (::lstat(part.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error(fmt::format("{} is not a regular file", part.string()));
  }
  // Another name of the same file may be anyone's: it is not ours to publish.
  if (st.st_nlink > 1) return Error(fmt::format("{} has other names", part.string()));
  // Without these a cut-off file can pass the magic and size floor.
  if (!integrity.size && !integrity.sha256) return Error("no expected size or SHA-256 to check it against");
  if (auto v = verify_download(part, target, integrity); !v.ok()) return std::move(v).error();
  return std::nullopt;
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::last_os_error();
  return {};
}

// One try at moving the partial file to its final name. If nothing is there, a single rename does
// it. Otherwise "model.bin" first becomes "model.bin.backup", then "model.bin.part" becomes
// "model.bin", so the old contents still exist under one of the names if the second step fails.
Status publish_attempt(const std::filesystem::path& part, const std::filesystem::path& target,
                       const PublishOps& ops) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    return ops.rename(part, target).context(fmt::format("Failed to move download to {}", target.string()));
  }
  const std::filesystem::path backup = with_suffix(target, ".backup");
  NEMBROSA_TRY(ops.remove(backup));
  NEMBROSA_TRY(ops.rename(target, backup)
                   .context(fmt::format("Failed to prepare existing file {} for replacement", target.string())));
  auto moved = ops.rename(part, target);
  if (moved.ok()) return ops.remove(backup);
  // Puts the old file back under its name. The error returned is that of the failed move in either
  // case; a failed restore is added to its text, since the old file is then to be found under the
  // backup name.
  if (auto restored = ops.rename(backup, target); !restored.ok()) {
    return std::move(moved).error().context(fmt::format("Failed to publish {} and failed to restore the previous file: {}",
                                                        target.string(), restored.error().chain_text()));
  }
  return std::move(moved).error().context(fmt::format("Failed to replace file {}", target.string()));
}

}  // namespace

// The texts go out in the "download_finished" event, so whatever reads that event depends on them.
// The return after the switch covers a value outside the enumeration.
std::string_view download_outcome_name(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::Completed:
      return "completed";
    case DownloadOutcome::Cancelled:
      return "cancelled";
    case DownloadOutcome::Failed:
      return "failed";
  }
  return "failed";
}

// Appends to the full name and does not replace the extension: "model.bin" with ".part" gives
// "model.bin.part", so "model.bin" and "model.gguf" do not share a partial file. The result stays
// in the same directory, as rename cannot move a file between filesystems.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string s = path.native();
  s.append(suffix);
  return s;
}

// A path that ends in a slash, such as "/models/", has no file name, so the whole path is shown.
std::string download_display_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // Invalid UTF-8 replaced the way the JSON writer replaces it.
  const nlohmann::json text(name.empty() ? path.native() : name.native());
  // By default dump throws on invalid UTF-8. Writing with replacement and parsing the result back
  // gives a name that can go into any event.
  return nlohmann::json::parse(text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
}

bool is_symlink(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A missing file counts as success, so callers need not look first. A symbolic link is removed
// itself, never the file it points to; a directory is an error.
Status remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Error::last_os_error().context(fmt::format("Failed to remove file {}", path.string()));
}

// A quick plausibility test: the size floor, then the first four bytes. Nothing after those is
// looked at, so the exact size and the hash are left to verify_download.
Status check_model_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error::last_os_error().context(fmt::format("Failed to read the size of {}", path.string()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kModelMinBytes) {
    return Error(fmt::format("The model file {} is only {} bytes, so it is incomplete or corrupt", path.string(), size));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::last_os_error().context(fmt::format("Failed to open {}", path.string()));
  std::array<unsigned char, 4> magic{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until all four are there; an end of file before that is an error of its own.
  while (got < magic.size()) {
    const ssize_t r = ::read(fd.get(), magic.data() + got, magic.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      Error cause = r < 0 ? Error::last_os_error() : Error("the file ends before its header");
      return std::move(cause).context(fmt::format("Failed to read the header of {}", path.string()));
    }
    got += static_cast<std::size_t>(r);
  }
  // "lmgg" is the GGML magic stored little-endian.
  constexpr std::array<unsigned char, 4> kGgml{'l', 'm', 'g', 'g'};
  constexpr std::array<unsigned char, 4> kGguf{'G', 'G', 'U', 'F'};
  if (magic == kGgml || magic == kGguf) return {};
  return Error(fmt::format("The model file {} does not start with the GGML or GGUF magic ([{:02x}, {:02x}, {:02x}, "
                           "{:02x}]), so it is corrupt or not a model",
                           path.string(), magic[0], magic[1], magic[2], magic[3]));
}

// Goes from cheap to costly: size, then model header, then the hash over the whole file. A file of
// 900 bytes where 1000 are expected is refused without being opened. The target serves for the
// file type and the messages; the bytes come from the file.
Status verify_download(const std::filesystem::path& file, const std::filesystem::path& target,
                       const DownloadIntegrity& integrity) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return Error::last_os_error().context(fmt::format("Failed to read the size of {}", file.string()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return Error(fmt::format("The download of {} is empty", target.string()));
  if (integrity.size && *integrity.size != size) {
    return Error(fmt::format("Incomplete download: expected {} bytes, the file holds {}", *integrity.size, size));
  }
  if (is_model_target(target)) NEMBROSA_TRY(check_model_file(file));
  if (!integrity.sha256) return {};

  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::last_os_error().context(fmt::format("Failed to open {}", file.string()));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Hashed piece by piece through one buffer, so even a model of several gigabytes takes no more
  // than 1 MiB here.
  std::vector<unsigned char> buffer(kHashRead);
  while (true) {
    const ssize_t r = ::read(fd.get(), buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::last_os_error().context(fmt::format("Failed to read {} while hashing", file.string()));
    if (r == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(r));
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  // Two digits for each of the 32 bytes and the terminating zero that sodium_bin2hex writes: 65 in
  // all.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  const std::string got(hex.data());
  // sodium_bin2hex writes lower-case digits, so the expected value is lowered too and may be given
  // in either case.
  if (ascii_lower(*integrity.sha256) != got) {
    return Error(fmt::format("Corrupt download: expected sha256 {}, got {}", *integrity.sha256, got));
  }
  return {};
}

PublishOps real_publish_ops() { return PublishOps{rename_path, remove_file_if_exists}; }

Status publish_download(const std::filesystem::path& part, const std::filesystem::path& target,
                        const PublishOps& ops) {
  // The loop ends only by the return: on success, or with the error of the fifth attempt and no
  // pause after it. The pauses block the calling thread.
  for (int attempt = 1;; ++attempt) {
    auto done = publish_attempt(part, target, ops);
    if (done.ok() || attempt == kPublishAttempts) return done;
    log::warn(kDownloadTarget, "publish attempt {} for {} failed: {}", attempt, target.string(),
              done.error().chain_text());
    std::this_thread::sleep_for(ops.pause);
  }
}

// Gives false once the target is in place and true when the download was cancelled; everything
// else is an error.
Result<bool> download_to_file(const DownloadEnv& env, const std::string& url, const std::filesystem::path& target,
                              const DownloadIntegrity& integrity, bool show_taskbar_progress) {
  const std::filesystem::path part = with_suffix(target, ".part");
  const std::string name = download_display_name(target);
  send_event(env, "download_started", {{"filename", name}, {"total", 0}});

  struct stat st {};
  // A run that ended between the transfer and the rename leaves a complete partial file, which can
  // be published without asking the server again. One that is refused is deleted, and if that
  // fails the call ends before any request is made.
  if (::lstat(part.c_str(), &st) == 0) {
    if (auto refusal = leftover_refusal(part, target, integrity); !refusal) {
      log::info(kDownloadTarget, "publishing the leftover download of {}", target.string());
      NEMBROSA_TRY(publish_download(part, target));
      return false;
    } else {
      log::warn(kDownloadTarget, "discarding the leftover download of {}: {}", target.string(), refusal->chain_text());
      NEMBROSA_TRY(remove_file_if_exists(part));
    }
  }

  // The listener only clears the bar, sets the flag and wakes the transfer.
  std::stop_source cancel;
  // Copies of a stop_source share one state, so a stop requested on the captured copy reaches the
  // token handed to fetch. The lambda is mutable because request_stop is not a const member.
  const std::uint64_t listener =
      env.listen_abort([cancel, set_progress = env.set_progress, show_taskbar_progress]() mutable {
        if (show_taskbar_progress) {
          if (auto s = set_progress(std::nullopt); !s.ok()) log_error(std::move(s).error());
        }
        cancel.request_stop();
      });

  Fetched fetched = fetch(env, url, target, part, integrity, show_taskbar_progress, cancel.get_token());
  // An abort that arrives after the last chunk, for instance during hashing, still counts as a
  // cancel. A transfer that failed keeps its error even if an abort came as well.
  if (!fetched.error && cancel.stop_requested()) fetched.outcome = DownloadOutcome::Cancelled;

  // Reached for every outcome, since fetch hands back its failures as a value: the listener is
  // removed and the bar cleared before any return below.
  env.unlisten(listener);
  if (show_taskbar_progress) report_progress(env, std::nullopt);
  send_event(env, "download_finished", {{"filename", name}, {"outcome", download_outcome_name(fetched.outcome)}});

  if (fetched.outcome != DownloadOutcome::Completed) {
    // A failed removal is only logged, so that the caller gets the error of the transfer itself.
    if (auto removed = remove_file_if_exists(part); !removed.ok()) log_error(std::move(removed).error());
    if (fetched.error) return std::move(*fetched.error);
    return true;
  }
  NEMBROSA_TRY(publish_download(part, target));
  return false;
}

}  // namespace nembrosa
