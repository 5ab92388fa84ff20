// Whether the web views draw with the GPU or without accelerated compositing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "shell/rendering.hpp"
#include "../support/temp_dir.hpp"

namespace fs = std::filesystem;
using nembrosa::shell::software_rendering_only;

namespace {

nembrosa::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(ShellRendering, SoftwareOnlyWithoutAnOpenableRenderNode) {
  nembrosa::test::TempDir dir;
  const fs::path dri = dir.path() / "dri";
  // No folder at all (a virtual machine, a plain X server), then one with only a
  // display node (KMS without a renderer), then a render node.
  EXPECT_TRUE(software_rendering_only(env_of({}), dri));
  fs::create_directories(dri);
  std::ofstream(dri / "card0").put('\0');
  EXPECT_TRUE(software_rendering_only(env_of({}), dri));
  std::ofstream(dri / "renderD128").put('\0');
  EXPECT_FALSE(software_rendering_only(env_of({}), dri));

  const struct {
    const char* value;
    bool software;
  } cases[] = {{"1", true}, {"true", true}, {"0", false}, {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(software_rendering_only(env_of({{"LIBGL_ALWAYS_SOFTWARE", c.value}}), dri), c.software)
        << "LIBGL_ALWAYS_SOFTWARE=" << c.value;
}
