// A task's artifact file names, as the upload reports them: what comes back is relative and stays
// inside the artifact root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/container/artifacts.h"

using namespace pellora::runner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = NormalizeArtifactPath(in);
  if (!p) return 0;
  const std::string& s = *p;
  if (s.empty() || s.front() == '/' || s == ".." || s.starts_with("../") || s.find("/../") != std::string::npos ||
      s.ends_with("/..") || s.find('\0') != std::string::npos) {
    __builtin_trap();
  }
  (void)CanonicalHeaderKey(in);
  return 0;
}
