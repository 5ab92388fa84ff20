#include "rendering.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace nembrosa::shell {

bool software_rendering_only(const EnvLookup& env, const std::filesystem::path& dri_folder) {
  if (const auto forced = env("LIBGL_ALWAYS_SOFTWARE"); forced && !forced->empty() && *forced != "0")
    return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    // Present is not enough: without the right to open it the driver falls back to software.
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
  }
  return true;
}

}  // namespace nembrosa::shell
