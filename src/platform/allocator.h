#pragma once
// Settings of the C library's allocator, made once at the start of main before any thread runs.

namespace pellora::platform {

// Caps the number of malloc arenas. glibc gives each new thread that allocates its own arena up to
// eight per core; an idle agent's dozen mostly sleeping threads then each hold a partly used heap.
// A no-op where the allocator has no such setting.
void LimitAllocatorArenas(int max_arenas);

}  // namespace pellora::platform
