/*
 * Builds the tray images from a base PNG and picks the one that matches the agent's state. The
 * base is decoded, its visible part enlarged and centred, and encoded again; each coloured variant
 * then decodes that result and paints a ringed dot on it. Single steps return errors, while the
 * set builder turns them into a fallback or an empty string. The shared set is built from the
 * embedded icon on first use.
 */
#include "agent/tray/status_icon.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace pellora::agent {

namespace {

constexpr uint8_t kVisibleAlpha = 8;
constexpr double kEmblemFill = 0.92;

const unsigned char kTrayIconBytes[] = {
#include "agent/tray/tray_icon_png.inc"
};

std::string_view TrimAsciiSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The order decides: a live connection wins even if auth is required or health is unreachable.
// Phase and health are compared whole after trimming and lower-casing, so "unreachable?" does not
// turn the icon red.
TrayStatusIconVariant TrayStatusVariantForConnectivity(const TrayConnectivity& c) {
  if (c.connected) return TrayStatusIconVariant::Green;
  if (c.auth_required || c.restarts_exhausted) return TrayStatusIconVariant::Red;
  std::string phase = AsciiLower(TrimSpace(c.phase));
  if (phase == "error" || phase == "retry_exhausted") return TrayStatusIconVariant::Red;
  if (AsciiLower(TrimSpace(c.health_status)) == "unreachable") return TrayStatusIconVariant::Red;
  return TrayStatusIconVariant::Yellow;
}

std::string_view TrayIconPng() {
  return std::string_view(reinterpret_cast<const char*>(kTrayIconBytes), sizeof kTrayIconBytes);
}

std::optional<PixelRect> NonTransparentBounds(const RgbaImage& img, uint8_t alpha_threshold) {
  std::optional<PixelRect> r;
  for (int y = 0; y < img.Height(); ++y) {
    for (int x = 0; x < img.Width(); ++x) {
      if (img.At(x, y).A <= alpha_threshold) continue;
      if (!r) {
        // The first visible pixel starts a 1 x 1 box; starting from a zero box would wrongly pull
        // in the origin.
        r = PixelRect{x, y, x + 1, y + 1};
        continue;
      }
      r->X0 = std::min(r->X0, x);
      r->Y0 = std::min(r->Y0, y);
      r->X1 = std::max(r->X1, x + 1);
      r->Y1 = std::max(r->Y1, y + 1);
    }
  }
  return r;
}

void FillCircle(RgbaImage& img, Rgba colour, double cx, double cy, double radius) {
  double r2 = radius * radius;
  for (int y = 0; y < img.Height(); ++y) {
    for (int x = 0; x < img.Width(); ++x) {
      double dx = x - cx;
      double dy = y - cy;
      if (dx * dx + dy * dy <= r2) img.Set(x, y, colour);
    }
  }
}

Result<std::string> NormalizeTrayBaseIcon(std::string_view png) {
  auto src = DecodePng(png);
  if (!src) return Fail(Error("normalize tray icon", src.error()));
  if (src->Empty()) return std::string(png);
  auto box = NonTransparentBounds(*src, kVisibleAlpha);
  // With nothing visible there is no box to scale, so the input bytes go back as they are, not
  // re-encoded.
  if (!box || box->Width() <= 0 || box->Height() <= 0) return std::string(png);

  int w = src->Width();
  int h = src->Height();
  int target_w = std::max(1, static_cast<int>(w * kEmblemFill));
  int target_h = std::max(1, static_cast<int>(h * kEmblemFill));
  // The smaller ratio keeps the proportions and fits both sides. On a 22 x 22 canvas the target is
  // 20 x 20, so a 10 x 5 box gets scale 2, becomes 20 x 10 and lands at (1, 6).
  double scale = std::min(static_cast<double>(target_w) / box->Width(), static_cast<double>(target_h) / box->Height());
  if (!(scale > 0)) scale = 1;
  int new_w = std::max(1, static_cast<int>(std::lround(scale * box->Width())));
  int new_h = std::max(1, static_cast<int>(std::lround(scale * box->Height())));
  int left = (w - new_w) / 2;
  int top = (h - new_h) / 2;

  RgbaImage out(w, h);
  for (int y = 0; y < new_h; ++y) {
    int ty = top + y;
    if (ty < 0 || ty >= h) continue;
    // Takes the nearest source row at or above: with 5 rows stretched to 10, output row 9 reads 9
    // * 5 / 10 = 4, the last one.
    int sy = std::min(box->Y0 + static_cast<int>(int64_t{y} * box->Height() / new_h), box->Y1 - 1);
    for (int x = 0; x < new_w; ++x) {
      int tx = left + x;
      if (tx < 0 || tx >= w) continue;
      int sx = std::min(box->X0 + static_cast<int>(int64_t{x} * box->Width() / new_w), box->X1 - 1);
      out.Set(tx, ty, src->At(sx, sy));
    }
  }
  auto encoded = EncodePng(out);
  if (!encoded) return Fail(Error("normalize tray icon", encoded.error()));
  return encoded;
}

Result<std::string> OverlayStatusDot(std::string_view png, Rgba colour) {
  auto img = DecodePng(png);
  if (!img) return Fail(Error("tray status dot", img.error()));
  double s = std::max(4, std::min(img->Width(), img->Height()));
  // A 256-pixel icon gets radius 35.84 and centre (219.16, 36.84).
  double r = std::max(3.0, 0.14 * s);
  double cx = img->Width() - r - 1;
  double cy = r + 1;
  // The ring is a larger disc, so it has to go first; painted second, it would cover the dot.
  FillCircle(*img, kTrayDotRing, cx, cy, r + 1.5);
  FillCircle(*img, colour, cx, cy, r);
  auto encoded = EncodePng(*img);
  if (!encoded) return Fail(Error("tray status dot", encoded.error()));
  return encoded;
}

TrayStatusIconSet NewTrayStatusIconSet(std::string_view base) {
  TrayStatusIconSet set;
  // A PNG begins with 0x89 and ends with 0x82, neither of them a space, so trimming does not cut
  // into an image.
  base = TrimAsciiSpace(base);
  if (base.empty()) return set;
  auto normalized = NormalizeTrayBaseIcon(base);
  if (normalized && !normalized->empty()) {
    set.Fallback = std::move(*normalized);
  } else {
    set.Fallback = std::string(base);
  }
  // Reads set.Fallback, which therefore has to be filled before the first call.
  auto dot = [&](Rgba colour) {
    auto png = OverlayStatusDot(set.Fallback, colour);
    return png ? std::move(*png) : std::string();
  };
  set.Green = dot(kTrayDotGreen);
  set.Yellow = dot(kTrayDotYellow);
  set.Red = dot(kTrayDotRed);
  return set;
}

const TrayStatusIconSet& TrayStatusIcons() {
  static const TrayStatusIconSet set = NewTrayStatusIconSet(TrayIconPng());
  return set;
}

}  // namespace pellora::agent
