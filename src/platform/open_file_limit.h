#pragma once
// The process's limit on open descriptors. Uses nothing of ours: base builds on it.
#include <cstdint>
#include <limits>

namespace pellora::platform {

// No finite limit.
inline constexpr uint64_t kNoFileLimit = std::numeric_limits<uint64_t>::max();

// The soft limit in force now; kNoFileLimit when there is none, 0 when it cannot be read.
uint64_t OpenFileLimit();

// Raises the soft limit as far as the process may: to the hard limit, and no further than the
// OS's own per-process ceiling. Returns the soft limit in force afterwards (as OpenFileLimit).
// A failure leaves the limit as it was.
uint64_t RaiseOpenFileLimit();

// The OS's per-process ceiling on open descriptors beside the hard limit; kNoFileLimit when
// the hard limit is the only one.
uint64_t OpenFileCeiling();

// The soft limit RaiseOpenFileLimit aims for: the lower of `hard` and `ceiling`, never below
// `soft`; `soft` itself when neither bound is finite.
uint64_t OpenFileLimitTarget(uint64_t soft, uint64_t hard, uint64_t ceiling);

}  // namespace pellora::platform
