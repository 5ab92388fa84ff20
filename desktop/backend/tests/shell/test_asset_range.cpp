// Replies of the asset scheme: ranges, HEAD, unsatisfiable windows, and which files may be opened.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "shell/asset_range.hpp"
#include "../support/temp_dir.hpp"

using nembrosa::test::TempDir;

namespace fs = std::filesystem;
using namespace nembrosa::shell;

namespace {

// Follows an asset reply through its separate parts, each tested alone. plan_asset_response works
// out status, window and headers from the method, the Range text and the file size, without
// touching a file. resolve_asset_path turns an encoded URL path into a plain one, open_asset_file
// yields a descriptor and size for it, and mime_for_path goes by the name. A row of the struct
// below pairs a request with its expected plan, where offset and length are both zero for a
// refused request.
struct PlanCase {
  const char* method;
  std::optional<std::string> range;
  std::uint64_t size;
  int status;
  std::optional<std::string> content_range;
  std::uint64_t offset;
  std::uint64_t length;
  bool body;
};


}  // namespace

TEST(ShellAssetRange, Plans) {
  // An end past the file is cut, so 500-5000 of 1000 bytes gives 500-999, length 500. A suffix
  // counts from the end: -100 starts at 900, and -5000 takes the whole file but still answers 206.
  // A start at or past the size gives 416, even when the number is too large for 64 bits. HEAD
  // keeps the status and length of GET and sends no body, and method names are matched by case.
  const PlanCase cases[] = {
      {"GET", {}, 1000, 200, {}, 0, 1000, true},
      {"HEAD", {}, 1000, 200, {}, 0, 1000, false},
      {"GET", "bytes=0-99", 1000, 206, "bytes 0-99/1000", 0, 100, true},
      {"HEAD", "bytes=0-99", 1000, 206, "bytes 0-99/1000", 0, 100, false},
      {"GET", "bytes=900-", 1000, 206, "bytes 900-999/1000", 900, 100, true},
      {"GET", "bytes=999-999", 1000, 206, "bytes 999-999/1000", 999, 1, true},
      {"GET", "bytes=500-5000", 1000, 206, "bytes 500-999/1000", 500, 500, true},
      {"GET", "bytes=-100", 1000, 206, "bytes 900-999/1000", 900, 100, true},
      {"GET", "bytes=-5000", 1000, 206, "bytes 0-999/1000", 0, 1000, true},
      {"GET", "Bytes=0-9", 1000, 206, "bytes 0-9/1000", 0, 10, true},
      {"GET", " bytes=0-9 ", 1000, 206, "bytes 0-9/1000", 0, 10, true},
      {"GET", "bytes=1000-", 1000, 416, "bytes */1000", 0, 0, false},
      {"HEAD", "bytes=1000-1001", 1000, 416, "bytes */1000", 0, 0, false},
      {"GET", "bytes=99999999999999999999999-", 1000, 416, "bytes */1000", 0, 0, false},
      {"GET", "bytes=-0", 1000, 416, "bytes */1000", 0, 0, false},
      {"GET", "bytes=0-", 0, 416, "bytes */0", 0, 0, false},
      {"GET", "bytes=-10", 0, 416, "bytes */0", 0, 0, false},
      {"GET", {}, 0, 200, {}, 0, 0, true},
      // Ranges we do not honour get the whole file.
      {"GET", "bytes=0-1,5-6", 1000, 200, {}, 0, 1000, true},
      {"GET", "items=0-5", 1000, 200, {}, 0, 1000, true},
      {"GET", "bytes=5-2", 1000, 200, {}, 0, 1000, true},
      {"GET", "bytes=abc", 1000, 200, {}, 0, 1000, true},
      {"GET", "bytes=-", 1000, 200, {}, 0, 1000, true},
      {"GET", "bytes=1-2-3", 1000, 200, {}, 0, 1000, true},
      {"GET", "", 1000, 200, {}, 0, 1000, true},
      {"POST", {}, 1000, 405, {}, 0, 0, false},
      {"get", {}, 1000, 405, {}, 0, 0, false},
  };
  for (const auto& c : cases) {
    // No limit is given, so the default must leave these windows of up to 1000 bytes uncut.
    const auto p = plan_asset_response(c.method, c.range, c.size);
    const std::string what = std::string(c.method) + " " + c.range.value_or("(none)") + " of " +
                             std::to_string(c.size);
    EXPECT_EQ(p.status, c.status) << what;
    EXPECT_EQ(p.content_range, c.content_range) << what;
    EXPECT_EQ(p.offset, c.offset) << what;
    EXPECT_EQ(p.length, c.length) << what;
    EXPECT_EQ(p.send_body, c.body) << what;
  }
}

TEST(ShellAssetRange, RangedRepliesAreCutToTheLimit) {
  // An open range starting at 0 is cut to 4096 bytes. The content range has to name the window
  // really sent, 0-4095, while the total stays at the full size, so that the client can tell that
  // more is left.
  auto p = plan_asset_response("GET", "bytes=0-", 1'000'000, 4096);
  EXPECT_EQ(p.status, 206);
  EXPECT_EQ(p.length, 4096u);
  EXPECT_EQ(p.content_range, "bytes 0-4095/1000000");

  // Only 1000 bytes remain from 999000 on, fewer than the limit, so nothing is cut.
  p = plan_asset_response("GET", "bytes=999000-", 1'000'000, 4096);
  EXPECT_EQ(p.length, 1000u);
  EXPECT_EQ(p.content_range, "bytes 999000-999999/1000000");

  // A reply without Range is the whole file whatever the limit.
  p = plan_asset_response("GET", std::nullopt, 1'000'000, 4096);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.length, 1'000'000u);
}

TEST(ShellAssetRange, ResolvesPercentEncodedPaths) {
  // Escapes are decoded once and dot steps are resolved after that: %2Fhome%2Fu%2F..%2Fv ends up
  // as /home/v. In x%25y the result x%y keeps its percent sign and is not decoded again.
  const std::pair<const char*, const char*> ok[] = {
      {"/%2Fhome%2Fu%2FMy%20Music%2Fa.mp3", "/home/u/My Music/a.mp3"},
      {"/home/u/a.mp3", "/home/u/a.mp3"},
      {"/%2Fhome%2Fu%2F..%2Fv%2Fa.wav", "/home/v/a.wav"},
      {"/%2Ftmp%2F%C3%A9t%C3%A9.ogg", "/tmp/\xC3\xA9t\xC3\xA9.ogg"},
      {"/%2fmnt%2fx%25y.flac", "/mnt/x%y.flac"},
  };
  for (const auto& [in, out] : ok) {
    const auto r = resolve_asset_path(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().short_form();
    EXPECT_EQ(r->path.native(), out) << in;
  }
  // Refused are an empty or relative path, an escape with wrong digits or cut short, and an
  // encoded NUL, which would end the path early in a system call.
  for (auto bad : {"", "relative%2Fpath", "/%zz", "/a%4", "/a%", "/%2Fa%00b"}) {
    EXPECT_FALSE(resolve_asset_path(bad).ok()) << bad;
  }
}

TEST(ShellAssetRange, OpensRegularFilesOnly) {
  TempDir dir;
  const fs::path file = dir.path() / "clip.wav";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file, so its size is 10 bytes by the time it is opened below.
  std::ofstream(file) << "0123456789";
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(file, dir.path() / "link.wav");
  fs::create_symlink(dir.path() / "folder", dir.path() / "folder-link");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

  // Links are followed: link.wav reports the 10 bytes of its target.
  for (auto name : {"clip.wav", "link.wav"}) {
    auto f = open_asset_file(dir.path() / name);
    ASSERT_TRUE(f.ok()) << name << ": " << f.error().short_form();
    EXPECT_TRUE(f->fd.valid());
    EXPECT_EQ(f->size, 10u);
  }
  // A link to a folder is refused with the same words as the folder, so the check looks at the
  // target.
  for (auto name : {"folder", "folder-link"}) {
    auto f = open_asset_file(dir.path() / name);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_NE(f.error().short_form().find("is a folder, not a file"), std::string::npos)
        << f.error().short_form();
  }
  // A FIFO would block a plain open until a writer came; it is refused at once.
  auto pipe = open_asset_file(dir.path() / "pipe");
  ASSERT_FALSE(pipe.ok());
  EXPECT_NE(pipe.error().short_form().find("not a regular file"), std::string::npos);
  // A missing file comes back as an error result like the other refusals.
  EXPECT_FALSE(open_asset_file(dir.path() / "missing.wav").ok());
}

TEST(ShellAssetRange, MimeTypes) {
  // The last extension decides, without regard to case: index.js.map is JSON, and archive.tar.gz
  // goes by gz, which has no type of its own here. A dot that starts the file name, ends it or
  // sits in a folder name gives no extension, so /dir.mp3/file is not audio.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-abc.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/index.css", "text/css"},
      {"/a/b.JSON", "application/json"},
      {"/icons/icon.svg", "image/svg+xml"},
      {"/x.PNG", "image/png"},
      {"/x.jpeg", "image/jpeg"},
      {"/f.woff2", "font/woff2"},
      {"/m.wasm", "application/wasm"},
      {"/home/u/Music/a.MP3", "audio/mpeg"},
      {"/a.opus", "audio/ogg"},
      {"/a.m4a", "audio/mp4"},
      {"/v.mkv", "video/x-matroska"},
      {"/v.mov", "video/quicktime"},
      {"/assets/index.js.map", "application/json"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/home/u/.bashrc", "application/octet-stream"},
      {"/dir.mp3/file", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_for_path(path), mime) << path;
}
