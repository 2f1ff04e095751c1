/*
 * Ignores the requested limit: this platform's allocator is left as it is.
 */
#include "platform/allocator.h"

namespace pellora::platform {

void LimitAllocatorArenas(int) {}

}  // namespace pellora::platform
