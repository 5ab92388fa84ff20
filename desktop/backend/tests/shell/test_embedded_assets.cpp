// The embedded interface against the copy of desktop/dist it was packed from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/embedded_assets.hpp"

namespace fs = std::filesystem;
using nembrosa::shell::decompress_asset;
using nembrosa::shell::embedded_assets;
using nembrosa::shell::EmbeddedAsset;
using nembrosa::shell::find_embedded_asset;

namespace {

std::map<std::string, std::string> files_on_disk() {
  const fs::path root = NEMBROSA_EMBEDDED_SNAPSHOT;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + fs::relative(entry.path(), root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

std::string index_html() {
  const auto* index = find_embedded_asset("/index.html");
  if (index == nullptr) return {};
  auto text = decompress_asset(*index);
  return text.ok() ? *text : std::string{};
}

}  // namespace

TEST(EmbeddedAssets, EveryFileRoundTripsToItsBytes) {
  const auto disk = files_on_disk();
  std::set<std::string> seen;
  for (const auto& asset : embedded_assets()) {
    const std::string path(asset.path);
    ASSERT_TRUE(disk.contains(path)) << path << " is embedded but was not built";
    auto bytes = decompress_asset(asset);
    ASSERT_TRUE(bytes.ok()) << bytes.error().short_form();
    EXPECT_EQ(asset.size, bytes->size()) << path;
    EXPECT_TRUE(*bytes == disk.at(path)) << path << " differs from the built file";
    EXPECT_LT(asset.brotli.size(), asset.size + 16) << path;
    seen.insert(path);
  }
  EXPECT_EQ(seen.size(), disk.size()) << "a built file is missing from the table";
}

TEST(EmbeddedAssets, TableIsSortedAndTyped) {
  const auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  for (std::size_t i = 1; i < assets.size(); ++i) EXPECT_LT(assets[i - 1].path, assets[i].path);

  const std::map<std::string, std::string> by_extension = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"}};
  std::set<std::string> kinds;
  for (const auto& asset : assets) {
    EXPECT_EQ(asset.path.front(), '/');
    const std::string ext = fs::path(std::string(asset.path)).extension().string();
    if (by_extension.contains(ext)) {
      EXPECT_EQ(asset.mime, by_extension.at(ext)) << asset.path;
      kinds.insert(ext);
    }
  }
  // The interface build always yields a page, a script, a stylesheet and the icon.
  EXPECT_EQ(kinds.size(), by_extension.size());
}

TEST(EmbeddedAssets, FindLooksUpExactPaths) {
  for (const auto& asset : embedded_assets()) EXPECT_EQ(find_embedded_asset(asset.path), &asset);
  for (const char* missing : {"", "/", "index.html", "/index.htm", "/index.html/", "/assets", "/zzz"})
    EXPECT_EQ(find_embedded_asset(missing), nullptr) << missing;
}

TEST(EmbeddedAssets, PageLinksOnlyEmbeddedFilesAndHasNoInlineScript) {
  const std::string html = index_html();
  ASSERT_NE(html.find("Nembrosa Daverizezi"), std::string::npos);

  const std::regex link(R"re((?:src|href)="(/[^"]*)")re");
  int links = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it, ++links)
    EXPECT_NE(find_embedded_asset((*it)[1].str()), nullptr) << (*it)[1].str();
  EXPECT_GE(links, 2);

  // The release policy runs no inline script: every script element names a file.
  const std::regex script(R"re(<script\b([^>]*)>([\s\S]*?)</script>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << (*it)[0].str();
    EXPECT_TRUE((*it)[2].str().find_first_not_of(" \t\r\n") == std::string::npos) << (*it)[0].str();
  }
}

TEST(EmbeddedAssets, DamagedStreamsAreRefused) {
  const auto* index = find_embedded_asset("/index.html");
  ASSERT_NE(index, nullptr);
  const std::vector<unsigned char> good(index->brotli.begin(), index->brotli.end());
  std::vector<unsigned char> trailing = good;
  trailing.push_back(0);
  std::vector<unsigned char> garbage(good.size(), 0xff);
  std::vector<unsigned char> flipped = good;
  flipped[flipped.size() / 2] ^= 0x5a;

  struct Case {
    const char* what;
    std::span<const unsigned char> bytes;
    std::size_t size;
  };
  const Case cases[] = {
      {"size one larger", good, index->size + 1},
      {"size one smaller", good, index->size - 1},
      {"size zero", good, 0},
      {"cut short", std::span(good).first(good.size() / 2), index->size},
      {"empty stream", {}, index->size},
      {"bytes after the end", trailing, index->size},
      {"garbage", garbage, index->size},
      {"flipped byte", flipped, index->size},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset bad{"/index.html", "text/html", c.bytes, c.size};
    auto r = decompress_asset(bad);
    // A flipped byte can still decode (brotli has no checksum), but never to the same text.
    if (r.ok()) {
      EXPECT_STREQ(c.what, "flipped byte");
      EXPECT_NE(*r, index_html());
      continue;
    }
    EXPECT_NE(r.error().short_form().find("/index.html"), std::string::npos) << c.what;
  }
}
