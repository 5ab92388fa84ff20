// What the program tells about its build and the machine: the start-up banner
// and the crash report carry it.
#pragma once

#include <string>

#include "core/build_info.hpp"

namespace nembrosa {

// The processor has AVX2 and the system enables the AVX register state;
// detected once.
bool avx2_supported();

// The operating system's version: VERSION_ID of /etc/os-release, else the
// kernel release.
std::string os_version();

// Seven "Label: value" lines joined by line feeds, no final line feed.
std::string app_info_text();

}  // namespace nembrosa
