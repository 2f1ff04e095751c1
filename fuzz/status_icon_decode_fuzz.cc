// PNG bytes of the tray icon: decoding never crashes, and what decodes re-encodes to the same pixels.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/tray/png_codec.h"

using namespace pellora::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = DecodePng(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!img) return 0;
  if (img->Bytes().size() != static_cast<size_t>(img->Width()) * static_cast<size_t>(img->Height()) * 4) {
    __builtin_trap();
  }
  if (img->Empty()) return 0;
  auto png = EncodePng(*img);
  if (!png) __builtin_trap();
  auto back = DecodePng(*png);
  if (!back || back->Bytes() != img->Bytes()) __builtin_trap();
  return 0;
}
