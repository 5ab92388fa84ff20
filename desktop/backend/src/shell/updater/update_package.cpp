/*
 * Reads an update manifest and its version, checks a package file against a signing key, and swaps
 * an unpacked package in for the program's folder. Verification reads the file in chunks and
 * checks two signatures: one over the package and one over the signature file's comment.
 * Installation makes no signature check of its own, so verification has to come before it. It
 * unpacks into a hidden folder beside the target and moves folders by rename, so a package that
 * fails to unpack does not touch the installed program.
 */
#include "update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fs_util.hpp"
#include "common/json_record.hpp"
#include "core/logging.hpp"

namespace nembrosa::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::updater";
// A package of the program's folder has a handful of files.
constexpr std::size_t kMaxPackageEntries = 10000;

Result<std::vector<unsigned char>> base64_decode(std::string_view text, std::string_view what) {
  // Room for the largest result: four characters give at most three bytes, and the extra 3 cover a
  // rest. 56 characters get 45 bytes, of which a 42-byte key uses 42. Line breaks in the text are
  // skipped; other stray characters fail the call.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error(fmt::format("{} is not valid Base64", what));
  }
  out.resize(len);
  return out;
}

// The lines of a signing-tool file, line ends dropped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A final line end adds no empty line: "a\r\nb\n" gives "a" and "b". Empty lines in the middle
  // are kept, so the line numbers the callers rely on hold.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

Result<std::string> decode_file_text(std::string_view base64, std::string_view what) {
  const auto bytes = NEMBROSA_TRY(base64_decode(base64, what));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  // Comes before parsing, so an oversized text costs no parser work.
  if (text.size() > kMaxManifestBytes)
    return Error(fmt::format("the update manifest is larger than {} bytes", kMaxManifestBytes));
  const json doc = NEMBROSA_TRY(parse_json_strict(text).context("the update manifest is not valid JSON"));
  auto manifest = JsonRead<UpdateManifest>::read(doc);
  if (!manifest.ok()) return std::move(manifest).error().context("the update manifest is not valid");
  // The parsed value is dropped; the call is here so that a returned manifest has a version
  // parse_version accepts.
  NEMBROSA_TRY(parse_version(manifest->version).context("the update manifest is not valid"));
  return manifest;
}

// Accepts exactly three runs of digits with an optional leading "v": "v1.10.0" gives 1, 10, 0,
// while "1.2" and "1.2.3-beta" are errors.
Result<SemVer> parse_version(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      // Stops at a tenth digit, so `value` stays below 1000000000 and cannot overflow.
      if (digits >= 9) return Error(fmt::format("version {} has a part that is too long", text));
      value = value * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
      ++digits;
    }
    if (digits == 0) return Error(fmt::format("version {} is not MAJOR.MINOR.PATCH", text));
    parts[i] = value;
    rest.remove_prefix(digits);
    if (i < 2) {
      if (!rest.starts_with('.')) return Error(fmt::format("version {} is not MAJOR.MINOR.PATCH", text));
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return Error(fmt::format("version {} is not MAJOR.MINOR.PATCH", text));
  return SemVer{parts[0], parts[1], parts[2]};
}

// Strict, so equal versions give false. Parts compare as numbers: 1.10.0 is newer than 1.9.9.
bool is_newer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

// The key is Base64 twice over: the whole file is encoded, and so is its second line. That line
// decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key itself.
Result<SigningKey> parse_signing_key(std::string_view file_base64) {
  const std::string text = NEMBROSA_TRY(decode_file_text(file_base64, "the update-signing key"));
  const auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return Error("the update-signing key is not a two-line public-key file");
  const auto raw = NEMBROSA_TRY(base64_decode(lines[1], "the update-signing key's second line"));
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return Error("the update-signing key is not an Ed25519 public key");
  SigningKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.public_key.data(), raw.data() + 10, 32);
  return key;
}

// The signature's second line decodes to 74 bytes: 2 for the algorithm, 8 for the key id, 64 for
// the signature. "ED" means that the signature covers a BLAKE2b hash of the package, "Ed" that it
// covers the whole file, which then has to be held in memory and so has its own limit. Success
// needs both this signature and the one over the comment.
Status verify_package_signature(const SigningKey& key, std::string_view signature_base64, const fs::path& file) {
  if (sodium_init() < 0) return Error("the signature library could not start");
  const std::string text = NEMBROSA_TRY(decode_file_text(signature_base64, "the package signature"));
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment:"))
    return Error("the package signature is not a signature file");
  const auto sig = NEMBROSA_TRY(base64_decode(lines[1], "the package signature"));
  if (sig.size() != 74 || sig[0] != 'E' || (sig[1] != 'd' && sig[1] != 'D'))
    return Error("the package signature is not an Ed25519 signature");
  // Compared before the package is read, so a wrong key gets its own message instead of a failed
  // verification.
  if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0)
    return Error("the package was signed with another key than this build's");
  const bool prehashed = sig[1] == 'D';

  const UniqueFd owned(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!owned.valid()) return Error(fmt::format("cannot read the package {}: {}", file.string(), std::strerror(errno)));
  const int fd = owned.get();
  struct stat st {};
  // Asks the open descriptor and not the path, so the size belongs to the very file that is read
  // below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return Error(fmt::format("the package {} is not a file", file.string()));
  const std::uint64_t limit = prehashed ? kMaxPackageBytes : kMaxLegacySignedBytes;
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    if (prehashed) return Error("the package is larger than any update package");
    return Error(fmt::format("the package is {} bytes and its signature is of the old whole-file kind, which is "
                             "checked only up to {} bytes; sign it with a prehashed signature",
                             st.st_size, kMaxLegacySignedBytes));
  }
  std::vector<unsigned char> message;
  if (!prehashed) message.reserve(static_cast<std::size_t>(st.st_size));
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> chunk(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(fmt::format("cannot read the package {}: {}", file.string(), std::strerror(errno)));
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // The file may grow while it is read.
    if (total > limit) return Error("the package grew while its signature was checked");
    if (prehashed) crypto_generichash_update(&hash, chunk.data(), static_cast<std::size_t>(got));
    else message.insert(message.end(), chunk.data(), chunk.data() + got);
  }
  if (prehashed) {
    // From here `message` is what was signed: the 64-byte hash in this case, the file's own bytes
    // in the other.
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&hash, message.data(), message.size());
  }
  if (crypto_sign_verify_detached(sig.data() + 10, message.data(), message.size(), key.public_key.data()) != 0)
    return Error("the package signature does not verify: the package is not the one that was signed");

  const auto global = NEMBROSA_TRY(base64_decode(lines[3], "the signature's trusted comment signature"));
  const std::string comment = lines[2].substr(std::string_view("trusted comment: ").size());
  // The second signature covers the first one's 64 bytes followed by the comment text, which ties
  // the comment to this package: a comment taken from another signature file fails.
  std::vector<unsigned char> signed_comment(sig.begin() + 10, sig.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (global.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(global.data(), signed_comment.data(), signed_comment.size(), key.public_key.data()) != 0)
    return Error("the package signature's trusted comment does not verify");
  return {};
}

// Looks in the program's folder and every folder above it: for /w/build/bin/app these are
// /w/build/bin, /w/build, /w and /. A folder that cannot be examined counts as holding neither
// marker.
bool runs_from_source_tree(const fs::path& exe) {
  std::error_code ec;
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec) || fs::exists(dir / ".git", ec)) return true;
    // The root is its own parent, so without this the loop would not end.
    if (dir == dir.root_path()) break;
  }
  return false;
}

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// A relative path of plain names: no root, no "." or "..", nothing empty.
bool plain_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // Runs once more when `start` equals the size, which is how the empty part after a trailing "/"
  // is seen. "bin/" passes, "bin//app" and "bin/../app" do not.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // A trailing "/" (a directory entry) leaves one empty part at the end.
    if ((part.empty() && end != name.size()) || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Status write_entry(archive* a, const fs::path& target, mode_t mode) {
  // A second entry of the same name fails on O_EXCL instead of replacing the first. The mask drops
  // set-id bits and write permission for group and others: 04775 becomes 0755.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0755);
  if (fd < 0) return Error(fmt::format("cannot create {}: {}", target.string(), std::strerror(errno)));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  Status status;
  la_int64_t written = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      status = Error(fmt::format("the package is damaged: {}", archive_error_string(a) ? archive_error_string(a) : "?"));
      break;
    }
    // Blocks have to follow each other without a gap, since the bytes are written one after
    // another and a hole would shift all that follows it.
    if (offset != written) {
      status = Error("the package holds a sparse file, which no program folder has");
      break;
    }
    const char* p = static_cast<const char*>(buf);
    std::size_t left = size;
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status = Error(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // The break in the write loop leaves just that loop; this one ends the entry. A partly written
    // file stays for install_package to remove with the whole staging folder.
    if (!status.ok()) break;
    written += static_cast<la_int64_t>(size);
  }
  if (status.ok() && ::fsync(fd) != 0) status = Error(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
  ::close(fd);
  return status;
}

Status unpack(const fs::path& package, const fs::path& into) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
    return Error(fmt::format("cannot open the package: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "?"));
  std::size_t entries = 0;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return Error(fmt::format("the package is damaged: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "?"));
    if (++entries > kMaxPackageEntries) return Error("the package holds more files than a program folder");
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    // The entry for the package's own top folder, often "./", has nothing left to create. It still
    // counts towards the entry limit.
    if (name.empty() || name == ".") continue;
    if (!plain_relative(name)) return Error(fmt::format("the package holds the path {}, outside its folder", name));
    const fs::path target = into / fs::path(name).relative_path();
    const mode_t type = archive_entry_filetype(entry);
    // One level is made at a time and files get no parents made for them, so a package must list
    // "lib/" before "lib/x". A folder listed twice is accepted.
    if (type == AE_IFDIR) {
      if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
        return Error(fmt::format("cannot create {}: {}", target.string(), std::strerror(errno)));
      continue;
    }
    // Symbolic links end here too, so no earlier entry can plant one that a later path would
    // follow out of `into`.
    if (type != AE_IFREG) return Error(fmt::format("the package holds {}, which is not a plain file or folder", name));
    // Adds the size from the header before the entry is written, so a package that would grow too
    // large is stopped before the data that passes the limit.
    total += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (total > 4 * kMaxPackageBytes) return Error("the package unpacks to more than any program folder");
    NEMBROSA_TRY(write_entry(a.get(), target, archive_entry_perm(entry)));
  }
  return {};
}

// A name beside `dir` that nothing uses yet.
Result<fs::path> fresh_sibling(const fs::path& dir, std::string_view tag) {
  // Beside `dir` so that the later rename stays within one parent folder; a rename cannot cross
  // file systems. For /opt/app and "update" the name is /opt/.app.update- and six characters that
  // mkdtemp fills in.
  std::string templ = (dir.parent_path() / ("." + dir.filename().string() + "." + std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr)
    return Error(fmt::format("cannot create a folder beside {}: {}", dir.string(), std::strerror(errno)));
  return fs::path(templ);
}

}  // namespace

// Everything that can be wrong with the package is found in the staging folder, before the first
// rename. Then two renames do the swap: the installed folder goes aside, and the staged one takes
// its name.
Status install_package(const fs::path& package, const fs::path& install_dir,
                       std::initializer_list<std::string_view> required) {
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec)) return Error(fmt::format("{} is not the program's folder", install_dir.string()));
  const fs::path staged = NEMBROSA_TRY(fresh_sibling(install_dir, "update"));
  // A folder that cannot be removed is logged and does not change the outcome.
  auto discard = [&](const fs::path& p) {
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) log::warn(kTarget, "could not remove {}: {}", p.string(), rm.message());
  };
  if (auto s = unpack(package, staged); !s.ok()) {
    discard(staged);
    return std::move(s).error().context("the update was not installed; the program is unchanged");
  }
  for (auto name : required) {
    const fs::path p = staged / name;
    struct stat st{};
    // lstat does not follow links, so a link by a required name does not count; the owner's
    // execute bit has to be set as well.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
      discard(staged);
      return Error(fmt::format("the package holds no program file {}", name))
          .context("the update was not installed; the program is unchanged");
    }
  }
  ::chmod(staged.c_str(), 0755);
  // mkdtemp finds an unused name, and the empty folder is removed again so that the installed one
  // can take that name.
  const fs::path old = NEMBROSA_TRY(fresh_sibling(install_dir, "old"));
  ::rmdir(old.c_str());
  if (::rename(install_dir.c_str(), old.c_str()) != 0) {
    // Saved first, because removing the staging folder can overwrite errno.
    const int err = errno;
    discard(staged);
    return Error(fmt::format("cannot move {} aside: {}", install_dir.string(), std::strerror(err)))
        .context("the update was not installed; the program is unchanged");
  }
  if (::rename(staged.c_str(), install_dir.c_str()) != 0) {
    const int err = errno;
    // Puts the former program back under its name. If that fails too, the log line says where its
    // folder is, and that folder is not removed.
    if (::rename(old.c_str(), install_dir.c_str()) != 0)
      log::error(kTarget, "could not put {} back from {}: {}", install_dir.string(), old.string(), std::strerror(errno));
    discard(staged);
    return Error(fmt::format("cannot move the new program into {}: {}", install_dir.string(), std::strerror(err)))
        .context("the update was not installed; the program is unchanged");
  }
  // The running program still has its files open; the names can go.
  discard(old);
  log::info(kTarget, "installed the update into {}", install_dir.string());
  return {};
}

}  // namespace nembrosa::shell
