#include "core/staging.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/logging.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(kAlphabet.size() == 62);
// 62 << 26: the values below it map evenly onto the alphabet through `>> 26`.
constexpr std::uint32_t kRejectFrom = 0xF8000000u;

constexpr int kTempStagingAttempts = 8;
constexpr std::size_t kTempStagingRandomChars = 16;

// Straight from the kernel's CSPRNG: no user-space generator state, so nothing
// to share between threads and nothing a fork could duplicate into two
// processes handing out the same names.
void fill_random(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Predictable names in a shared folder would be a hole, not a glitch.
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string random_alphanumeric(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::array<std::uint32_t, 64> values{};
  while (out.size() < n) {
    const std::size_t want = std::min(values.size(), n - out.size());
    fill_random(values.data(), want * sizeof(std::uint32_t));
    for (std::size_t i = 0; i < want; ++i) {
      if (values[i] < kRejectFrom) out.push_back(kAlphabet[values[i] >> 26]);
    }
  }
  return out;
}

std::filesystem::path system_temp_dir(const EnvLookup& env) {
  if (auto dir = env("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

Status ensure_private_dir(const std::filesystem::path& path) {
  // OS failures come back as the bare OS error: the caller's log line already
  // names the folder.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // 0777 before the umask
    if (ec) return Error::from_errno(ec.value());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::last_os_error();

  // Everything from here works on the descriptor, so the folder checked is the
  // folder changed even if someone swaps the name meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Error("not a directory (or a symlink)");
    return Error::last_os_error();
  }
  const UniqueFd dir(fd);

  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Error::last_os_error();
  if (!S_ISDIR(st.st_mode)) return Error("not a directory (or a symlink)");
  // Private mode bits on a folder someone else owns keep nothing private:
  // its owner can open it up again at any time.
  if (st.st_uid != ::geteuid()) return Error("folder is not owned by this user");
  if (::fchmod(dir.get(), 0700) != 0) return Error::last_os_error();
  if (::fstat(dir.get(), &st) != 0) return Error::last_os_error();
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return Error("folder is not private to this user");
  return {};
}

Result<UniqueFd> create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error::last_os_error().context(fmt::format("cannot create {}", path.string()));
  return UniqueFd(fd);
}

StagingFolder::StagingFolder(EnvLookup env) : env_(std::move(env)) {}

void StagingFolder::set_location(const AppPaths& paths) {
  std::filesystem::path candidate;
  if (auto cache = paths.app_cache_dir()) {
    candidate = *cache / "staging";
  } else {
    log::error(kStagingTarget, "no app cache dir, using the fallback staging folder: {}",
               cache.error());
    candidate = cache_staging_dir();
  }

  std::lock_guard lock(path_mutex_);
  if (!staging_path_) {
    staging_path_ = std::move(candidate);
  } else if (*staging_path_ != candidate) {
    log::warn(kStagingTarget, "staging folder was used before it was initialised; keeping {}",
              staging_path_->string());
  }
}

std::filesystem::path StagingFolder::dir() {
  std::filesystem::path path;
  {
    std::lock_guard lock(path_mutex_);
    if (!staging_path_) staging_path_ = cache_staging_dir();
    path = *staging_path_;
  }

  if (verified_.load(std::memory_order_acquire)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
  }

  // The location itself fell back to the shared temp folder: it is used as it
  // is, never "repaired" (run as root, the chmod would close /tmp to everyone).
  if (is_last_resort(path)) return path;

  // Concurrent callers may check at the same time: mkdir accepts an existing
  // folder and a second chmod to 0700 changes nothing, so no lock is needed.
  if (auto status = ensure_private_dir(path); !status) {
    log::error(kStagingTarget, "staging folder {} is unusable: {}", path.string(), status.error());
    return temp_staging_dir();
  }
  verified_.store(true, std::memory_order_release);
  return path;
}

std::filesystem::path StagingFolder::cache_staging_dir() {
  std::optional<std::filesystem::path> base;
  if (auto xdg = env_("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = env_("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".cache";
  }
  // A relative base is not completed with the other variable: it is a broken
  // setting, and guessing could put the folder somewhere shared.
  if (base && base->is_absolute()) return *base / kAppIdentifier / "staging";
  return temp_staging_dir();
}

std::filesystem::path StagingFolder::temp_staging_dir() {
  std::call_once(temp_once_, [this] {
    const std::filesystem::path temp = system_temp_dir(env_);
    int last_error = 0;
    for (int attempt = 0; attempt < kTempStagingAttempts; ++attempt) {
      std::filesystem::path candidate =
          temp / (std::string(kTempStagingPrefix) + random_alphanumeric(kTempStagingRandomChars));
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        temp_staging_path_ = std::move(candidate);
        return;
      }
      last_error = errno;
    }
    log::debug(kStagingTarget, "last attempt in {} failed: {}", temp.string(),
               Error::from_errno(last_error));
    log::error(kStagingTarget, "could not create a private staging folder; using the temp dir");
    temp_staging_path_ = temp;
  });
  return temp_staging_path_;
}

bool StagingFolder::is_last_resort(const std::filesystem::path& path) const {
  const auto normal = [](const std::filesystem::path& p) {
    std::filesystem::path n = p.lexically_normal();
    // "/tmp/" and "/tmp" are the same folder.
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
  };
  const std::filesystem::path temp = system_temp_dir(env_);
  if (normal(path) == normal(temp)) return true;
  std::error_code ec;  // a folder that is missing is not the temp folder
  return std::filesystem::equivalent(path, temp, ec);
}

StagingFolder& process_staging_folder() {
  static StagingFolder instance(process_env());
  return instance;
}

std::filesystem::path staging_dir() { return process_staging_folder().dir(); }
void set_staging_location(const AppPaths& paths) { process_staging_folder().set_location(paths); }
std::filesystem::path cache_staging_dir() { return process_staging_folder().cache_staging_dir(); }
std::filesystem::path temp_staging_dir() { return process_staging_folder().temp_staging_dir(); }

}  // namespace nembrosa
