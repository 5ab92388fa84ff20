#include "app/app_info.hpp"

#include <glib.h>
#include <sys/utsname.h>

#include <fmt/format.h>

namespace nembrosa {

bool avx2_supported() {
  // The compiler's check reads CPUID and XGETBV, so it also needs the OS to
  // save the AVX registers.
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

std::string os_version() {
  // GLib reads os-release with its quoting rules.
  if (gchar* id = g_get_os_info(G_OS_INFO_KEY_VERSION_ID)) {
    std::string version(id);
    g_free(id);
    if (!version.empty()) return version;
  }
  utsname u{};
  if (uname(&u) == 0) return u.release;
  return "unknown";
}

std::string app_info_text() {
  return fmt::format(
      "Commit Hash: {}\nArch: x86_64\nPlatform: linux\nOS: linux\nOS Version: {}\n"
      "Models: List of models\nAVX2: {}",
      commit_hash(), os_version(), avx2_supported());
}

}  // namespace nembrosa
