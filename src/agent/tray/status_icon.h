#pragma once
// The menu-bar status icon: the emblem with a coloured dot that tells the agent's health.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tray/png_codec.h"
#include "base/error.h"

namespace pellora::agent {

enum class TrayStatusIconVariant : uint8_t { Fallback = 0, Green = 1, Yellow = 2, Red = 3 };

// PNG bytes of each variant; any may be empty.
struct TrayStatusIconSet {
  std::string Fallback;
  std::string Green;
  std::string Yellow;
  std::string Red;
};

inline constexpr Rgba kTrayDotGreen{34, 197, 94, 255};
inline constexpr Rgba kTrayDotYellow{245, 158, 11, 255};
inline constexpr Rgba kTrayDotRed{239, 68, 68, 255};
inline constexpr Rgba kTrayDotRing{255, 255, 255, 230};

// Exclusive right and bottom edges.
struct PixelRect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  int Width() const { return X1 - X0; }
  int Height() const { return Y1 - Y0; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// What the agent's state asks of the icon, from plain values so that the tray library needs no
// desktop types: `connected` is running in phase "running" with a runner id, `phase` the
// snapshot's phase, `restarts_exhausted` its restart budget, `health_status` the control plane's.
struct TrayConnectivity {
  bool connected = false;
  bool auth_required = false;
  bool restarts_exhausted = false;
  std::string_view phase;
  std::string_view health_status;
};
// Green when connected, red when the user is needed, else yellow; never Fallback.
TrayStatusIconVariant TrayStatusVariantForConnectivity(const TrayConnectivity& c);

// The embedded base icon: a white emblem on transparency, 256 x 256.
std::string_view TrayIconPng();

// The four images, made from `base` without ever failing: what cannot be made stays empty, and a
// base that cannot be normalised is used as it is.
TrayStatusIconSet NewTrayStatusIconSet(std::string_view base);
// The set of the embedded base icon, made on first use (from any thread) and kept.
const TrayStatusIconSet& TrayStatusIcons();

// The emblem cropped to its visible pixels and scaled to 92 % of the canvas, centred.
Result<std::string> NormalizeTrayBaseIcon(std::string_view png);
// A dot of `colour` in a white ring in the top-right corner.
Result<std::string> OverlayStatusDot(std::string_view png, Rgba colour);
// The smallest rectangle holding every pixel whose alpha exceeds `alpha_threshold`.
std::optional<PixelRect> NonTransparentBounds(const RgbaImage& img, uint8_t alpha_threshold);
// Replaces every pixel at integer coordinates within `radius` of the centre; no blending.
void FillCircle(RgbaImage& img, Rgba colour, double cx, double cy, double radius);

}  // namespace pellora::agent
