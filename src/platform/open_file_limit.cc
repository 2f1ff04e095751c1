#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace pellora::platform {

namespace {

uint64_t FromRlim(rlim_t v) { return v == RLIM_INFINITY ? kNoFileLimit : static_cast<uint64_t>(v); }

}  // namespace

uint64_t OpenFileLimitTarget(uint64_t soft, uint64_t hard, uint64_t ceiling) {
  const uint64_t bound = std::min(hard, ceiling);
  // An unbounded soft limit would make every "for each possible descriptor" loop endless.
  if (bound == kNoFileLimit) return soft;
  return std::max(soft, bound);
}

uint64_t OpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return FromRlim(rl.rlim_cur);
}

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const uint64_t soft = FromRlim(rl.rlim_cur);
  const uint64_t target = OpenFileLimitTarget(soft, FromRlim(rl.rlim_max), OpenFileCeiling());
  if (target > soft) {
    rl.rlim_cur = static_cast<rlim_t>(target);
    (void)::setrlimit(RLIMIT_NOFILE, &rl);  // on failure the old limit stays
  }
  return OpenFileLimit();
}

}  // namespace pellora::platform
