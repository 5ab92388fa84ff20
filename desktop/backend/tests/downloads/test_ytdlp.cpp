// yt-dlp: the version and checksum-list rules and the progress line; the
// install against a loopback HTTPS server; runs of a fake yt-dlp script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "cmd/ytdlp.hpp"
#include "https_server.hpp"

namespace nembrosa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsServer;
using test::read_file;
using test::sha256_hex;
using test::TempDir;
using test::write_file;

// Sixty-four hex digits, the shape of a SHA-256. The tests shorten it or change its letters to
// make lists that are malformed or differ in case.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(YtdlpVersion, AcceptsOnlyTheReleasePattern) {
  // Four, two and two digits, then optionally one more part of one to ten digits: 1234567890
  // passes and 12345678901 does not. The version becomes a part of the release URL, so slashes and
  // '..' must not get through.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2025.10.22", true},     {"2025.10.22.1", true},   {"2025.10.22.1234567890", true},
      {"2025.1.22", false},     {"2025.10", false},       {"2025.10.22.", false},
      {"2025.10.22.12345678901", false}, {"v2025.10.22", false}, {"2025.10.22.1.2", false},
      {"20251.10.22", false},   {"2025.10.2a", false},    {"", false},
      {"../../x", false},       {"2025.10.22/../..", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_ytdlp_version(text), ok) << text;
}

TEST(YtdlpSums, FindsTheExecutablesDigest) {
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  // Fields may be split by spaces or a tab, asterisks before the name are dropped, and lines may
  // end in CRLF. The digest is returned in lower case however the list writes it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kDigest + "  yt-dlp_linux\n", kDigest},
      {kDigest + " *yt-dlp_linux\n", kDigest},
      {kDigest + "\t**yt-dlp_linux", kDigest},
      {"ffff  yt-dlp.exe\r\n" + kDigest + "  yt-dlp_linux\r\n", kDigest},
      {upper + "  yt-dlp_linux\n", kDigest},
      // Upper and lower case of one digest are one digest.
      {kDigest + "  yt-dlp_linux\n" + upper + "  yt-dlp_linux\n", kDigest},
      // Other assets, one or three fields, blank lines: skipped.
      {"\n" + std::string(64, 'e') + "  yt-dlp_linux_aarch64\nyt-dlp_linux\n" + std::string(63, 'f') +
           "  yt-dlp_linux extra\n\n" + kDigest + "  yt-dlp_linux\n",
       kDigest},
  };
  for (const auto& [sums, digest] : cases) {
    auto got = find_ytdlp_checksum(sums);
    ASSERT_TRUE(got.ok()) << sums << ": " << got.error().short_form();
    EXPECT_EQ(*got, digest) << sums;
  }
}

TEST(YtdlpSums, RefusesMalformedConflictingAndMissingDigests) {
  // The first row has 63 digits; the second has 64 characters, but one is a "g". The asset name
  // must match as a whole, so a line for plain "yt-dlp" does not count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kDigest.substr(1) + "  yt-dlp_linux\n", "Malformed checksum for yt-dlp_linux in SHA2-256SUMS"},
      {kDigest.substr(1) + "g  yt-dlp_linux\n", "Malformed checksum for yt-dlp_linux in SHA2-256SUMS"},
      // The malformed line fails at once, even after a good one.
      {kDigest + "  yt-dlp_linux\nxyz  yt-dlp_linux\n", "Malformed checksum for yt-dlp_linux in SHA2-256SUMS"},
      {kDigest + "  yt-dlp_linux\n" + std::string(64, 'a') + "  yt-dlp_linux\n",
       "Conflicting checksums for yt-dlp_linux in SHA2-256SUMS"},
      {std::string(64, 'a') + "  yt-dlp\n", "No checksum for yt-dlp_linux in SHA2-256SUMS"},
      {"", "No checksum for yt-dlp_linux in SHA2-256SUMS"},
  };
  for (const auto& [sums, text] : cases) {
    auto got = find_ytdlp_checksum(sums);
    ASSERT_FALSE(got.ok()) << sums;
    // Just the start is compared, because the full form may carry more text after the message.
    EXPECT_EQ(got.error().full_form().substr(0, text.size()), text) << sums;
  }
}

TEST(YtdlpProgress, ReadsThePercentageOfProgressLines) {
  // Builds a line in the shape of the real template, so that the rows vary nothing but the
  // percentage text.
  const auto line = [](const std::string& percent) {
    return R"({"progress": "0.425", "total_bytes": "1000", "progress_str": ")" + percent + "\"}";
  };
  // White space around the line is ignored, carriage returns included, but the rest must be one
  // JSON object. The percentage has to be a string of a number directly followed by "%". The last
  // row has a readable percentage but no "progress", so it is not taken for a progress line.
  const std::vector<std::pair<std::string, std::optional<float>>> cases = {
      {line(" 42.5%"), 42.5f},
      {"  " + line("100.0%") + "\r\r", 100.0f},
      {line("7%"), 7.0f},
      {line("  N/A%"), std::nullopt},
      {line(""), std::nullopt},
      {line("42.5 %"), std::nullopt},
      {R"({"progress": "1", "progress_str": 42.5})", std::nullopt},
      {R"({"progress": "1"})", std::nullopt},
      {R"({"progress_str": " 42.5%"} trailing)", std::nullopt},
      {R"([download]  42.5% of 1.00MiB)", std::nullopt},
      {R"( {"other": 1, "progress_str": "5%"})", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ytdlp_progress_percent(text), want) << text;
}

TEST(YtdlpProgress, TheTemplateIsOneLine) {
  // The length counts the final newline, which puts each report on a line of its own; the progress
  // reader works line by line.
  EXPECT_EQ(kYtdlpProgressTemplate.size(), 125u);
  EXPECT_EQ(kYtdlpProgressTemplate.back(), '\n');
}

// Paths under one temporary home, the data folder resolved from it.
struct Folders {
  // Members are initialised in this order, and the paths below are built from `root`, so it has to
  // stay first.
  TempDir root{"nembrosa-ytdlp"};
  fs::path data_home = root.path() / "data";
  fs::path data = data_home / "id";
  fs::path staging = root.path() / "staging";
  // Looks names up in these members and not in the real environment, so the user's own data folder
  // is never touched. The callback holds `this`, so a Folders must stay where it was built.
  XdgAppPaths paths{"id", [this](std::string_view name) -> std::optional<std::string> {
                      if (name == "XDG_DATA_HOME") return data_home.string();
                      if (name == "HOME") return root.path().string();
                      return std::nullopt;
                    }};
  // Just the staging folder is created. The data folder stays absent, so a test can tell whether
  // the install got as far as making it.
  Folders() { fs::create_directories(staging); }
};

// What the install told the windows, and its "abort_download" listeners.
struct Listeners {
  std::mutex m;
  std::vector<std::string> events;
  std::map<std::uint64_t, std::function<void()>> listeners;
  std::uint64_t next = 1;

  // Returns the id that remove() takes. Ids start at 1 and are not used again, so a late remove()
  // cannot hit another listener.
  std::uint64_t add(std::function<void()> f) {
    std::lock_guard lock(m);
    listeners[next] = std::move(f);
    return next++;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(m);
    listeners.erase(id);
  }
  // Copies the callbacks under the lock and calls them after letting it go. A callback may lead to
  // remove(), which takes the same mutex, and calling it with the lock held could deadlock.
  void fire() {
    std::vector<std::function<void()>> all;
    {
      std::lock_guard lock(m);
      for (auto& [id, f] : listeners) all.push_back(f);
    }
    for (auto& f : all) f();
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return listeners.size();
  }
  // The callbacks hold `this`, so the Listeners must outlive the returned environment. Events are
  // recorded by name alone, without their payload.
  DownloadEnv download_env() {
    DownloadEnv e;
    e.main_window_exists = [] { return true; };
    e.emit = [this](std::string_view name, const nlohmann::json&) {
      std::lock_guard lock(m);
      events.emplace_back(name);
    };
    e.set_progress = [](std::optional<double>) -> Status { return {}; };
    e.listen_abort = [this](std::function<void()> f) { return add(std::move(f)); };
    e.unlisten = [this](std::uint64_t id) { remove(id); };
    // Without this authority the client would refuse the loopback server's certificate.
    e.trust.extra_authority = test::cert("ca.pem");
    return e;
  }
};

// The release host: the newest-release JSON, one release's checksum list and executable.
class ReleaseHost {
 public:
  ReleaseHost() {
    server.routes().Get("/repos/yt-dlp/yt-dlp/releases/latest", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      user_agent = req.get_header_value("User-Agent");
      res.set_content(latest, "application/json");
    });
    server.routes().Get(R"(/yt-dlp/yt-dlp/releases/download/([^/]+)/(.+))",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(m);
                          // The same key that publish() stores, for example
                          // "2025.10.22/yt-dlp_linux". A version that was not published answers
                          // 404.
                          const std::string key = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
                          auto it = files.find(key);
                          if (it == files.end()) {
                            res.status = 404;
                            return;
                          }
                          // Just the executable is slowed. The checksum list still arrives at
                          // once, so the install gets as far as the body.
                          if (key.ends_with("yt-dlp_linux") && slow) {
                            // A copy, since the provider runs after this handler has returned and
                            // given up the lock.
                            const std::string body = it->second;
                            // Promises four times what it sends: with 100,000 bytes the client is
                            // left waiting for another 300,000.
                            res.set_content_provider(body.size() * 4, "application/octet-stream",
                                                     [body, this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                       if (offset == 0) return sink.write(body.data(), body.size());
                                                       // Then silence until the test ends.
                                                       while (!released) std::this_thread::sleep_for(20ms);
                                                       return false;
                                                     });
                            return;
                          }
                          res.set_content(it->second, "application/octet-stream");
                        });
    server.start();
  }
  ~ReleaseHost() {
    // Must come before stop(): a provider still in its silent loop leaves it just when this flag
    // is set, and the server would wait for that thread.
    released = true;
    server.stop();
  }
  // One server plays both the API host and the download host; their paths do not overlap.
  YtdlpHosts hosts() const {
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    return {host, host};
  }
  void publish(const std::string& version, const std::string& exe, const std::string& sums) {
    std::lock_guard lock(m);
    files[version + "/yt-dlp_linux"] = exe;
    files[version + "/SHA2-256SUMS"] = sums;
  }

  HttpsServer server;
  std::mutex m;
  std::string latest = R"({"tag_name": "2025.10.22", "name": "yt-dlp 2025.10.22"})";
  std::string user_agent;
  std::map<std::string, std::string> files;
  // Atomic, not guarded by `m`: the provider polls `released` without the lock, which would
  // otherwise be held through the whole silence.
  std::atomic<bool> slow{false};
  std::atomic<bool> released{false};
};

TEST(YtdlpInstall, TheVersionQueryNamesItselfAndNeedsATag) {
  ReleaseHost host;
  net::DownloadTrust trust{test::cert("ca.pem")};
  auto tag = latest_ytdlp_version(host.hosts(), trust);
  ASSERT_TRUE(tag.ok()) << tag.error().full_form();
  EXPECT_EQ(*tag, "2025.10.22");
  // The handler stored the header of the request just made.
  EXPECT_EQ(host.user_agent, "nembrosa-transcribe");

  // No tag, a number as the tag, and an array in place of the object all end in the same message.
  // Text that is not JSON, below, is a decoding error that names the URL.
  for (const std::string body : {R"({"name": "no tag"})", R"({"tag_name": 20251022})", R"(["2025.10.22"])"}) {
    host.latest = body;
    auto missing = latest_ytdlp_version(host.hosts(), trust);
    ASSERT_FALSE(missing.ok()) << body;
    EXPECT_EQ(missing.error().short_form(), "missing tag_name in latest release response") << body;
  }
  host.latest = "<html>";
  auto garbled = latest_ytdlp_version(host.hosts(), trust);
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().short_form(),
            "error decoding response body for url (https://" + host.hosts().api + "/repos/yt-dlp/yt-dlp/releases/latest)");
}

TEST(YtdlpInstall, InstallsTheVerifiedExecutableAndKeepsTheOldOneOnAFailedCheck) {
  Folders f;
  ReleaseHost host;
  Listeners l;
  const std::string exe = "#!/bin/sh\necho new\n";
  // The list opens with another asset's line, so the install has to pick its digest by name.
  host.publish("2025.10.22", exe, "ffff  yt-dlp.exe\n" + sha256_hex(exe) + "  yt-dlp_linux\n");
  ASSERT_TRUE(install_ytdlp(l.download_env(), host.hosts(), "2025.10.22", f.paths).ok());
  EXPECT_EQ(read_file(f.data / "yt-dlp_linux"), exe);
  struct stat st {};
  ASSERT_EQ(::stat((f.data / "yt-dlp_linux").c_str(), &st), 0);
  // The file is left without execute permission; download_audio() sets it before a run, as
  // PassesTheFourteenArgumentsAndReportsProgress checks.
  EXPECT_EQ(st.st_mode & 0111, 0u) << "the install sets no executable bit";
  EXPECT_EQ(l.events, (std::vector<std::string>{"download_started", "download_finished"}));

  const std::string evil = "#!/bin/sh\necho tampered\n";
  // Publishes the new body with the digest of the old one, so the download itself succeeds and
  // just the comparison fails.
  host.publish("2025.10.23", evil, sha256_hex(exe) + "  yt-dlp_linux\n");
  auto bad = install_ytdlp(l.download_env(), host.hosts(), "2025.10.23", f.paths);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().short_form(), fmt::format("Corrupt download: expected sha256 {}, got {}", sha256_hex(exe), sha256_hex(evil)));
  EXPECT_EQ(read_file(f.data / "yt-dlp_linux"), exe);
  std::vector<std::string> names;
  // The old file is the one entry left: the rejected download leaves no partial file beside it.
  for (const auto& e : fs::directory_iterator(f.data)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"yt-dlp_linux"});
}

TEST(YtdlpInstall, RefusalsComeBeforeAnythingIsWritten) {
  Folders f;
  ReleaseHost host;
  Listeners l;
  host.publish("2025.10.22", "x", "not a sums line\n");
  host.publish("2025.10.24", "x", std::string(64, 'a') + "  yt-dlp_linux\n" + std::string(64, 'b') + "  yt-dlp_linux\n");
  const std::string release = "https://" + host.hosts().download + "/yt-dlp/yt-dlp/releases/download/";
  // The version is checked before any request. The checksum list comes next and before the
  // executable, so an unpublished release fails with the 404 of its list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025.10.22.", "Invalid yt-dlp version: 2025.10.22."},
      {"2025.10.22", "No checksum for yt-dlp_linux in SHA2-256SUMS"},
      {"2025.10.24", "Conflicting checksums for yt-dlp_linux in SHA2-256SUMS"},
      {"2025.10.25", "Failed to download SHA2-256SUMS for yt-dlp\n\nCaused by:\n    HTTP status 404 for url (" + release +
                         "2025.10.25/SHA2-256SUMS)"},
  };
  for (const auto& [version, text] : cases) {
    auto r = install_ytdlp(l.download_env(), host.hosts(), version, f.paths);
    ASSERT_FALSE(r.ok()) << version;
    EXPECT_EQ(r.error().full_form().substr(0, text.size()), text) << version;
  }
  // The data folder itself was not created, so each refusal came before the install touched the
  // disk.
  EXPECT_FALSE(fs::exists(f.data));
}

TEST(YtdlpInstall, AbortDownloadCancelsAndLeavesNoPartialFile) {
  Folders f;
  ReleaseHost host;
  Listeners l;
  const std::string exe(100'000, 'y');
  host.publish("2025.10.22", exe, sha256_hex(exe) + "  yt-dlp_linux\n");
  host.slow = true;
  std::optional<Status> result;
  // The install blocks, so it runs on its own thread. `result` is written there and read after
  // join().
  std::thread t([&] { result = install_ytdlp(l.download_env(), host.hosts(), "2025.10.22", f.paths); });
  const fs::path part = f.data / "yt-dlp_linux.part";
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Waits until the partial file has content, so the abort lands while the install is waiting for
  // more of the body and not before it began. The deadline keeps a broken install from hanging the
  // test.
  while (!(fs::exists(part) && fs::file_size(part) > 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(part));
  l.fire();
  t.join();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().short_form(), "Download cancelled");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(f.data / "yt-dlp_linux"));
  // The install removes its abort listener on this path too; one left behind would keep a callback
  // into a finished download.
  EXPECT_EQ(l.count(), 0u);
}

TEST(YtdlpInstall, AStalledExecutableDownloadFailsAndLeavesNoPartialFile) {
  Folders f;
  ReleaseHost host;
  Listeners l;
  const std::string exe(100'000, 'y');
  host.publish("2025.10.22", exe, sha256_hex(exe) + "  yt-dlp_linux\n");
  host.slow = true;
  DownloadEnv env = l.download_env();
  // The server falls silent as in the abort test, but here nobody cancels, so the limit alone has
  // to end the wait.
  env.client_options.stall_limit = 300ms;
  auto r = install_ytdlp(env, host.hosts(), "2025.10.22", f.paths);
  ASSERT_FALSE(r.ok());
  // The stall is the innermost cause, so it stands at the end of the chain.
  EXPECT_TRUE(r.error().chain_text().ends_with("The download stalled")) << r.error().chain_text();
  EXPECT_FALSE(fs::exists(f.data / "yt-dlp_linux.part"));
  EXPECT_FALSE(fs::exists(f.data / "yt-dlp_linux"));
  EXPECT_EQ(l.count(), 0u);
}

// A stand-in for yt-dlp, chosen by FAKE_YTDLP_MODE: it records its arguments
// (NUL-separated) and then behaves as asked.
constexpr std::string_view kFakeYtdlp = R"(#!/bin/bash
printf '%s\0' "$@" > "$FAKE_YTDLP_RECORD"
case "$FAKE_YTDLP_MODE" in
  progress)
    echo '[generic] Extracting URL'
    echo '{"progress": "0.1", "total_bytes": "10", "progress_str": "  10.0%"}'
    echo '{"progress": "NA", "total_bytes": "NA", "progress_str": "Unknown%"}'
    printf '%s\r\n' '{"progress": "0.425", "total_bytes": "10", "progress_str": " 42.5%"}'
    printf '{"progress": "1", "total_bytes": "10", "progress_str": "100%%"}' ;;
  chatty)
    for i in $(seq 1 4000); do echo "warning line $i of a chatty run with plenty of text" >&2; done
    echo '{"progress": "1", "total_bytes": "10", "progress_str": "100%"}' ;;
  fail)
    echo '{"progress": "0.5", "total_bytes": "10", "progress_str": "50%"}'
    printf 'ERROR: [generic] Unable to download webpage\r\nHTTP Error 404: Not Found\nsee the log\n' >&2
    exit 1 ;;
  silent)
    # A child that keeps the output open outlives the killed script.
    sleep 20 ;;
esac
)";

// One prepared run of the fake script: its folders, what it reported, and its cancel listeners.
struct FakeRun {
  Folders f;
  fs::path record = f.root.path() / "args";
  std::mutex m;
  std::vector<float> progress;
  Listeners cancel;

  // With `install` false the executable is missing, as before a first install. The mode and the
  // record path travel in the process environment, which the child inherits, so a later FakeRun
  // replaces the settings of an earlier one.
  explicit FakeRun(const std::string& mode, bool install = true) {
    if (install) {
      fs::create_directories(f.data);
      write_file(f.data / "yt-dlp_linux", std::string(kFakeYtdlp));
      // Read and write for the owner, no execute: the script can start just because
      // download_audio() changes the mode first.
      fs::permissions(f.data / "yt-dlp_linux", fs::perms::owner_read | fs::perms::owner_write);
    }
    ::setenv("FAKE_YTDLP_MODE", mode.c_str(), 1);
    ::setenv("FAKE_YTDLP_RECORD", record.c_str(), 1);
  }
  YtdlpRunEnv env() {
    YtdlpRunEnv e;
    e.progress = [this](float p) {
      // Locked so that progress may be reported from a thread other than the test's.
      std::lock_guard lock(m);
      progress.push_back(p);
    };
    e.listen_cancel = [this](std::function<void()> on) { return cancel.add(std::move(on)); };
    e.unlisten = [this](std::uint64_t id) { cancel.remove(id); };
    e.ffmpeg_path = [] { return std::string("/opt/ffmpeg/ffmpeg"); };
    return e;
  }
  Status run(const std::string& url, const std::string& out) { return download_audio(env(), url, out, f.staging, f.paths); }
  // Splits the record at its NUL bytes, since an argument may hold spaces and newlines, as the
  // progress template does. For "a\0b\0" the search finds 1 and then 3, which gives "a" and "b";
  // the next search starts at 4 and finds nothing.
  std::vector<std::string> args() {
    const std::string bytes = read_file(record);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
      out.push_back(bytes.substr(start, nul - start));
    }
    return out;
  }
};

TEST(YtdlpRun, RefusalsComeBeforeAnyProcessStarts) {
  FakeRun run("progress");
  // The subfolder exists, so the rows that use it are refused for their place and not because a
  // folder is missing.
  fs::create_directories(run.f.staging / "sub");
  const std::string staging = run.f.staging.string();
  const std::string good = "https://media.example/a";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ftp://media.example/a.mp3", staging + "/a.m4a", "Not a valid http or https link: ftp://media.example/a.mp3"},
      {"https://", staging + "/a.m4a", "Not a valid http or https link: https://"},
      {"https://:443/a.mp3", staging + "/a.m4a", "Not a valid http or https link: https://:443/a.mp3"},
      {"file:///tmp/a.mp3", staging + "/a.m4a", "Not a valid http or https link: file:///tmp/a.mp3"},
      {"not a link", staging + "/a.m4a", "Not a valid http or https link: not a link"},
      {good, "a.m4a", "Download path a.m4a is not inside the staging folder"},
      {good, "", "Download path  is not inside the staging folder"},
      {good, staging + "/sub/../a.m4a", "Download path " + staging + "/sub/../a.m4a is not inside the staging folder"},
      {good, staging + "/sub/a.m4a", "Download path " + staging + "/sub/a.m4a is not inside the staging folder"},
      {good, run.f.root.path().string() + "/a.m4a",
       "Download path " + run.f.root.path().string() + "/a.m4a is not inside the staging folder"},
      {good, staging + "/", "Download path has no file name"},
      {good, staging + "/absent/a.m4a", "Failed to resolve " + staging + "/absent\n\nCaused by:\n    No such file or directory (os error 2)"},
  };
  for (const auto& [url, out, text] : cases) {
    auto r = run.run(url, out);
    ASSERT_FALSE(r.ok()) << url << " " << out;
    EXPECT_EQ(r.error().full_form().substr(0, text.size()), text) << url << " " << out;
  }
  // Writing the record is the script's first action, so its absence shows that the script never
  // ran.
  EXPECT_FALSE(fs::exists(run.record)) << "no process was started";
  EXPECT_EQ(run.cancel.count(), 0u);
}

TEST(YtdlpRun, BeforeTheInstallItFailsWithTheFileNotFoundText) {
  FakeRun run("progress", false);
  auto r = run.run("https://media.example/a", run.f.staging.string() + "/a.m4a");
  ASSERT_FALSE(r.ok());
  // 38 is the length of the expected text. The message stands at the very start, with no context
  // put before it.
  EXPECT_EQ(r.error().full_form().substr(0, 38), "No such file or directory (os error 2)");
}

TEST(YtdlpRun, PassesTheFourteenArgumentsAndReportsProgress) {
  FakeRun run("progress");
  // A link to the staging folder is the staging folder.
  fs::create_directory_symlink(run.f.staging, run.f.root.path() / "linked");
  // The scheme is written in lower case, while the host keeps its capitals and the fragment stays.
  auto r = run.run("HTTPS://Media.Example/watch?v=1#t", (run.f.root.path() / "linked" / "out.m4a").string());
  ASSERT_TRUE(r.ok()) << r.error().full_form();
  const std::string out = (fs::canonical(run.f.staging) / "out.m4a").string();
  // The "--" ends the options, so a link can never be read as one. The output path is the resolved
  // one, although it was given through "linked".
  EXPECT_EQ(run.args(), (std::vector<std::string>{
                            "--progress-template",
                            "{\"progress\": \"%(progress.percent)s\", \"total_bytes\": \"%(progress.total_bytes)s\", "
                            "\"progress_str\": \"%(progress._percent_str)s\"}\n",
                            "--no-playlist", "--no-update", "--ignore-config", "-x", "--audio-format", "m4a",
                            "--ffmpeg-location", "/opt/ffmpeg/ffmpeg", "-o", out, "--",
                            "https://Media.Example/watch?v=1#t"}));
  // "Unknown%" and the plain log line report nothing. 42.5 came on a line ending in CRLF, and 100
  // on a last line with no newline at all.
  EXPECT_EQ(run.progress, (std::vector<float>{10.0f, 42.5f, 100.0f}));
  struct stat st {};
  ASSERT_EQ(::stat((run.f.data / "yt-dlp_linux").c_str(), &st), 0);
  // The script was written with 0600, so the run itself set this mode.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(run.cancel.count(), 0u) << "the cancel listener is removed when the run ends";
}

TEST(YtdlpRun, TheOutputPathIsTakenLiterally) {
  // yt-dlp reads "-o" as a template: each "%" is doubled, nothing else changes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/s/out.m4a", "/s/out.m4a"},
      {"/s/%(title)s.%(ext)s", "/s/%%(title)s.%%(ext)s"},
      {"/s/100%.m4a", "/s/100%%.m4a"},
      {"/s/%%d%", "/s/%%%%d%%"},
  };
  for (const auto& [output, escaped] : cases) {
    const auto args = ytdlp_arguments("/opt/%(ff)s/ffmpeg", output, "https://media.example/%(id)s");
    const auto o = std::find(args.begin(), args.end(), "-o");
    ASSERT_NE(o, args.end());
    ASSERT_NE(o + 1, args.end());
    EXPECT_EQ(*(o + 1), escaped) << output;
    EXPECT_EQ(args.back(), "https://media.example/%(id)s") << "the link is not a template";
    EXPECT_NE(std::find(args.begin(), args.end(), "/opt/%(ff)s/ffmpeg"), args.end()) << "nor is ffmpeg's path";
  }
  // The checked path reaches yt-dlp escaped.
  FakeRun run("progress");
  auto r = run.run("https://media.example/a", run.f.staging.string() + "/%(title)s.m4a");
  ASSERT_TRUE(r.ok()) << r.error().full_form();
  const auto args = run.args();
  const auto o = std::find(args.begin(), args.end(), "-o");
  ASSERT_TRUE(o != args.end() && o + 1 != args.end());
  // The same rule seen from the child's side: the folder is resolved, the name is escaped, and the
  // script receives the result as one argument.
  EXPECT_EQ(*(o + 1), (fs::canonical(run.f.staging) / "%%(title)s.m4a").string());
}

TEST(YtdlpRun, AChattyStandardErrorDoesNotStallTheRun) {
  // This mode writes over 200,000 bytes to standard error before its one progress line, more than
  // the usual 64 KiB of a Linux pipe. If nobody emptied that pipe, the script would block and
  // never reach the progress line.
  FakeRun run("chatty");
  auto r = run.run("http://127.0.0.1:9/a", run.f.staging.string() + "/a.m4a");
  ASSERT_TRUE(r.ok()) << r.error().short_form();
  EXPECT_EQ(run.progress, std::vector<float>{100.0f});
}

TEST(YtdlpRun, AFailureIsReportedWithAllItsLines) {
  FakeRun run("fail");
  auto r = run.run("http://127.0.0.1:9/a", run.f.staging.string() + "/a.m4a");
  ASSERT_FALSE(r.ok());
  // The CRLF inside the message becomes a plain newline and the last line end is dropped.
  EXPECT_EQ(r.error().short_form(),
            "Failed to download audio: ERROR: [generic] Unable to download webpage\nHTTP Error 404: Not Found\nsee the log");
  // Progress printed before the failure is still reported.
  EXPECT_EQ(run.progress, std::vector<float>{50.0f});
}

TEST(YtdlpRun, ACancelStopsASilentRunAndSucceeds) {
  FakeRun run("silent");
  std::optional<Status> result;
  std::thread t([&] { result = run.run("http://127.0.0.1:9/a", run.f.staging.string() + "/a.m4a"); });
  // Waits for the record, which the script writes before it falls silent, so the cancel meets a
  // process that is really running.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(run.record) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(run.record));
  const auto cancelled_at = std::chrono::steady_clock::now();
  run.cancel.fire();
  t.join();
  // The script's `sleep 20` still holds the output open after the kill. A run that waited for the
  // end of the output would take about 20 seconds and miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  ASSERT_TRUE(result.has_value());
  // A cancelled run counts as a success, unlike an aborted install, which returns "Download
  // cancelled" as an error.
  EXPECT_TRUE(result->ok()) << result->error().full_form();
  EXPECT_EQ(run.cancel.count(), 0u);
}

}  // namespace
}  // namespace nembrosa
