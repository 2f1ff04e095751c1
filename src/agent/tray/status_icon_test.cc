/*
 * Checks the PNG codec and the icon drawing on small images whose pixels can be worked out by
 * hand, then the embedded icon by size, colour and digest. Inputs that EncodePng cannot produce,
 * such as palettes or 16-bit samples, are written with libpng directly; the others are encoded
 * from an RgbaImage. Results are mostly decoded again and compared pixel by pixel. The digests at
 * the end cover encoded bytes, so they react to a change in the base icon, the drawing or the
 * compression.
 */
#include "agent/tray/status_icon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/crypto.h"

namespace pellora::agent {
namespace {

// Writes a PNG of any colour type and depth from packed rows; the test inputs are valid, so
// libpng's default handlers (which abort) are enough here.
struct RawPngShape {
  uint32_t Width = 1;
  uint32_t Height = 1;
  int ColorType = PNG_COLOR_TYPE_RGBA;
  int Depth = 8;
  // One packed vector per image row, Height of them, because png_write_image reads that many row
  // pointers. A 16-bit sample takes two bytes, high byte first.
  std::vector<std::vector<uint8_t>> Rows;
  std::vector<png_color> Palette;
  // Covers the first palette entries; those past its end are opaque, so {0, 200} leaves a third
  // colour at alpha 255.
  std::vector<uint8_t> PaletteAlpha;
  // The single gray or RGB value to be read as transparent, for images without a palette.
  std::optional<png_color_16> Trns;
  std::optional<double> Gamma;
  bool Interlaced = false;
};

// Takes the shape by value because libpng wants pointers to non-const rows. The write callback
// appends to `out` through the I/O pointer.
std::string RawPng(RawPngShape shape) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, shape.Width, shape.Height, shape.Depth, shape.ColorType,
               shape.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!shape.Palette.empty()) png_set_PLTE(png, info, shape.Palette.data(), static_cast<int>(shape.Palette.size()));
  if (!shape.PaletteAlpha.empty()) {
    png_set_tRNS(png, info, shape.PaletteAlpha.data(), static_cast<int>(shape.PaletteAlpha.size()), nullptr);
  }
  if (shape.Trns) png_set_tRNS(png, info, nullptr, 0, &*shape.Trns);
  if (shape.Gamma) png_set_gAMA(png, info, *shape.Gamma);
  // Writes the chunks set so far, so palette, transparency and gamma have to be set before it.
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  for (auto& r : shape.Rows) rows.push_back(r.data());
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Row by row from the top left, so a flat list of expected pixels has (x, y) at index y * width +
// x.
std::vector<Rgba> Pixels(const RgbaImage& img) {
  std::vector<Rgba> v;
  for (int y = 0; y < img.Height(); ++y) {
    for (int x = 0; x < img.Width(); ++x) v.push_back(img.At(x, y));
  }
  return v;
}

// An ASSERT needs a function returning void, so a failed decode is recorded with EXPECT and the
// test goes on with an empty image.
RgbaImage MustDecode(std::string_view png) {
  auto img = DecodePng(png);
  EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().Text());
  return img ? *img : RgbaImage();
}

std::string MustEncode(const RgbaImage& img) {
  auto png = EncodePng(img);
  EXPECT_TRUE(png.has_value()) << (png ? "" : png.error().Text());
  return png ? *png : std::string();
}

TEST(PngCodec, RoundTripKeepsEveryChannelExactly) {
  // Colour under zero alpha and partial alpha must survive: the image is not premultiplied.
  RgbaImage img(3, 2);
  img.Set(0, 0, {10, 20, 30, 0});
  img.Set(1, 0, {255, 0, 128, 1});
  img.Set(2, 0, {1, 2, 3, 254});
  // (1, 1) is left out on purpose of the calls here, so an untouched, fully zero pixel makes the
  // trip too.
  img.Set(0, 1, {200, 100, 50, 128});
  img.Set(2, 1, {255, 255, 255, 255});
  RgbaImage back = MustDecode(MustEncode(img));
  EXPECT_EQ(back.Width(), 3);
  EXPECT_EQ(back.Height(), 2);
  EXPECT_EQ(Pixels(back), Pixels(img));
  // Equal pixels must also give equal bytes, here from two separate image objects.
  EXPECT_EQ(MustEncode(img), MustEncode(back));
}

TEST(PngCodec, DecodesEveryColourTypeToExactRgba) {
  // The pixel that equals the key gets alpha 0 but keeps its gray of 7.
  png_color_16 gray_key{};
  gray_key.gray = 7;
  // All three channels have to match: (1, 2, 4) differs only in blue and stays opaque.
  png_color_16 rgb_key{};
  rgb_key.red = 1;
  rgb_key.green = 2;
  rgb_key.blue = 3;
  struct Case {
    const char* name;
    RawPngShape shape;
    std::vector<Rgba> want;
  };
  // Packed samples are read from the high bits down: 0b00011000 at 2 bits gives palette entries 0,
  // 1, 2, and 0b10100000 at 1 bit gives 1, 0, 1, which widen to 255, 0, 255. For 16-bit input,
  // 0x12ff must give 0x12, where rounding would give 0x13.
  std::vector<Case> cases = {
      {"palette with alpha",
       {.Width = 3,
        .ColorType = PNG_COLOR_TYPE_PALETTE,
        .Rows = {{2, 0, 1}},
        .Palette = {{239, 68, 68}, {1, 2, 3}, {9, 8, 7}},
        .PaletteAlpha = {0, 200}},
       {{9, 8, 7, 255}, {239, 68, 68, 0}, {1, 2, 3, 200}}},
      {"palette at 2 bits",
       {.Width = 3,
        .ColorType = PNG_COLOR_TYPE_PALETTE,
        .Depth = 2,
        .Rows = {{0b00011000}},
        .Palette = {{5, 6, 7}, {50, 60, 70}, {100, 110, 120}}},
       {{5, 6, 7, 255}, {50, 60, 70, 255}, {100, 110, 120, 255}}},
      {"gray at 1 bit",
       {.Width = 3, .ColorType = PNG_COLOR_TYPE_GRAY, .Depth = 1, .Rows = {{0b10100000}}},
       {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}}},
      {"gray at 8 bits with a transparent key",
       {.Width = 2, .ColorType = PNG_COLOR_TYPE_GRAY, .Rows = {{7, 239}}, .Trns = gray_key},
       {{7, 7, 7, 0}, {239, 239, 239, 255}}},
      {"gray and alpha at 16 bits keep the high byte",
       {.Width = 2,
        .ColorType = PNG_COLOR_TYPE_GRAY_ALPHA,
        .Depth = 16,
        .Rows = {{0x12, 0xff, 0x80, 0x01, 0xee, 0x00, 0xff, 0xff}}},
       {{0x12, 0x12, 0x12, 0x80}, {0xee, 0xee, 0xee, 0xff}}},
      {"rgb at 16 bits keeps the high byte",
       {.Width = 1, .ColorType = PNG_COLOR_TYPE_RGB, .Depth = 16, .Rows = {{0xab, 0xff, 0x00, 0x80, 0x7f, 0x7f}}},
       {{0xab, 0x00, 0x7f, 0xff}}},
      {"rgb with a transparent key",
       {.Width = 2, .ColorType = PNG_COLOR_TYPE_RGB, .Rows = {{1, 2, 3, 1, 2, 4}}, .Trns = rgb_key},
       {{1, 2, 3, 0}, {1, 2, 4, 255}}},
      {"gamma 1.0 is ignored",
       {.Width = 2, .ColorType = PNG_COLOR_TYPE_GRAY, .Rows = {{239, 16}}, .Gamma = 1.0},
       {{239, 239, 239, 255}, {16, 16, 16, 255}}},
      {"rgba with gamma 2.2 is ignored",
       {.Width = 1, .Rows = {{239, 128, 16, 77}}, .Gamma = 1 / 2.2},
       {{239, 128, 16, 77}}},
      {"interlaced",
       {.Width = 3,
        .Height = 3,
        .ColorType = PNG_COLOR_TYPE_GRAY,
        .Rows = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}},
        .Interlaced = true},
       {{0, 0, 0, 255},
        {1, 1, 1, 255},
        {2, 2, 2, 255},
        {3, 3, 3, 255},
        {4, 4, 4, 255},
        {5, 5, 5, 255},
        {6, 6, 6, 255},
        {7, 7, 7, 255},
        {8, 8, 8, 255}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage img = MustDecode(RawPng(c.shape));
    EXPECT_EQ(img.Width(), static_cast<int>(c.shape.Width));
    EXPECT_EQ(img.Height(), static_cast<int>(c.shape.Height));
    std::vector<Rgba> got = Pixels(img);
    // Stops the test on a size mismatch, because the loop indexes both lists by the length of one.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i]) << "pixel " << i << " got " << int(got[i].R) << "," << int(got[i].G) << ","
                                   << int(got[i].B) << "," << int(got[i].A);
    }
  }
}

TEST(PngCodec, BadBytesAreErrorsAndPrintNothing) {
  std::string good = MustEncode(RgbaImage(8, 8));
  std::string bad_crc = good;
  // The checksum starts at byte 29: 8 of signature, 4 of length, 4 of type and 13 of header data.
  bad_crc[29] ^= 0x01;  // inside the IHDR checksum
  // The width sits at bytes 16 to 19, right after signature, length and type.
  std::string huge = RawPng({.Width = 1, .Rows = {{1, 2, 3, 4}}});
  // IHDR width 0x7fffffff; its checksum is wrong too, either check must refuse it.
  huge.replace(16, 4, std::string("\x7f\xff\xff\xff", 4));
  // libpng wrote this checksum, so it is right and the size limit has to do the refusing: 8193
  // pixels, one over, in a row of 32772 bytes.
  std::string big_ok_crc = RawPng({.Width = kMaxPngSide + 1, .Rows = {std::vector<uint8_t>(4 * (kMaxPngSide + 1))}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Dropping the last 20 bytes removes the 12-byte end chunk and 8 bytes of the pixel chunk before
  // it, so the signature and header are still whole.
  std::vector<Case> cases = {
      {"empty", ""},
      {"not an image", "hello, this is not a png"},
      {"signature only", good.substr(0, 8)},
      {"cut inside the header", good.substr(0, 20)},
      {"cut inside the pixels", good.substr(0, good.size() - 20)},
      {"bad checksum", bad_crc},
      {"absurd width", huge},
      {"wider than allowed", big_ok_crc},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture surrounds only the decode, so whatever it collects was printed by the codec or
    // libpng.
    testing::internal::CaptureStderr();
    auto img = DecodePng(c.bytes);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(img.has_value());
    if (!img) {
      // Only the prefix is fixed, since the rest may be libpng's own wording.
      EXPECT_THAT(img.error().Text(), testing::StartsWith("decode png: "));
    }
    EXPECT_EQ(printed, "");
  }
}

TEST(PngCodec, WarningsPrintNothingAndKeepTheImage) {
  // A damaged gAMA checksum is only a warning: the gamma is dropped and the pixels stay.
  std::string png = RawPng({.Width = 2, .ColorType = PNG_COLOR_TYPE_GRAY, .Rows = {{239, 16}}, .Gamma = 1.0});
  size_t gama = png.find("gAMA");
  // Guards the index below, which needs a real position.
  ASSERT_NE(gama, std::string::npos);
  png[gama + 8] ^= 0x01;  // the chunk's checksum follows its four data bytes
  testing::internal::CaptureStderr();
  auto img = DecodePng(png);
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(img.has_value()) << img.error().Text();
  EXPECT_EQ(Pixels(*img), (std::vector<Rgba>{{239, 239, 239, 255}, {16, 16, 16, 255}}));
  EXPECT_EQ(printed, "");
}

TEST(PngCodec, EmptyImageIsNotEncoded) {
  EXPECT_FALSE(EncodePng(RgbaImage()).has_value());
  // One zero side is enough to make an image empty.
  EXPECT_FALSE(EncodePng(RgbaImage(0, 5)).has_value());
}

TEST(StatusIcon, NonTransparentBoundsUseExclusiveEdgesAndStrictThreshold) {
  RgbaImage img(10, 6);
  EXPECT_FALSE(NonTransparentBounds(img, 8).has_value());
  // Black with alpha 9 counts as visible: the bounds look at alpha, not colour.
  img.Set(2, 1, {0, 0, 0, 9});
  img.Set(7, 4, {0, 0, 0, 200});
  img.Set(9, 5, {255, 255, 255, 8});  // not above the threshold
  // Visible columns run from 2 to 7 and rows from 1 to 4, hence the exclusive edges 8 and 5.
  EXPECT_EQ(NonTransparentBounds(img, 8), (PixelRect{2, 1, 8, 5}));
  // A threshold of 7 lets in the pixel with alpha 8 at (9, 5), which pushes both edges to the
  // border of the canvas.
  EXPECT_EQ(NonTransparentBounds(img, 7), (PixelRect{2, 1, 10, 6}));
  // At 9 the first pixel drops out and a single-pixel box remains.
  EXPECT_EQ(NonTransparentBounds(img, 9), (PixelRect{7, 4, 8, 5}));
  // No 8-bit alpha exceeds 255, so this threshold finds nothing in any image.
  EXPECT_FALSE(NonTransparentBounds(img, 255).has_value());
}

TEST(StatusIcon, FillCircleReplacesPixelsOnIntegerCoordinates) {
  RgbaImage img(5, 5);
  // A background of its own, partly transparent, makes an unwanted blend or a missed pixel show
  // up.
  Rgba under{1, 2, 3, 4};
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) img.Set(x, y, under);
  }
  Rgba c{10, 20, 30, 40};
  // Radius 1 at a pixel centre takes the four neighbours (distance exactly 1) but no diagonals.
  FillCircle(img, c, 2, 2, 1);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      bool in = (x == 2 && y >= 1 && y <= 3) || (y == 2 && x >= 1 && x <= 3);
      EXPECT_EQ(img.At(x, y), in ? c : under) << x << "," << y;
    }
  }
  // A centre off the image still paints the pixels in reach; replacing, not blending.
  RgbaImage edge(3, 3);
  // The squared distance to (0, 0) is 2, within 1.5² = 2.25; to (1, 0) it is already 5.
  FillCircle(edge, {9, 9, 9, 100}, -1, -1, 1.5);
  EXPECT_EQ(edge.At(0, 0), (Rgba{9, 9, 9, 100}));
  EXPECT_EQ(edge.At(1, 0), (Rgba{}));
  EXPECT_EQ(edge.At(0, 1), (Rgba{}));
}

// The pixels of an overlay on an opaque black base: dot colour within r, ring within r + 1.5.
void ExpectDot(const RgbaImage& img, Rgba colour, double cx, double cy, double r) {
  Rgba base{0, 0, 0, 255};
  for (int y = 0; y < img.Height(); ++y) {
    for (int x = 0; x < img.Width(); ++x) {
      double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      // Tested from the inside out, because the dot is painted over the ring. The ring is expected
      // with its own alpha of 230, since it replaces the black below it.
      Rgba want = d2 <= r * r ? colour : d2 <= (r + 1.5) * (r + 1.5) ? kTrayDotRing : base;
      EXPECT_EQ(img.At(x, y), want) << x << "," << y;
    }
  }
}

RgbaImage Opaque(int w, int h) {
  RgbaImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) img.Set(x, y, {0, 0, 0, 255});
  }
  return img;
}

TEST(StatusIcon, DotOnA22PixelIcon) {
  auto png = OverlayStatusDot(MustEncode(Opaque(22, 22)), kTrayDotRed);
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  RgbaImage img = MustDecode(*png);
  // Radius 0.14 * 22 = 3.08; the centre is 22 - 3.08 - 1 across and 3.08 + 1 down.
  ExpectDot(img, kTrayDotRed, 17.92, 4.08, 3.08);
  // Hand-picked pixels around the edges of the dot and the ring.
  EXPECT_EQ(img.At(18, 4), kTrayDotRed);
  EXPECT_EQ(img.At(18, 1), kTrayDotRing);  // 0.08² + 3.08² is just beyond the dot
  // The squared distance is about 15.37, between 3.08² = 9.49 for the dot and 4.58² = 20.98 for
  // the ring. One pixel further left it is 24.21 and the base shows.
  EXPECT_EQ(img.At(14, 4), kTrayDotRing);
  EXPECT_EQ(img.At(13, 4), (Rgba{0, 0, 0, 255}));
  // Even the corner pixel keeps the base, at a squared distance of 26.13.
  EXPECT_EQ(img.At(21, 0), (Rgba{0, 0, 0, 255}));
}

TEST(StatusIcon, DotOnATinyIconUsesTheMinimumRadius) {
  // 3 x 3: radius 3 centred at (-1, 4), ring radius 4.5.
  auto png = OverlayStatusDot(MustEncode(Opaque(3, 3)), kTrayDotGreen);
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  RgbaImage img = MustDecode(*png);
  Rgba k{0, 0, 0, 255};
  Rgba w = kTrayDotRing;
  Rgba g = kTrayDotGreen;
  // The numbers beside the rows are squared distances from (-1, 4); the dot reaches to 9 and the
  // ring to 20.25.
  std::vector<Rgba> want = {
      w, w, k,  // row 0: 17, 20 ring; 25 beyond
      w, w, w,  // row 1: 10, 13, 18
      g, g, w,  // row 2: 5, 8, 13
  };
  EXPECT_EQ(Pixels(img), want);
  ExpectDot(img, g, -1, 4, 3);
}

TEST(StatusIcon, DotOnA1By40Icon) {
  // s is the smaller side but at least 4: radius 3, centre (-3, 4).
  auto png = OverlayStatusDot(MustEncode(Opaque(1, 40)), kTrayDotYellow);
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  // The only column lies 3 from the centre, so the dot touches just (0, 4), exactly on its edge.
  // The ring takes rows 1 to 3 and 5 to 7.
  ExpectDot(MustDecode(*png), kTrayDotYellow, -3, 4, 3);
}

TEST(StatusIcon, DotOnBadBytesIsAnError) { EXPECT_FALSE(OverlayStatusDot("nope", kTrayDotRed).has_value()); }

TEST(StatusIcon, NormalizeScalesTheVisibleBoxToFillTheCanvas) {
  // A 100 x 50 box at (3, 7) with a distinct colour per source pixel.
  RgbaImage src(256, 256);
  for (int y = 0; y < 50; ++y) {
    // Red records the source column and green the source row, so each output pixel tells where it
    // was sampled from.
    for (int x = 0; x < 100; ++x) src.Set(3 + x, 7 + y, {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 77, 255});
  }
  src.Set(200, 200, {1, 1, 1, 8});  // invisible: neither in the box nor copied
  auto png = NormalizeTrayBaseIcon(MustEncode(src));
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  RgbaImage out = MustDecode(*png);
  ASSERT_EQ(out.Width(), 256);
  ASSERT_EQ(out.Height(), 256);
  // Scale 2.35: 235 x 118 (117.5 rounds up), left (256-235)/2 = 10, top (256-118)/2 = 69.
  EXPECT_EQ(NonTransparentBounds(out, 0), (PixelRect{10, 69, 245, 187}));
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      Rgba want{};
      if (x >= 10 && x < 245 && y >= 69 && y < 187) {
        // Integer division as in the scaler: the last output column, 244, reads 234 * 100 / 235 =
        // 99, the last source column, and the last row, 186, reads 117 * 50 / 118 = 49.
        want = {static_cast<uint8_t>((x - 10) * 100 / 235), static_cast<uint8_t>((y - 69) * 50 / 118), 77, 255};
      }
      ASSERT_EQ(out.At(x, y), want) << x << "," << y;
    }
  }
}

TEST(StatusIcon, NormalizeClampsTheOneWideBoxAndCentres) {
  // A single visible pixel of a 4 x 3 canvas: target 3 x 2, scale 2, a 2 x 2 block at (1, 0).
  RgbaImage src(4, 3);
  // Alpha 9 is the lowest that counts as visible, and the copies must carry it unchanged.
  src.Set(3, 2, {5, 6, 7, 9});
  auto png = NormalizeTrayBaseIcon(MustEncode(src));
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  RgbaImage out = MustDecode(*png);
  Rgba o{};
  Rgba p{5, 6, 7, 9};
  // The top offset (3 - 2) / 2 truncates to 0, so the spare row is left at the bottom.
  EXPECT_EQ(Pixels(out), (std::vector<Rgba>{o, p, p, o, o, p, p, o, o, o, o, o}));
}

TEST(StatusIcon, NormalizeLeavesAnInvisibleBaseUnchanged) {
  RgbaImage src(6, 6);
  // Alpha 8 equals the threshold, and only values above it are visible.
  src.Set(1, 1, {255, 255, 255, 8});
  std::string in = MustEncode(src);
  auto png = NormalizeTrayBaseIcon(in);
  ASSERT_TRUE(png.has_value());
  // Compares bytes, not pixels: the input itself has to come back.
  EXPECT_EQ(*png, in);
  // Undecodable bytes are an error at this level; falling back to the base is left to
  // NewTrayStatusIconSet.
  EXPECT_FALSE(NormalizeTrayBaseIcon("not a png").has_value());
}

TEST(StatusIcon, SetFromBytesThatAreNotAnImage) {
  // Only the ends are trimmed, so the inner spaces survive in Fallback. The dots need a decoded
  // image and stay empty.
  TrayStatusIconSet set = NewTrayStatusIconSet("  \n not a png \t");
  EXPECT_EQ(set.Fallback, "not a png");
  EXPECT_EQ(set.Green, "");
  EXPECT_EQ(set.Yellow, "");
  EXPECT_EQ(set.Red, "");
  // Nothing remains after trimming, so even Fallback is empty.
  TrayStatusIconSet blank = NewTrayStatusIconSet(" \r\n\t ");
  EXPECT_EQ(blank.Fallback, "");
  EXPECT_EQ(blank.Green, "");
}

TEST(StatusIcon, SetFromAnInvisibleBaseKeepsItAndAddsDots) {
  std::string base = MustEncode(RgbaImage(22, 22));
  // The added newlines have to be trimmed off, or the first one would spoil the PNG signature.
  TrayStatusIconSet set = NewTrayStatusIconSet("\n" + base + "\n");
  EXPECT_EQ(set.Fallback, base);
  struct Case {
    const char* name;
    // Refers to a string inside `set`, which outlives the loop.
    const std::string& png;
    Rgba colour;
  };
  for (const Case& c : {Case{"green", set.Green, kTrayDotGreen}, Case{"yellow", set.Yellow, kTrayDotYellow},
                        Case{"red", set.Red, kTrayDotRed}}) {
    SCOPED_TRACE(c.name);
    RgbaImage img = MustDecode(c.png);
    EXPECT_EQ(img.At(18, 4), c.colour);
    EXPECT_EQ(img.At(14, 4), kTrayDotRing);
    // Far from both dot and ring, so the transparent base must still show.
    EXPECT_EQ(img.At(5, 15), (Rgba{}));
  }
}

TEST(StatusIcon, DotsSitOnTheNormalisedBase) {
  // The dot goes onto the normalised image, not the raw base.
  RgbaImage src(22, 22);
  // One visible pixel in the bottom-left corner: the target side is 20, so it grows to a 20 x 20
  // block at (1, 1).
  src.Set(0, 21, {255, 255, 255, 255});
  TrayStatusIconSet set = NewTrayStatusIconSet(MustEncode(src));
  RgbaImage fallback = MustDecode(set.Fallback);
  EXPECT_EQ(NonTransparentBounds(fallback, 0), (PixelRect{1, 1, 21, 21}));
  RgbaImage red = MustDecode(set.Red);
  // Transparent in the raw base and white only after scaling, so white here shows which image the
  // dot was drawn on.
  EXPECT_EQ(red.At(5, 15), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(red.At(18, 4), kTrayDotRed);
}

TEST(StatusIcon, VariantForConnectivity) {
  using V = TrayStatusIconVariant;
  struct Case {
    const char* name;
    TrayConnectivity in;
    V want;
  };
  // Fields a row leaves out keep their defaults of false and empty. The second row sets the red
  // conditions together with `connected`, so it fails if any of them is checked first.
  std::vector<Case> cases = {
      {"connected", {.connected = true, .phase = "running", .health_status = "ok"}, V::Green},
      {"connection wins over auth and health",
       {.connected = true,
        .auth_required = true,
        .restarts_exhausted = true,
        .phase = "running",
        .health_status = "unreachable"},
       V::Green},
      {"running without a runner id", {.phase = "running", .health_status = "ok"}, V::Yellow},
      {"running without a runner id, unreachable", {.phase = "running", .health_status = "Unreachable"}, V::Red},
      {"health padded", {.phase = "starting", .health_status = "  UNREACHABLE\t"}, V::Red},
      {"health only contains the word", {.phase = "starting", .health_status = "unreachable?"}, V::Yellow},
      {"auth required", {.auth_required = true, .phase = "stopped"}, V::Red},
      {"restarts exhausted", {.restarts_exhausted = true, .phase = "stopped"}, V::Red},
      {"error phase", {.phase = " Error "}, V::Red},
      {"retry exhausted phase", {.phase = "RETRY_EXHAUSTED"}, V::Red},
      {"stopped", {.phase = "stopped", .health_status = "unknown"}, V::Yellow},
      {"nothing known", {}, V::Yellow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrayStatusVariantForConnectivity(c.in), c.want) << c.name;
  }
}

TEST(StatusIcon, ShippedBaseIsAWhiteEmblemOnTransparency) {
  RgbaImage img = MustDecode(TrayIconPng());
  ASSERT_EQ(img.Width(), 256);
  ASSERT_EQ(img.Height(), 256);
  size_t visible = 0;
  for (const Rgba& p : Pixels(img)) {
    // The colour of fully transparent pixels is left open.
    if (p.A == 0) continue;
    ++visible;
    // Takes the alpha from the pixel itself, so soft edges pass and only the colour has to be
    // white.
    EXPECT_EQ(p, (Rgba{255, 255, 255, p.A}));
  }
  // An entirely transparent icon would pass the loop without a single check.
  EXPECT_GT(visible, 0u);
  EXPECT_EQ(img.At(0, 0).A, 0);
  EXPECT_EQ(img.At(128, 40).A, 0);  // the ring is open between its edge and the letter
}

TEST(StatusIcon, ShippedImagesAreByteForByteStable) {
  const TrayStatusIconSet& set = TrayStatusIcons();
  // Read this digest first: if it matches and the others do not, the change lies in the drawing or
  // encoding. A libpng or zlib that compresses differently can alter those bytes while the pixels
  // stay the same.
  EXPECT_EQ(SHA256Hex(TrayIconPng()), "4d911974cc33436550a8d2be0dc365b0c1c8c1eb47be73fad92f87a73993aa53");
  EXPECT_EQ(SHA256Hex(set.Fallback), "fb01873f614be3f0442e6182f33199723b613940bb85d78cf3fbb907e36991e3");
  EXPECT_EQ(SHA256Hex(set.Green), "c6778e1dc1e41c0d6430cedb0f1c47b1208ee87af0d2f392743551cce0575a63");
  EXPECT_EQ(SHA256Hex(set.Yellow), "e19acf3f775bfa3a03c89afbf255462dddcd962d0b37d2bfa7a88cb4aa70f6b7");
  EXPECT_EQ(SHA256Hex(set.Red), "fedae459ba59ff487792bca9c71ea804bfead857f4c89bfcdc97f96a357a00a8");
  // Made once: every caller, on any thread, sees the same set.
  std::vector<const TrayStatusIconSet*> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector is not resized meanwhile, so no lock is
  // needed; the joins come before the reads.
  for (auto& s : seen) threads.emplace_back([&s] { s = &TrayStatusIcons(); });
  for (auto& t : threads) t.join();
  // Compares addresses, because equal contents could also come from separate copies.
  for (auto* s : seen) EXPECT_EQ(s, &set);
}

}  // namespace
}  // namespace pellora::agent
