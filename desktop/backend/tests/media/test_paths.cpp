/*
 * Checks how names and places for files are worked out: destinations beside a source, temporary
 * names, lists of files by extension, the projects folder and the ffmpeg program. Where existence
 * matters, real files are made in a temporary folder. Environment variables come from a map
 * through env_of, so the HOME and PATH of the process play no part. Some inputs hold the byte
 * 0xff, which is never valid UTF-8, to reach the errors for paths that cannot become text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>

#include "media/paths.hpp"
#include "support/temp_dir.hpp"

namespace nembrosa::media {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders too. The mode is set with chmod after writing, so the process's
// umask cannot take bits away from it.
void touch(const fs::path& p, int mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

// The returned function owns the map, so it stays valid after the caller's temporary is gone. A
// name not in the map gives nullopt, which differs from a variable set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The extension follows the last dot, but a dot at the very start does not begin one. A trailing
// slash is ignored. An empty path, the root and ".." have no file name, hence no stem or extension
// either.
TEST(NamingRule, FileNameExtensionAndStem) {
  struct Case {
    const char* path;
    std::optional<std::string> name, ext, stem;
  };
  const Case cases[] = {
      {"/d/a.tar.gz", "a.tar.gz", "gz", "a.tar"},
      {"/d/.bashrc", ".bashrc", std::nullopt, ".bashrc"},
      {"/d/noext", "noext", std::nullopt, "noext"},
      {"/d/talk.mp4/", "talk.mp4", "mp4", "talk"},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"/d/..", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
    EXPECT_EQ(extension_of(c.path), c.ext) << c.path;
    EXPECT_EQ(stem_of(c.path), c.stem) << c.path;
  }
}

// The suffix replaces the source's extension, and a number is added while the name is taken. The
// source need not exist: talk.mp4 is never created.
TEST(PathDst, CountsUpPastExistingFiles) {
  test::TempDir dir;
  const std::string src = (dir.path() / "talk.mp4").string();
  EXPECT_EQ(*path_dst(src, ".srt"), (dir.path() / "talk.srt").string());
  touch(dir.path() / "talk.srt");
  EXPECT_EQ(*path_dst(src, ".srt"), (dir.path() / "talk (1).srt").string());
  touch(dir.path() / "talk (1).srt");
  EXPECT_EQ(*path_dst(src, ".srt"), (dir.path() / "talk (2).srt").string());
  // A folder of that name is taken too.
  fs::create_directory(dir.path() / "talk (2).srt");
  EXPECT_EQ(*path_dst(src, ".srt"), (dir.path() / "talk (3).srt").string());
  // The suffix is joined to the stem as it stands, so it may be more than an extension, and a
  // relative source gives a relative result.
  EXPECT_EQ(*path_dst("notes.txt", "_summary.md"), "notes_summary.md");
}

// The message tells which part failed: no file name at all, a file name that is not UTF-8, or a
// folder that is not.
TEST(PathDst, Failures) {
  EXPECT_EQ(path_dst("/", ".srt").error().message(), "filename");
  EXPECT_EQ(path_dst("", ".srt").error().message(), "filename");
  EXPECT_EQ(path_dst("/d/\xff.mp4", ".srt").error().message(), "stostr");
  EXPECT_EQ(path_dst("/\xff/a.mp4", ".srt").error().message(), "tostr");
}

// Only the last extension is replaced, so "my.talk.mp4" keeps its inner dot. An empty extension
// leaves no trailing dot, and an empty source gives the name "Untitled" with an empty path.
TEST(SavePath, Table) {
  struct Case {
    const char* src;
    const char* ext;
    std::optional<std::string> name;
    std::string path;
  };
  const Case cases[] = {
      {"/media/talk.mp4", "srt", "talk.srt", "/media/talk.srt"},
      {"", "srt", "Untitled", ""},
      {"/media/my.talk.mp4", "srt", "my.talk.srt", "/media/my.talk.srt"},
      {"/media/talk.mp4", "", "talk", "/media/talk"},
      {"talk.wav", "txt", "talk.txt", "talk.txt"},
      {"/media/.hidden", "srt", ".hidden.srt", "/media/.hidden.srt"},
  };
  for (const auto& c : cases) {
    auto got = save_path(c.src, c.ext);
    ASSERT_TRUE(got.ok()) << c.src;
    EXPECT_EQ(got->name, c.name) << c.src;
    EXPECT_EQ(got->path, c.path) << c.src;
  }
  // A slash in the extension would put the file in another folder, so it is refused.
  EXPECT_FALSE(save_path("/media/talk.mp4", "a/b").ok());
  EXPECT_EQ(save_path("/\xff/talk.mp4", "srt").error().message(), "to_str");
}

// Leading dots are dropped and letters lower-cased; what remains is kept if it is 1 to 10 ASCII
// letters or digits, otherwise "m4a" is used. Ten letters pass and eleven do not; "tar.gz" fails
// on its inner dot, and "..." has nothing left.
TEST(TempPath, ExtensionRules) {
  const std::pair<const char*, const char*> cases[] = {
      {".MP3", "mp3"},        {"wav", "wav"},     {"..Ogg", "ogg"}, {"", "m4a"},     {"tar.gz", "m4a"},
      {"abcdefghijk", "m4a"}, {"abcdefghij", "abcdefghij"},       {"\xc3\xa9", "m4a"}, {"...", "m4a"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(temp_extension(in), out) << in;
}

TEST(TempPath, NameShapeDirectlyInStaging) {
  const auto p = temp_path_in("/stage", ".MP3");
  EXPECT_EQ(p.parent_path(), fs::path("/stage"));
  // regex_match has to cover the whole name: local date and time, ten letters or digits, then the
  // cleaned extension.
  EXPECT_TRUE(std::regex_match(p.filename().string(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}-[A-Za-z0-9]{10}\.mp3)")))
      << p;
  EXPECT_TRUE(std::regex_match(local_timestamp_name(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2})")));
}

class GlobFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string at(const std::string& rel) const { return (dir.path() / rel).string(); }
};

// Case and a leading dot in the wanted extension make no difference. Left out are "c.mp3.bak",
// whose extension is bak, ".mp3", which is all name and no extension, and the folder "d.mp3". No
// extensions or a missing folder give an empty list, not an error.
TEST_F(GlobFiles, MatchesExtensionsNotNames) {
  touch(dir.path() / "a.MP3");
  touch(dir.path() / "b.wav");
  touch(dir.path() / "c.mp3.bak");
  touch(dir.path() / ".mp3");
  fs::create_directory(dir.path() / "d.mp3");
  EXPECT_EQ(glob_files(dir.path(), {"mp3", ".WAV"}, false), (std::vector<std::string>{at("a.MP3"), at("b.wav")}));
  EXPECT_EQ(glob_files(dir.path(), {}, false), std::vector<std::string>{});
  EXPECT_EQ(glob_files(dir.path() / "missing", {"mp3"}, true), std::vector<std::string>{});
}

TEST_F(GlobFiles, RecursionHiddenFoldersLinksAndCycles) {
  touch(dir.path() / "top.mp3");
  touch(dir.path() / "sub" / "deep" / "x.mp3");
  touch(dir.path() / ".hidden" / "h.mp3");
  touch(dir.path() / "elsewhere" / "linked.mp3");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "sub" / "link");
  // A link back up the tree must not loop.
  fs::create_directory_symlink(dir.path(), dir.path() / "sub" / "deep" / "up");
  // Glob characters in the folder name are plain text.
  touch(dir.path() / "we[ird" / "*" / "w.mp3");

  EXPECT_EQ(glob_files(dir.path(), {"mp3"}, false), std::vector<std::string>{at("top.mp3")});
  // A folder's own files come before those of its subfolders, so top.mp3 precedes .hidden.
  // linked.mp3 is listed once, under its real folder and not again through sub/link.
  EXPECT_EQ(glob_files(dir.path(), {"mp3"}, true),
            (std::vector<std::string>{at("top.mp3"), at(".hidden/h.mp3"), at("elsewhere/linked.mp3"),
                                      at("sub/deep/x.mp3"), at("we[ird/*/w.mp3")}));
  EXPECT_EQ(glob_files(dir.path() / "we[ird", {"mp3"}, true), std::vector<std::string>{at("we[ird/*/w.mp3")});
}

TEST(ProjectsPath, FromTheXdgUserFolders) {
  test::TempDir home;
  fs::create_directories(home.path() / ".config");
  // Built anew for each check, after user-dirs.dirs has been rewritten.
  const auto paths = [&] { return XdgAppPaths("id", env_of({{"HOME", home.path().string()}})); };
  // No user-dirs.dirs: the usual name under HOME.
  EXPECT_EQ(*default_projects_path(paths()), home.path() / "Documents" / "Nembrosa Daverizezi");

  // The comment line and the desktop entry must be passed over, and $HOME expanded. Each later
  // ofstream truncates the file, so one case does not leak into the next.
  std::ofstream(home.path() / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(*default_projects_path(paths()), home.path() / "Docs" / "Nembrosa Daverizezi");

  std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n";
  EXPECT_EQ(*default_projects_path(paths()), fs::path("/srv/papers/Nembrosa Daverizezi"));

  // Set to the home folder itself (switched off): the usual name, never HOME itself.
  std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
  EXPECT_EQ(*default_projects_path(paths()), home.path() / "Documents" / "Nembrosa Daverizezi");

  // Without an absolute HOME there is no documents folder at all.
  auto none = default_projects_path(XdgAppPaths("id", env_of({{"HOME", "relative"}})));
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("documents folder"), std::string::npos);
}

class FindFfmpeg : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it.
  test::TempDir dir;
  fs::path bin1 = dir.path() / "bin1", bin2 = dir.path() / "bin2", exe = dir.path() / "exe";
  FfmpegSearch search(const std::string& path_var) const {
    return FfmpegSearch{env_of({{"PATH", path_var}, {"HOME", dir.path().string()}}), exe};
  }
};

// PATH entries are tried in order, then the program's own folder. With nothing found, one function
// returns nullopt and the other an empty string.
TEST_F(FindFfmpeg, SearchOrder) {
  touch(bin2 / "ffmpeg", 0755);
  touch(bin1 / "ffmpeg", 0644);  // not executable: passed over
  touch(exe / "ffmpeg", 0755);
  const std::string path_var = bin1.string() + ":" + bin2.string();
  EXPECT_EQ(find_ffmpeg(search(path_var)), bin2 / "ffmpeg");
  EXPECT_EQ(ffmpeg_path_string(search(path_var)), (bin2 / "ffmpeg").string());
  // A leading "~" is HOME.
  EXPECT_EQ(find_ffmpeg(search("~/bin2")), bin2 / "ffmpeg");
  // Nothing on PATH: the executable's folder.
  EXPECT_EQ(find_ffmpeg(search(bin1.string())), exe / "ffmpeg");
  fs::remove(exe / "ffmpeg");
  EXPECT_EQ(find_ffmpeg(search(bin1.string())), std::nullopt);
  EXPECT_EQ(ffmpeg_path_string(search(bin1.string())), "");
}

TEST_F(FindFfmpeg, NeverTheWorkingFolder) {
  touch(dir.path() / "cwd" / "ffmpeg", 0755);
  const auto old = fs::current_path();
  fs::current_path(dir.path() / "cwd");
  // There is an ffmpeg in the current folder and no program folder is given, so a hit could only
  // come from an empty or relative PATH entry, and those must be skipped.
  for (const char* p : {"", ".", "::", "cwd", "./"}) {
    EXPECT_EQ(find_ffmpeg(FfmpegSearch{env_of({{"PATH", p}}), std::nullopt}), std::nullopt) << p;
  }
  fs::current_path(dir.path());
  // Inside the loop "cwd" would have meant cwd/cwd, which does not exist. From the parent folder
  // the same entry does lead to the file, so this call shows that relative entries are really
  // skipped.
  EXPECT_EQ(find_ffmpeg(FfmpegSearch{env_of({{"PATH", "cwd"}}), std::nullopt}), std::nullopt);
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(old);
}

}  // namespace
}  // namespace nembrosa::media
