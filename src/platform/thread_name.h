#pragma once
// Thread names as ps, top and debuggers show them. Uses nothing of ours: base builds on it.
#include <string_view>

namespace pellora::platform {

// Every platform keeps at least this many bytes of a thread name.
inline constexpr size_t kMaxThreadNameBytes = 15;

// Names the calling thread, cut to kMaxThreadNameBytes. Returns false where threads cannot be
// named.
bool NameCurrentThread(std::string_view name);

}  // namespace pellora::platform
