#include "backend_select.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <ggml-backend.h>

#include "logging.hpp"

namespace nembrosa::server {
namespace {

// Best first: AVX2, AVX, SSE4.2, plain x86-64. The AMX build is never shipped:
// it crashes on quantized models.
constexpr std::array<std::string_view, 4> kOrder = {"haswell", "sandybridge", "sse42", "x64"};
char g_loaded[32] = "";

std::filesystem::path exe_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return p.parent_path();
}

}  // namespace

const char* loaded_cpu_build() { return g_loaded; }

Result<CpuBuild> load_cpu_backend() {
  size_t start = 0;
  const char* env = std::getenv("SERVER_CPU_VARIANT");
  std::string_view want = env ? env : "";
  if (want == "avx2") start = 0;
  else if (want == "baseline") start = 1;
  else if (want == "sse") start = 2;
  else if (!want.empty())
    NLOG_WARN("SERVER_CPU_VARIANT={} is not one of avx2, baseline, sse; choosing from the CPU", want);

  const auto dir = exe_dir();
  std::vector<std::string> tried;
  for (size_t i = start; i < kOrder.size(); ++i) {
    const auto path = dir / ("libggml-cpu-" + std::string(kOrder[i]) + ".so");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // ggml refuses (returns null) a build whose instructions the CPU lacks.
    if (ggml_backend_reg_t reg = ggml_backend_load(path.c_str()); reg != nullptr) {
      std::strncpy(g_loaded, kOrder[i].data(), sizeof g_loaded - 1);
      if (!tried.empty() && !want.empty())
        NLOG_WARN("the requested CPU build does not run on this CPU; using {}", kOrder[i]);
      return CpuBuild{std::string(kOrder[i]), path.string()};
    }
    tried.emplace_back(kOrder[i]);
  }
  return Error(fmt::format("no CPU build of the inference backend runs here (looked in {}; refused: {})",
                           dir.string(), fmt::join(tried, ", ")));
}

}  // namespace nembrosa::server
