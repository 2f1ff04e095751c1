#pragma once
// PNG decoding and encoding to and from plain 8-bit RGBA images, on libpng.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellora::agent {

// Non-premultiplied 8-bit RGBA, rows top to bottom, origin (0, 0).
struct Rgba {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

class RgbaImage {
 public:
  RgbaImage() = default;
  // A fully transparent image.
  RgbaImage(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ <= 0 || height_ <= 0; }
  Rgba At(int x, int y) const;
  void Set(int x, int y, Rgba c);
  // width*height*4 bytes, R G B A per pixel.
  const std::vector<uint8_t>& Bytes() const { return pix_; }
  std::vector<uint8_t>& Bytes() { return pix_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> pix_;
};

// Larger images are refused, so hostile headers cannot ask for huge buffers.
inline constexpr int kMaxPngSide = 8192;

// Any PNG colour type and depth, as exact 8-bit RGBA (16-bit samples keep their high byte); the
// file's gamma is ignored. Errors are returned, never printed.
Result<RgbaImage> DecodePng(std::string_view bytes);
// Deterministic: the same image always gives the same bytes.
Result<std::string> EncodePng(const RgbaImage& img);

}  // namespace pellora::agent
