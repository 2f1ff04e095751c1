#include "platform/thread_name.h"

namespace pellora::platform {

// POSIX has no thread names.
bool NameCurrentThread(std::string_view) { return false; }

}  // namespace pellora::platform
