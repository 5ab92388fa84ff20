// ggml's CPU backend is built several times for different instruction sets
// and loaded at run time; this picks the one that runs here.
#pragma once

#include <string>

#include "common/error.hpp"

namespace nembrosa::server {

struct CpuBuild {
  std::string variant;  // ggml's name: "zen4", "skylakex", "haswell", "sse42", ...
  std::string path;
};

// Reads "SERVER_CPU_VARIANT" ("avx2", "baseline", "sse"; unset: the best the
// CPU supports, AVX-512 builds included) and loads that build from the
// executable's folder. A build the CPU cannot run is skipped for the next
// lower one, with a warning.
Result<CpuBuild> load_cpu_backend();

// The loaded build's name, for the crash marker ("" before loading).
const char* loaded_cpu_build();

}  // namespace nembrosa::server
