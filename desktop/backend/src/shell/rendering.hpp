// How the web views draw: whether this machine has a GPU the web engine's
// accelerated compositing can use.
#pragma once

#include <filesystem>

#include "core/env.hpp"

namespace nembrosa::shell {

// True when OpenGL here can only be a software rasterizer: no GPU render node
// the process can open in `dri_folder`, or Mesa told to use software
// ("LIBGL_ALWAYS_SOFTWARE"). There the engine's accelerated compositing runs
// the GPU's work on the CPU, which cost the idle window about 135 MB and made
// every frame dearer, so the views draw without it.
bool software_rendering_only(const EnvLookup& env,
                             const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace nembrosa::shell
