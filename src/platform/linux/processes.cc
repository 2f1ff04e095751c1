/*
 * Tells whether glob matches at least one exe entry in the directories directly under /proc.
 */
#include "platform/processes.h"

#include <glob.h>

namespace pellora::platform {

bool HasProcessExecutableLinks() {
  glob_t g{};
  int rc = glob("/proc/*/exe", GLOB_NOSORT, nullptr, &g);
  bool found = rc == 0 && g.gl_pathc > 0;
  globfree(&g);
  return found;
}

}  // namespace pellora::platform
