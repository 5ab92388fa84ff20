// Update packages: manifests, signatures made by the real signing tool, and
// installs that swap a program folder or leave it untouched.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "shell/updater/update_fetch.hpp"
#include "shell/updater/update_package.hpp"
#include "support/temp_dir.hpp"

namespace nembrosa::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Encodes with libsodium in the standard alphabet with padding, which is the form handed to
// parse_signing_key and verify_package_signature below.
std::string base64(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL, which must not stay in the string: 3 input bytes give
  // 4 characters plus the NUL, so 5 becomes 4. Empty input gives 1 and ends as an empty string.
  out.resize(out.size() - 1);
  return out;
}

// A key pair of the signing tool, without a password.
struct ToolKey {
  fs::path pub, sec;
  // Encodes the whole key file, its comment line included, so the key inside ends up encoded
  // twice.
  std::string pub_base64() const { return base64(read_file(pub)); }
};

// Makes the pair `name`.pub and `name`.key in `dir`. A test can hold several keys in one folder as
// long as their names differ.
ToolKey make_key(const fs::path& dir, std::string_view name) {
  ToolKey k{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
  // The paths are in single quotes because std::system hands the line to a shell, so spaces in the
  // temporary path do no harm.
  const std::string cmd = fmt::format("'{}' -G -W -p '{}' -s '{}' >/dev/null 2>&1", NEMBROSA_MINISIGN, k.pub.string(), k.sec.string());
  // ASSERT macros need a function that returns void, so the failure is only recorded here and the
  // caller goes on with paths that may not exist.
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "the signing tool could not make a key";
  return k;
}

// The Base64 of the signature file, as a manifest carries it; `legacy` signs the bytes themselves.
std::string sign(const ToolKey& k, const fs::path& file, bool legacy = false) {
  const fs::path sig = file.string() + ".minisig";
  // An earlier call may have signed the same file. Without this removal a failed run of the tool
  // would return that older signature.
  fs::remove(sig);
  // The tool writes its result next to the file with ".minisig" appended, the path held in `sig`.
  // The trusted comment "test release" is looked up again by the test that edits it, so the two
  // texts must stay equal.
  const std::string cmd = fmt::format("'{}' -S {} -s '{}' -m '{}' -t 'test release' >/dev/null 2>&1", NEMBROSA_MINISIGN,
                                      legacy ? "-l" : "", k.sec.string(), file.string());
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "the signing tool could not sign";
  return base64(read_file(sig));
}

TEST(UpdateManifest, VersionsCompareAsNumbers) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A leading "v" is accepted, but exactly three numeric parts are required: a suffix, an empty
  // part or a letter makes the text invalid.
  for (const Case& c : {Case{"1.2.1", true}, Case{"v10.0.3", true}, Case{"1.2", false}, Case{"1.2.1-beta", false},
                        Case{"1..1", false}, Case{"", false}, Case{"1.2.x", false}}) {
    EXPECT_EQ(parse_version(c.text).ok(), c.valid) << c.text;
  }
  // Compared as text, "1.10.0" would sort before "1.9.9", because '1' is less than '9' in the
  // second part. As numbers, 10 is greater than 9.
  EXPECT_TRUE(is_newer(*parse_version("1.10.0"), *parse_version("1.9.9")));
  EXPECT_TRUE(is_newer(*parse_version("2.0.0"), *parse_version("1.99.99")));
  // Equal versions are not newer, so a copy that is up to date is not offered its own version
  // again.
  EXPECT_FALSE(is_newer(*parse_version("1.2.1"), *parse_version("1.2.1")));
  EXPECT_FALSE(is_newer(*parse_version("1.2.0"), *parse_version("1.2.1")));
}

TEST(UpdateManifest, ReadsOnlyWellFormedManifests) {
  auto m = parse_update_manifest(
      R"({"version":"1.3.0","date":"2026-12-01T10:00:00Z","notes":"Faster","url":"https://u.example/p.tar.gz","signature":"c2ln"})");
  ASSERT_TRUE(m.ok()) << m.error().chain_text();
  EXPECT_EQ(m->version, "1.3.0");
  EXPECT_EQ(m->notes, "Faster");
  EXPECT_EQ(m->url, "https://u.example/p.tar.gz");

  struct Bad {
    std::string text;
    // A piece of the expected error chain. It ties each refusal to its own cause, so a text
    // refused for another reason still fails the test.
    const char* says;
  };
  // With a repeated "version", a lenient reader would silently pick one of 1.3.0 and 9.9.9. The
  // last text is well formed, and its 70000-byte signature is what makes it too large.
  for (const Bad& b : {Bad{R"({"version":"1.3.0","version":"9.9.9","url":"https://x","signature":"s"})", "duplicate field"},
                       Bad{R"({"url":"https://x","signature":"s"})", "version"},
                       Bad{R"({"version":"latest","url":"https://x","signature":"s"})", "MAJOR.MINOR.PATCH"},
                       Bad{"[1,2", "not valid JSON"},
                       Bad{std::string(R"({"version":"1.3.0","url":"https://x","signature":")") + std::string(70000, 'a') + "\"}",
                           "larger than"}}) {
    auto r = parse_update_manifest(b.text);
    ASSERT_FALSE(r.ok()) << b.says;
    EXPECT_NE(r.error().chain_text().find(b.says), std::string::npos) << r.error().chain_text();
  }
}

class UpdateSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 0 the first time and 1 when the library is already initialised, which
    // happens from the second test of this process on. Only -1 is a failure.
    ASSERT_GE(sodium_init(), 0);
    key_ = make_key(dir_.path(), "release");
    package_ = dir_.path() / "package.tar.gz";
    write_file(package_, std::string("the exact bytes of a package\n") + std::string(100000, 'p'));
  }
  // Each test gets a new fixture, hence a new folder with its own key and package, and the folder
  // goes with the fixture.
  TempDir dir_{"nembrosa-update-sig"};
  ToolKey key_;
  fs::path package_;
};

TEST_F(UpdateSignature, VerifiesTheToolsSignaturesOverTheExactBytes) {
  auto key = parse_signing_key(key_.pub_base64());
  ASSERT_TRUE(key.ok()) << key.error().chain_text();
  // The tool signs a hash of the file by default and the bytes themselves with "-l". One public
  // key has to verify both kinds.
  for (bool legacy : {false, true}) {
    const std::string sig = sign(key_, package_, legacy);
    EXPECT_TRUE(verify_package_signature(*key, sig, package_).ok()) << "legacy=" << legacy;
  }
  const std::string sig = sign(key_, package_);
  // One byte changed after signing.
  std::string bytes = read_file(package_);
  // Offset 50000 lies in the run of 'p', so one 'p' turns into 'q'. The length stays 100029 bytes,
  // and the content alone can give the change away.
  bytes[50000] ^= 1;
  write_file(package_, bytes);
  auto tampered = verify_package_signature(*key, sig, package_);
  ASSERT_FALSE(tampered.ok());
  EXPECT_NE(tampered.error().chain_text().find("does not verify"), std::string::npos);
}

TEST_F(UpdateSignature, RefusesOtherKeysEditedCommentsAndNonsense) {
  const ToolKey other = make_key(dir_.path(), "other");
  auto key = parse_signing_key(key_.pub_base64());
  ASSERT_TRUE(key.ok());
  // The signature is valid in itself and covers the right bytes. The error has to name the key as
  // the cause instead of reporting a damaged package.
  auto by_other = verify_package_signature(*key, sign(other, package_), package_);
  ASSERT_FALSE(by_other.ok());
  EXPECT_NE(by_other.error().chain_text().find("another key"), std::string::npos);

  // The trusted comment is signed too: changing it is noticed.
  sign(key_, package_);
  // Reads the file that sign() left beside the package, because the edit needs the plain text and
  // not the Base64 that sign() returns.
  std::string sig_file = read_file(package_.string() + ".minisig");
  const auto at = sig_file.find("test release");
  ASSERT_NE(at, std::string::npos);
  // "test" and "best" are equally long, so just one letter differs and the layout of the signature
  // file stays intact. The signature over the package itself still holds.
  sig_file.replace(at, 4, "best");
  auto edited = verify_package_signature(*key, base64(sig_file), package_);
  ASSERT_FALSE(edited.ok());
  EXPECT_NE(edited.error().chain_text().find("trusted comment"), std::string::npos);

  EXPECT_FALSE(verify_package_signature(*key, "", package_).ok());
  EXPECT_FALSE(verify_package_signature(*key, "not base64!", package_).ok());
  // "AAAA" decodes to three bytes, far too few for a public key, though the two-line layout is
  // right.
  EXPECT_FALSE(parse_signing_key(base64("untrusted comment: x\nAAAA\n")).ok());
  EXPECT_FALSE(parse_signing_key("").ok());
}

// Runs `fn` in a child process and reports what it said and how far the
// child's peak resident memory grew while it ran, in bytes.
struct ChildRun {
  std::string said;
  // Stays -1 when the child reported nothing, which callers catch by checking for at least 0.
  long grew_bytes = -1;
};
// The peak that getrusage reports does not fall while a process lives, so earlier work in the test
// process could hide the growth caused by `fn`. A forked child gives the measurement a process of
// its own.
ChildRun in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  // The child leaves through _exit, which skips destructors and exit handlers. Otherwise it would
  // remove the temporary folder the parent still uses and go on running tests.
  if (pid == 0) {
    ::close(fds[0]);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const std::string said = fn();
    ::getrusage(RUSAGE_SELF, &after);
    // Linux reports ru_maxrss in KiB, so a growth of 300 becomes 307200. The number stands on the
    // first line and the text of `fn` follows.
    const std::string out = std::to_string((after.ru_maxrss - before.ru_maxrss) * 1024) + "\n" + said;
    [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Reading ends once no write end is open, which is why the parent closed its own copy first. It
  // also has to come before waitpid, since a child blocked on a full pipe would not exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto nl = text.find('\n');
  // No line feed means the child ended before it could report. Only the first one separates the
  // two parts, so the text may have several lines.
  if (nl == std::string::npos) return {};
  return {text.substr(nl + 1), std::stol(text.substr(0, nl))};
}

// A package of a gigabyte (sparse, so quick to make): the prehashed form
// streams over it, the whole-file form is refused before it is read; neither
// check holds the package in memory.
TEST_F(UpdateSignature, LargePackagesAreCheckedInBoundedMemory) {
  auto key = parse_signing_key(key_.pub_base64());
  ASSERT_TRUE(key.ok());
  const fs::path big = dir_.path() / "big.tar.gz";
  constexpr std::uint64_t kBig = 1'000'000'000;
  {
    std::ofstream(big) << "the start of a large package";
  }
  // Growing the file adds a hole that reads as zeros, so both the tool and the check see the full
  // 1,000,000,000 bytes.
  fs::resize_file(big, kBig);
  // The whole-file signature is made over the small package: the size alone refuses it.
  const std::string legacy = sign(key_, package_, true);
  const std::string prehashed = sign(key_, big);
  struct Case {
    // A reference, so the signature strings above have to outlive the cases.
    const std::string& signature;
    const char* says;  // nullptr: verifies
  };
  for (const Case& c : {Case{legacy, "1000000000 bytes and its signature is of the old whole-file kind"},
                        Case{prehashed, nullptr}}) {
    // A failed gtest check in the child would be lost to the parent. The lambda therefore returns
    // the outcome as text, and the checks follow in the parent.
    const ChildRun run = in_child([&] {
      auto r = verify_package_signature(*key, c.signature, big);
      return r.ok() ? std::string("verified") : r.error().chain_text();
    });
    if (c.says) {
      EXPECT_NE(run.said.find(c.says), std::string::npos) << run.said;
    } else {
      EXPECT_EQ(run.said, "verified");
    }
    EXPECT_GE(run.grew_bytes, 0);
    // The limit of 64 MiB is 67,108,864 bytes, about a fifteenth of the package, so holding the
    // whole file in memory would exceed it clearly.
    EXPECT_LT(run.grew_bytes, 64l * 1024 * 1024) << run.said;
  }
}

// One item of a test archive. For a link, `content` is the target; for a folder it is unused. The
// default mode is executable, so a case must ask for 0644 to get a program that cannot run.
struct Entry {
  enum Kind { File, Dir, Link };
  Entry(std::string n, Kind k, std::string c = "", int m = 0755) : name(std::move(n)), kind(k), content(std::move(c)), mode(m) {}
  std::string name;
  Kind kind;
  std::string content;
  int mode;
};

void make_package(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The filter and the format have to be set before the archive is opened. A fatal failure here
  // leaves this function only, and the calling test goes on.
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    if (e.kind == Entry::Dir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (e.kind == Entry::Link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      // The size goes into the header, which is written before the data, so it must be known by
      // then.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    // Folders and links have no data of their own; the target of a link is part of its header.
    if (e.kind == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream, so the package is complete
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.path() / "app";
    fs::create_directory(app_);
    write_file(app_ / "nembrosa-daverizezi", "old program");
    write_file(app_ / "nembrosa-transcribe-server", "old server");
    // Not part of the package that installs successfully, so it shows whether the old folder was
    // replaced or merely written over.
    write_file(app_ / "notes.txt", "old notes");
    package_ = dir_.path() / "package.tar.gz";
  }
  // The two names are the programs that a package must contain as executable files.
  Status install() { return install_package(package_, app_, {"nembrosa-daverizezi", "nembrosa-transcribe-server"}); }
  void expect_old_copy() {
    EXPECT_EQ(read_file(app_ / "nembrosa-daverizezi"), "old program");
    EXPECT_EQ(read_file(app_ / "nembrosa-transcribe-server"), "old server");
    // Nothing is left beside the folder either.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir_.path())) beside.push_back(e.path().filename().string());
    // A directory iterator has no fixed order, so the names are sorted before they are compared.
    std::sort(beside.begin(), beside.end());
    // A staging or backup folder that the install forgot would appear here as an additional name.
    EXPECT_EQ(beside, (std::vector<std::string>{"app", "package.tar.gz"}));
  }
  TempDir dir_{"nembrosa-update-install"};
  fs::path app_, package_;
};

TEST_F(UpdateInstall, SwapsTheWholeFolder) {
  // The "./" entry must be accepted as the folder itself. The library has mode 0644, which is fine
  // because it is not one of the required programs.
  make_package(package_, {{"./", Entry::Dir}, {"nembrosa-daverizezi", Entry::File, "new program"},
                          {"nembrosa-transcribe-server", Entry::File, "new server"},
                          {"lib/", Entry::Dir}, {"lib/libggml-cpu-x64.so", Entry::File, "lib", 0644}});
  ASSERT_TRUE(install().ok()) << install().error().chain_text();
  EXPECT_EQ(read_file(app_ / "nembrosa-daverizezi"), "new program");
  EXPECT_EQ(read_file(app_ / "lib/libggml-cpu-x64.so"), "lib");
  EXPECT_FALSE(fs::exists(app_ / "notes.txt")) << "the old folder's files must not linger";
  // The execute bit has to survive unpacking, or the installed server could not be started.
  EXPECT_NE(fs::status(app_ / "nembrosa-transcribe-server").permissions() & fs::perms::owner_exec, fs::perms::none);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir_.path())) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"app", "package.tar.gz"}));
}

TEST_F(UpdateInstall, RefusesPackagesThatWouldNotRunOrReachOutside) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* says;
  };
  // In the case with the upward path both programs are present and executable, so "../evil" is the
  // one thing left to refuse. A program without its execute bit is reported like a missing one.
  const std::vector<Case> cases = {
      {"no server", {{"nembrosa-daverizezi", Entry::File, "new"}}, "no program file nembrosa-transcribe-server"},
      {"a program that cannot run",
       {{"nembrosa-daverizezi", Entry::File, "new", 0644}, {"nembrosa-transcribe-server", Entry::File, "s"}},
       "no program file nembrosa-daverizezi"},
      {"a path upwards",
       {{"nembrosa-daverizezi", Entry::File, "n"}, {"nembrosa-transcribe-server", Entry::File, "s"}, {"../evil", Entry::File, "x"}},
       "outside its folder"},
      {"an absolute path", {{"/tmp/evil", Entry::File, "x"}}, "outside its folder"},
      {"a link", {{"nembrosa-daverizezi", Entry::Link, "/bin/sh"}}, "not a plain file"},
  };
  for (const Case& c : cases) {
    fs::remove(package_);
    make_package(package_, c.entries);
    auto s = install();
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.error().chain_text().find(c.says), std::string::npos) << c.what << ": " << s.error().chain_text();
    // Besides the cause, the message has to say that the installed copy was left alone, which
    // expect_old_copy then confirms on disk.
    EXPECT_NE(s.error().chain_text().find("the program is unchanged"), std::string::npos) << c.what;
    expect_old_copy();
    // expect_old_copy lists the test's own folder; this looks one level higher. With /tmp as the
    // temporary folder it is also the target of the absolute path case.
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil"));
  }
  write_file(package_, "not an archive at all");
  EXPECT_FALSE(install().ok());
  expect_old_copy();
}

TEST(UpdateFetch, AsksNothingOfAnAddressThatIsNotHttps) {
  TempDir dir("nembrosa-update-fetch");
  for (const char* url : {"http://127.0.0.1:9/update.json", "file:///etc/passwd", "ftp://127.0.0.1/p.tar.gz", "HTTPS://x"}) {
    auto text = fetch_text(url, 1024, {});
    ASSERT_FALSE(text.ok()) << url;
    // This wording shows that the address itself was refused; an attempt to connect would fail
    // with a different message.
    EXPECT_NE(text.error().chain_text().find("HTTPS only"), std::string::npos) << text.error().chain_text();
    const fs::path target = dir.path() / "p";
    EXPECT_FALSE(fetch_to_file(url, target, 1024, {}, {}).ok()) << url;
    // A refused download must not even create an empty target file.
    EXPECT_FALSE(fs::exists(target)) << "nothing is left behind for " << url;
  }
}

TEST(UpdateSource, ABuildInsideItsSourceTreeIsNoInstalledCopy) {
  TempDir dir("nembrosa-update-src");
  fs::create_directories(dir.path() / "build/test/bin");
  fs::create_directories(dir.path() / "installed");
  // An empty file will do, because its presence in a folder above the program marks a build tree.
  // The program files themselves are not created, so the answer depends on the folders around the
  // path.
  write_file(dir.path() / "build/test/CMakeCache.txt", "");
  EXPECT_TRUE(runs_from_source_tree(dir.path() / "build/test/bin/nembrosa-daverizezi"));
  EXPECT_FALSE(runs_from_source_tree(dir.path() / "installed/nembrosa-daverizezi"));
}

}  // namespace
}  // namespace nembrosa::shell
