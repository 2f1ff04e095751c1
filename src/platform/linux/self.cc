/*
 * Finds the running executable through the /proc/self/exe link. An unreadable link gives an empty
 * string, and the length comes from readlink, which writes no terminator.
 */
#include "platform/self.h"

#include <unistd.h>

#include <vector>

namespace pellora::platform {

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace pellora::platform
