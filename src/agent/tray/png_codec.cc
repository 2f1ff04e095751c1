/*
 * Turns PNG bytes into an RgbaImage and back on top of libpng, whose errors leave by longjmp. The
 * public functions own a CodecState, run the raw routine on it, and free the malloc'd buffers
 * after it returns, on success and failure alike. The callbacks reach the same state through
 * pointers registered with libpng. An error message is stored in the state, so it outlives both
 * the jump and the libpng structures.
 */
#include "agent/tray/png_codec.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellora::agent {

// Negative sides become 0 before the multiplication, since casting them to size_t would give a
// huge size. pix_ can read both sides because it is declared after them.
RgbaImage::RgbaImage(int width, int height)
    : width_(width > 0 ? width : 0),
      height_(height > 0 ? height : 0),
      pix_(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4, 0) {}

// The caller keeps x below the width, y below the height and both non-negative. In an image 3
// wide, pixel (2, 1) starts at byte (1 * 3 + 2) * 4 = 20.
Rgba RgbaImage::At(int x, int y) const {
  const uint8_t* p = &pix_[(static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 4];
  return Rgba{p[0], p[1], p[2], p[3]};
}

void RgbaImage::Set(int x, int y, Rgba c) {
  uint8_t* p = &pix_[(static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 4];
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

namespace {

// libpng leaves by longjmp, so everything that crosses a jump lives here: plain C data, owned by
// the caller, with no destructors to skip.
struct CodecState {
  char message[200];
  const unsigned char* in;
  size_t in_len;
  // Stays at or below in_len, which keeps the subtraction in ReadFromMemory from wrapping.
  size_t in_pos;
  unsigned char* out;  // malloc'd: decoded pixels or encoded bytes
  size_t out_len;
  size_t out_cap;
  // When encoding, this points into EncodePng's vector instead and must not be freed.
  png_bytep* rows;  // malloc'd
  png_uint_32 width;
  png_uint_32 height;
};

// Must not return, as libpng does not expect to go on after an error. The text is copied before
// the jump, because the landing branch destroys the libpng structures.
void OnError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<CodecState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg != nullptr ? msg : "unknown error");
  png_longjmp(png, 1);
}

// Warnings (bad profiles, odd chunks) do not stop the image; nothing is printed.
void OnWarning(png_structp, png_const_charp) {}

void ReadFromMemory(png_structp png, png_bytep data, size_t len) {
  auto* st = static_cast<CodecState*>(png_get_io_ptr(png));
  // Compares with what is left, since in_pos + len could overflow. png_error does not return, so
  // the copy runs only when enough input remains.
  if (st->in_len - st->in_pos < len) {
    png_error(png, "unexpected end of data");
  }
  std::memcpy(data, st->in + st->in_pos, len);
  st->in_pos += len;
}

void WriteToMemory(png_structp png, png_bytep data, size_t len) {
  auto* st = static_cast<CodecState*>(png_get_io_ptr(png));
  if (st->out_cap - st->out_len < len) {
    // Doubling starts at 4096: a first write of 10000 bytes gives 8192, then 16384.
    size_t cap = st->out_cap == 0 ? 4096 : st->out_cap;
    while (cap - st->out_len < len) cap *= 2;
    // A failed realloc keeps the old block, and st->out still points to it, so EncodePng can free
    // it.
    auto* grown = static_cast<unsigned char*>(std::realloc(st->out, cap));
    if (grown == nullptr) png_error(png, "out of memory");
    st->out = grown;
    st->out_cap = cap;
  }
  std::memcpy(st->out + st->out_len, data, len);
  st->out_len += len;
}

void FlushNothing(png_structp) {}

// Returns 0 and fills st->out with width*height*4 bytes, or -1 with st->message.
int DecodeRaw(CodecState* st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, OnError, OnWarning);
  if (png == nullptr) {
    std::snprintf(st->message, sizeof st->message, "cannot create reader");
    return -1;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(st->message, sizeof st->message, "cannot create reader");
    return -1;
  }
  // Later libpng errors land here. png and info are not changed between this point and their
  // destruction, so they still hold their values after the jump; the buffers are reachable through
  // st.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return -1;
  }
  // Comes before png_read_info, so an oversized header fails before the pixel buffer is allocated.
  png_set_user_limits(png, kMaxPngSide, kMaxPngSide);
  png_set_read_fn(png, st, ReadFromMemory);
  png_read_info(png, info);
  png_set_expand(png);
  // Drops the low byte without rounding, so 0x12ff becomes 0x12.
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  st->width = png_get_image_width(png, info);
  st->height = png_get_image_height(png, info);
  // The rows below are laid out for exactly four bytes per pixel; any other layout must stop
  // before libpng writes into them.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(st->width) * 4 || png_get_channels(png, info) != 4 ||
      png_get_bit_depth(png, info) != 8) {
    png_error(png, "unexpected pixel layout");
  }
  size_t row_bytes = static_cast<size_t>(st->width) * 4;
  st->out_len = row_bytes * st->height;
  st->out = static_cast<unsigned char*>(std::malloc(st->out_len));
  // Both pointers are stored before either is checked, so the caller frees whichever allocation
  // succeeded.
  st->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * st->height));
  if (st->out == nullptr || st->rows == nullptr) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < st->height; ++y) st->rows[y] = st->out + row_bytes * y;
  png_read_image(png, st->rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

// Returns 0 and fills st->out with the file, or -1 with st->message; the pixels come in st->rows.
int EncodeRaw(CodecState* st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, OnError, OnWarning);
  if (png == nullptr) {
    std::snprintf(st->message, sizeof st->message, "cannot create writer");
    return -1;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(st->message, sizeof st->message, "cannot create writer");
    return -1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return -1;
  }
  png_set_write_fn(png, st, WriteToMemory, FlushNothing);
  png_set_IHDR(png, info, st->width, st->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, st->rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

Result<RgbaImage> DecodePng(std::string_view bytes) {
  CodecState st{};
  st.in = reinterpret_cast<const unsigned char*>(bytes.data());
  st.in_len = bytes.size();
  int rc = DecodeRaw(&st);
  // Null if decoding failed before the rows were allocated, which free accepts.
  std::free(st.rows);
  if (rc != 0) {
    std::free(st.out);
    return Fail(fmt::format("decode png: {}", st.message));
  }
  RgbaImage img(static_cast<int>(st.width), static_cast<int>(st.height));
  if (st.out_len > 0) std::memcpy(img.Bytes().data(), st.out, st.out_len);
  std::free(st.out);
  return img;
}

Result<std::string> EncodePng(const RgbaImage& img) {
  if (img.Empty()) return Fail("encode png: empty image");
  if (img.Width() > kMaxPngSide || img.Height() > kMaxPngSide) return Fail("encode png: image too large");
  std::vector<png_bytep> rows(static_cast<size_t>(img.Height()));
  // libpng only reads the rows when writing.
  auto* pix = const_cast<uint8_t*>(img.Bytes().data());
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = pix + y * static_cast<size_t>(img.Width()) * 4;
  CodecState st{};
  st.rows = rows.data();
  st.width = static_cast<png_uint_32>(img.Width());
  st.height = static_cast<png_uint_32>(img.Height());
  int rc = EncodeRaw(&st);
  std::string out;
  // After a failure st.out may hold part of a file, so it is copied only on success but freed
  // either way.
  if (rc == 0) out.assign(reinterpret_cast<const char*>(st.out), st.out_len);
  std::free(st.out);
  if (rc != 0) return Fail(fmt::format("encode png: {}", st.message));
  return out;
}

}  // namespace pellora::agent
