/*
 * Asks the loader for the executable's path and resolves its links, falling back to the unresolved
 * path.
 */
#include "platform/self.h"

#include <limits.h>
#include <mach-o/dyld.h>
#include <stdlib.h>

#include <vector>

namespace pellora::platform {

std::string ExecutablePath() {
  uint32_t size = 0;
  // With no buffer this call only stores the needed size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  char resolved[PATH_MAX];
  if (realpath(buf.data(), resolved) != nullptr) return resolved;
  return buf.data();
}

}  // namespace pellora::platform
