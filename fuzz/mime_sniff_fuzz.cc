// Content types of artifact files, sniffed from their first bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/container/mime_sniff.h"

using namespace pellora::runner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (DetectContentType(std::string_view(reinterpret_cast<const char*>(data), size)).empty()) __builtin_trap();
  return 0;
}
