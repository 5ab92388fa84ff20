/*
 * Computes the icon pixel by pixel on the first call and builds later results from the same stored
 * pixels.
 */
#include "app/app_icon.hpp"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace nembrosa {

namespace {

constexpr unsigned kSize = 32;

// Drawn rather than shipped as a file: a rounded tile with a sound wave.
std::array<unsigned char, kSize * kSize * 4> draw() {
  std::array<unsigned char, kSize * kSize * 4> px{};
  constexpr int bars[] = {6, 12, 20, 26, 16, 8};
  for (unsigned y = 0; y < kSize; ++y) {
    for (unsigned x = 0; x < kSize; ++x) {
      unsigned char* p = &px[(y * kSize + x) * 4];
      // Rounded corners of radius 7.
      const double cx = std::clamp(static_cast<double>(x) + 0.5, 7.0, 25.0);
      const double cy = std::clamp(static_cast<double>(y) + 0.5, 7.0, 25.0);
      const double d = std::hypot(static_cast<double>(x) + 0.5 - cx, static_cast<double>(y) + 0.5 - cy);
      // Skipped pixels keep the zero fill and stay transparent: (0, 0) lies about 9.2 from its
      // corner's centre.
      if (d > 7.0) continue;
      p[0] = 0x2c;
      p[1] = 0x4f;
      p[2] = 0x7c;
      p[3] = 0xff;
      const int col = static_cast<int>(x) - 5;
      // Bars are two columns wide with gaps of two; the bounds keep col / 4 within 0 to 5.
      if (col >= 0 && col < 24 && col % 4 < 2) {
        const int h = bars[col / 4];
        // The strict comparison lights h - 1 rows around row 16: height 6 gives rows 14 to 18.
        if (std::abs(static_cast<int>(y) - 16) * 2 < h) p[0] = p[1] = p[2] = 0xf4;
      }
    }
  }
  return px;
}

}  // namespace

shell::RgbaImage app_icon() {
  static const auto pixels = draw();
  return shell::RgbaImage{pixels, kSize, kSize};
}

}  // namespace nembrosa
