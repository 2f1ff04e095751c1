#include "platform/open_file_limit.h"

#include <limits.h>
#include <sys/sysctl.h>
#include <sys/types.h>

#include <algorithm>

namespace pellora::platform {

// The hard limit is often unlimited here, while a soft limit above OPEN_MAX or the kernel's
// per-process maximum is refused.
uint64_t OpenFileCeiling() {
  uint64_t ceiling = OPEN_MAX;
  int per_proc = 0;
  size_t len = sizeof per_proc;
  if (::sysctlbyname("kern.maxfilesperproc", &per_proc, &len, nullptr, 0) == 0 && per_proc > 0) {
    ceiling = std::min<uint64_t>(ceiling, static_cast<uint64_t>(per_proc));
  }
  return ceiling;
}

}  // namespace pellora::platform
