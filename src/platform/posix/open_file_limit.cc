#include "platform/open_file_limit.h"

namespace pellora::platform {

// POSIX knows only the hard limit.
uint64_t OpenFileCeiling() { return kNoFileLimit; }

}  // namespace pellora::platform
