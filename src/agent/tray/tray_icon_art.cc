#include "agent/tray/tray_icon_art.h"

#include <cmath>

namespace pellora::agent {

namespace {

// Whether the point (in pixel units, pixel centres at +0.5) is inside the emblem.
bool InEmblem(double x, double y) {
  double ring = std::hypot(x - 128, y - 128);
  if (ring >= 92 && ring <= 114) return true;
  if (x >= 88 && x < 114 && y >= 62 && y < 194) return true;  // stem
  double bowl = std::hypot(x - 138, y - 104);
  if (x >= 138 && bowl >= 18 && bowl <= 42) return true;
  if (x >= 114 && x < 138 && ((y >= 62 && y < 86) || (y >= 122 && y < 146))) return true;
  return false;
}

}  // namespace

RgbaImage DrawTrayEmblem() {
  constexpr int kSamples = 4;
  RgbaImage img(kTrayIconSide, kTrayIconSide);
  for (int y = 0; y < kTrayIconSide; ++y) {
    for (int x = 0; x < kTrayIconSide; ++x) {
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          if (InEmblem(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples)) ++covered;
        }
      }
      if (covered == 0) continue;
      auto alpha = static_cast<uint8_t>((covered * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
      img.Set(x, y, Rgba{255, 255, 255, alpha});
    }
  }
  return img;
}

}  // namespace pellora::agent
