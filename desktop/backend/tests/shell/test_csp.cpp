// The page policy, release and development, and the hash sources added to it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell/csp.hpp"

using namespace nembrosa::shell;

namespace {

// "a b; c d" -> {a: "b", c: "d"}, failing on a repeated directive.
std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < policy.size()) {
    // The separator is a semicolon with a space. The last directive has none after it, so its end
    // is the end of the text.
    std::size_t end = policy.find("; ", i);
    if (end == std::string::npos) end = policy.size();
    const std::string d = policy.substr(i, end - i);
    const std::size_t sp = d.find(' ');
    // The name is what stands before the first space, and the rest is kept as one string, so the
    // order of sources counts in later comparisons. emplace does not overwrite and reports false
    // for a name already there.
    EXPECT_TRUE(out.emplace(d.substr(0, sp), d.substr(sp + 1)).second) << "repeated: " << d;
    // Steps over the two characters of the separator. For "a b; c d" the index goes from 0 to 5
    // and then to 10, past the size of 8, which ends the loop.
    i = end + 2;
  }
  return out;
}

}  // namespace

TEST(ShellCsp, ReleaseAndDevelopmentPolicies) {
  // The full text is compared once, which also fixes the order of the directives; the map used
  // further on loses that order.
  EXPECT_EQ(build_csp(CspVariant::Release, {}),
            "default-src 'self'; base-uri 'self'; "
            "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost data: blob:; "
            "font-src 'self' data:; "
            "img-src 'self' asset: http://asset.localhost data: blob:; "
            "media-src 'self' asset: http://asset.localhost data: blob:; "
            "object-src 'none'; "
            "script-src 'self' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; "
            "worker-src 'self' blob:");

  const auto release = directives(build_csp(CspVariant::Release, {}));
  const auto dev = directives(build_csp(CspVariant::Development, {}));
  EXPECT_EQ(release.size(), 10u);
  // With equal counts, and each release name looked up in the other map below, the development
  // policy can have no directive of its own.
  EXPECT_EQ(dev.size(), 10u);
  for (const auto& [name, sources] : release) {
    if (name == "connect-src") {
      EXPECT_EQ(dev.at(name), sources + " http://localhost:1420 ws://localhost:1420");
    } else if (name == "script-src") {
      // The extra sources stand in the middle, before 'wasm-unsafe-eval', so this value is written
      // out and not derived from the release one as connect-src is.
      EXPECT_EQ(dev.at(name), "'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval'");
    } else {
      EXPECT_EQ(dev.at(name), sources) << name;
    }
  }
}

TEST(ShellCsp, HashSourcesGoToScriptSrcOnly) {
  // The hashes of "a()" and "b()", the first one twice.
  const std::vector<std::string> hashes = {"'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='",
                                           "'sha256-cf242PFc/kb7xD0Qzhsmd9vvRkc+cWFmbi+k+YvtdKc='",
                                           "'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='"};
  // The repeated hash is expected once, at its first place: of first, second, first only first,
  // second remain, after the sources already there.
  const std::pair<CspVariant, std::string> cases[] = {
      {CspVariant::Release,
       "'self' 'wasm-unsafe-eval' 'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4=' "
       "'sha256-cf242PFc/kb7xD0Qzhsmd9vvRkc+cWFmbi+k+YvtdKc='"},
      {CspVariant::Development,
       "'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' "
       "'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4=' "
       "'sha256-cf242PFc/kb7xD0Qzhsmd9vvRkc+cWFmbi+k+YvtdKc='"},
  };
  for (const auto& [variant, script_src] : cases) {
    const auto plain = directives(build_csp(variant, {}));
    const auto with = directives(build_csp(variant, hashes));
    // Hashes may lengthen a directive but must not add one.
    ASSERT_EQ(with.size(), plain.size());
    EXPECT_EQ(with.at("script-src"), script_src);
    // Browsers ignore 'unsafe-inline' in a directive that also holds a hash, so a hash placed here
    // would block the inline styles of the pages.
    EXPECT_EQ(with.at("style-src"), "'self' 'unsafe-inline'");
    for (const auto& [name, sources] : plain) {
      if (name != "script-src") {
        EXPECT_EQ(with.at(name), sources) << name;
      }
    }
  }
}

TEST(ShellCsp, HashSourceIsQuotedBase64Sha256) {
  // Even an empty text has a hash source. The single quotes belong to it, and the 32 bytes of the
  // digest give 44 base64 characters, padding included.
  EXPECT_EQ(csp_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash_source("alert('Hello, world.');"),
            "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  // A NUL byte is part of the text, not its end.
  EXPECT_EQ(csp_hash_source(std::string_view("a\0b", 3)), "'sha256-WbJxrhu8sdMdQZKYF/Sxb7Q5608xUgta0dXOmJIKcTg='");
  // The same value as the first hash in the test above, so the two tests agree on what the helper
  // yields.
  EXPECT_EQ(csp_hash_source("a()"), "'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='");
}
