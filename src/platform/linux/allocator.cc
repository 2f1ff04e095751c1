/*
 * Caps the number of glibc malloc arenas; zero or a negative limit changes nothing.
 */
#include "platform/allocator.h"

#include <malloc.h>

namespace pellora::platform {

void LimitAllocatorArenas(int max_arenas) {
  if (max_arenas > 0) mallopt(M_ARENA_MAX, max_arenas);
}

}  // namespace pellora::platform
