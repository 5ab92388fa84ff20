// The checks before a model download, and the two model folder commands.
#include <gtest/gtest.h>

#include <cerrno>

#include "cmd/download.hpp"
#include "cmd/model_paths.hpp"
#include "https_server.hpp"
#include "log_capture.hpp"

namespace nembrosa {
namespace {

namespace fs = std::filesystem;

TEST(ModelDownloadChecks, TheLink) {
  struct Case {
    std::string url;
    std::string result;  // the normalized link, or the error's chain
  };
  // A link without a path gains "/", and the scheme comes back in lower case. A bare file name has
  // no scheme, so it does not parse as a URL at all.
  const Case cases[] = {
      {"https://host.example", "https://host.example/"},
      {"HTTPS://host.example/m.bin", "https://host.example/m.bin"},
      {"http://host.example/m.bin", "Model downloads must use https, got http"},
      {"ftp://host.example/m.bin", "Model downloads must use https, got ftp"},
      {"m.bin", "Invalid model URL: "},
  };
  for (const auto& c : cases) {
    auto r = check_model_url(c.url);
    const std::string got = r.ok() ? *r : r.error().chain_text();
    // Compared by prefix because the chain for an invalid link goes on with the parser's own
    // reason.
    EXPECT_TRUE(got.starts_with(c.result)) << c.url << " -> " << got;
  }
}

TEST(ModelDownloadChecks, TheTargetInTheModelsFolder) {
  test::TempDir root("nembrosa-paths");
  const fs::path models = root.path() / "models";
  fs::create_directories(models / "sub");
  fs::create_directory_symlink(models, root.path() / "linked");
  // x.bin is never created, so both links dangle. A check that followed them would find nothing
  // there; the refusal has to look at the link itself.
  fs::create_symlink(root.path() / "x.bin", models / "link.bin");
  // The link sits at the partial file's name, while part.bin itself does not exist. The target is
  // still refused, since the download writes to that name first.
  fs::create_symlink(root.path() / "x.bin", models / "part.bin.part");
  const std::string m = models.string();
  // Accepted targets come back below the resolved folder, while most refusals quote the path as it
  // was given, so the rows need both `m` and `canon`.
  const std::string canon = fs::canonical(models).string();
  struct Case {
    std::string path;
    std::string result;  // the target, or the error's message
  };
  // The file need not exist, but its parent must resolve, and to the models folder itself: a
  // subfolder is outside. A '..' is refused even where it would lead back into the folder.
  const Case cases[] = {
      {m + "/model.bin", canon + "/model.bin"},
      {m + "/model.BIN", canon + "/model.BIN"},
      {m + "/model.gguf", canon + "/model.gguf"},
      {root.path().string() + "/linked/model.bin", canon + "/model.bin"},
      {m + "/model.bin.txt", m + "/model.bin.txt is not a .bin or .gguf model file"},
      {m + "/model", m + "/model is not a .bin or .gguf model file"},
      {m + "/", m + "/ is not a .bin or .gguf model file"},
      {"model.bin", "model.bin is not an absolute path"},
      {m + "/sub/../model.bin", m + "/sub/../model.bin must not contain '..'"},
      {m + "/sub/model.bin", m + "/sub/model.bin is outside the models folder " + canon},
      {root.path().string() + "/model.bin", root.path().string() + "/model.bin is outside the models folder " + canon},
      {m + "/nope/model.bin", "Failed to resolve " + m + "/nope"},
      {m + "/link.bin", m + "/link.bin is a symlink"},
      {m + "/part.bin", m + "/part.bin is a symlink"},
  };
  for (const auto& c : cases) {
    auto r = model_download_target(c.path, models);
    EXPECT_EQ(r.ok() ? r->string() : r.error().short_form(), c.result) << c.path;
  }
  // A models folder that does not resolve has its own message, apart from the one for the target's
  // parent.
  auto gone = model_download_target(m + "/model.bin", root.path() / "absent");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().short_form(), "Failed to resolve the models folder " + (root.path() / "absent").string());
  EXPECT_TRUE(fs::is_empty(models / "sub")) << "nothing is written by the checks";
}

TEST(ModelFolder, CleanupRemovesOnlyPartialFilesDirectlyInTheModelsFolder) {
  test::captured_log();
  test::TempDir root("nembrosa-cleanup");
  const fs::path models = root.path() / "models";
  fs::create_directories(models / "sub");
  // The name matches but it is a directory, so its removal fails. That must end in a warning, not
  // in a failed cleanup.
  fs::create_directory(models / "dir.part");
  // Just model.bin.part qualifies: the suffix is matched in lower case, needs a name before it,
  // and subfolders are not entered.
  for (const char* f : {"model.bin", "model.bin.part", "other.PART", ".part", "sub/inner.bin.part"}) {
    test::write_file(models / f, "x");
  }
  fs::create_directory_symlink(models, root.path() / "linked");
  const std::string canon = fs::canonical(models).string();

  // A folder that does not exist has nothing to clean, so this is an empty success and not an
  // error.
  auto none = cleanup_partial_downloads(root.path() / "absent", models);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Neither a folder inside the models folder nor its parent is accepted; the argument must
  // resolve to the models folder itself.
  for (const fs::path& other : {models / "sub", root.path()}) {
    auto refused = cleanup_partial_downloads(other, models);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().short_form(), other.string() + " is not the models folder");
  }

  auto removed = cleanup_partial_downloads(root.path() / "linked", models);
  ASSERT_TRUE(removed.ok()) << removed.error().chain_text();
  // The folder was named through the link, yet the removed file is reported under the resolved
  // path.
  EXPECT_EQ(*removed, std::vector<std::string>{canon + "/model.bin.part"});
  for (const char* f : {"model.bin", "other.PART", ".part", "sub/inner.bin.part", "dir.part"}) {
    EXPECT_TRUE(fs::exists(models / f)) << f;
  }
  bool warned = false;
  for (const auto& l : test::logged_json()) {
    // Matched by prefix among all logged lines, since the system's reason follows the colon.
    warned |= l["level"] == "WARN" &&
              l["fields"].value("message", "").starts_with("failed to remove the stale download " + canon + "/dir.part: ");
  }
  EXPECT_TRUE(warned);
}

TEST(ModelFolder, CleanupSkipsEntriesThatCannotBeReadAndGoesOn) {
  test::captured_log();
  test::TempDir root("nembrosa-cleanup-unreadable");
  for (const char* f : {"a.bin.part", "b.bin.part", "c.bin"}) test::write_file(root.path() / f, "x");
  // A listing whose second entry fails to read.
  std::vector<std::optional<Result<std::string>>> listing;
  // The failed entry stands between two partial files, so finding b.bin.part removed proves that
  // the loop went on after the error.
  listing.emplace_back(Result<std::string>(std::string("a.bin.part")));
  listing.emplace_back(Result<std::string>(Error::from_errno(EIO)));
  listing.emplace_back(Result<std::string>(std::string("c.bin")));
  listing.emplace_back(Result<std::string>(std::string("b.bin.part")));
  std::size_t at = 0;
  // The contract of `next`: nullopt ends the listing, a failed Result is one unreadable entry, and
  // a value is a bare file name.
  const auto next = [&]() -> std::optional<Result<std::string>> {
    return at < listing.size() ? std::move(listing[at++]) : std::nullopt;
  };
  const std::string dir = root.path().string();
  EXPECT_EQ(remove_partial_files(root.path(), next), (std::vector<std::string>{dir + "/a.bin.part", dir + "/b.bin.part"}));
  EXPECT_TRUE(fs::exists(root.path() / "c.bin"));
  EXPECT_FALSE(fs::exists(root.path() / "b.bin.part"));

  // A listing that never recovers ends, with what came before it removed.
  test::write_file(root.path() / "d.bin.part", "x");
  std::size_t calls = 0;
  // After its first name this source fails forever and never returns nullopt, so
  // remove_partial_files() has to give up by itself. The bound on `calls` checks that it does.
  const auto broken = [&]() -> std::optional<Result<std::string>> {
    if (++calls == 1) return Result<std::string>(std::string("d.bin.part"));
    return Result<std::string>(Error::from_errno(EIO));
  };
  EXPECT_EQ(remove_partial_files(root.path(), broken), std::vector<std::string>{dir + "/d.bin.part"});
  EXPECT_LT(calls, 100U);
}

TEST(ModelFolder, CheckModelFilesEntries) {
  test::TempDir root("nembrosa-check");
  const fs::path good = root.path() / "good.gguf";
  const fs::path small = root.path() / "small.bin";
  // 4 + 299,996 bytes make the 300000 in the expected entry.
  test::write_file(good, "GGUF" + std::string(299'996, '\0'));
  test::write_file(small, test::model_bytes(1000));
  const fs::path missing = root.path() / "missing.bin";
  struct Case {
    fs::path path;
    std::string entry;
  };
  // A missing file still yields an entry, with size 0 and a reason, so one bad path does not fail
  // the command. The dumped text is compared, which fixes the order of the keys too.
  const Case cases[] = {
      {good, R"({"path":")" + good.string() + R"(","valid":true,"size":300000,"reason":null})"},
      {small, R"({"path":")" + small.string() + R"(","valid":false,"size":1000,"reason":"The model file )" +
                  small.string() + R"( is only 1000 bytes, so it is incomplete or corrupt"})"},
      {missing, R"({"path":")" + missing.string() + R"(","valid":false,"size":0,"reason":"Failed to read the size of )" +
                    missing.string() + R"("})"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_model_file_entry(c.path.string()).dump(), c.entry);
}

}  // namespace
}  // namespace nembrosa
