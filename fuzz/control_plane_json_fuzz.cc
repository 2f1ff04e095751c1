// The control plane's answers to join, registration and poll, through the client's own decoders
// (lease, handshake, runner defaults).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/core/client.h"

using namespace pellora::runner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)DecodePollResponse(body);
  (void)DecodeRegisterResponse(body);
  (void)DecodeJoinResponse(body);
  return 0;
}
