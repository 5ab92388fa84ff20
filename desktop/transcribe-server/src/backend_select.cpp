#include "backend_select.hpp"

#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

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

// Best first, in the order of ggml's own scores: the AVX-512 builds (with
// VBMI, VNNI and BF16 in their combinations), then AVX2, AVX, SSE4.2 and
// plain x86-64. The AMX build is never shipped: it crashes on quantized
// models.
constexpr std::array<std::string_view, 10> kOrder = {"zen4",     "cooperlake",  "icelake", "cascadelake",
                                                     "cannonlake", "skylakex",  "haswell", "sandybridge",
                                                     "sse42",    "x64"};
constexpr size_t kFirstAvx2 = 6;  // "haswell"

// The register state (XCR0 bits) the system must save for a build to run:
// SSE and AVX for the AVX builds, and the opmask and ZMM state on top for the
// AVX-512 ones.
unsigned state_bits_needed(size_t i) {
  if (i < kFirstAvx2) return 0xE6;
  if (i < kFirstAvx2 + 2) return 0x06;
  return 0;
}

// ggml's check asks the CPU only; a kernel (or a virtual machine) that does
// not save the wider registers makes their instructions fault all the same.
bool os_saves_registers(size_t i) {
  const unsigned need = state_bits_needed(i);
  if (need == 0) return true;
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_OSXSAVE) == 0) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & need) == need;
#else
  return true;
#endif
}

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
  if (want == "avx2") start = kFirstAvx2;
  else if (want == "baseline") start = kFirstAvx2 + 1;
  else if (want == "sse") start = kFirstAvx2 + 2;
  else if (!want.empty())
    NLOG_WARN("SERVER_CPU_VARIANT={} is not one of avx2, baseline, sse; choosing from the CPU", want);

  const auto dir = exe_dir();
  std::vector<std::string> tried;
  for (size_t i = start; i < kOrder.size(); ++i) {
    const auto path = dir / ("libggml-cpu-" + std::string(kOrder[i]) + ".so");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    if (!os_saves_registers(i)) {
      NLOG_DEBUG("skipping the {} CPU build: the system does not enable its registers", kOrder[i]);
      tried.emplace_back(kOrder[i]);
      continue;
    }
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
