// The application's default window icon, 32 x 32 RGBA.
#pragma once

#include "shell/app_context.hpp"

namespace nembrosa {

shell::RgbaImage app_icon();

}  // namespace nembrosa
