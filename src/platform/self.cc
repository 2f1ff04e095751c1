/*
 * Looks up the home directory and the host name, returning an empty string on failure.
 */
#include "platform/self.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pellora::platform {

std::string HomeDir() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return "";
}

std::string HostName() {
  char buf[256] = {};
  // A truncated name may come back unterminated; the zeroed byte held back still ends it.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace pellora::platform
