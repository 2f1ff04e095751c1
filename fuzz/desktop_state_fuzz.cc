// The desktop state file as the agent reads it at start: any content decodes to a record or an
// error, and a decoded record survives its own encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/desktop/state_store.h"

namespace pellora::agent {
// The state file's codec is compiled alone here, without the desktop host it asks about an app
// bundle.
bool isDesktopAppBundle() { return false; }
}  // namespace pellora::agent

using namespace pellora::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto st = DecodeAgentDesktopState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!st) return 0;
  auto again = DecodeAgentDesktopState(EncodeAgentDesktopState(*st));
  if (!again) __builtin_trap();
  return 0;
}
