#pragma once
// Opening a URL or file in the user's default application.
#include <string>

#include "base/error.h"

namespace pellora::platform {

// Starts the system opener (`open` on macOS, `xdg-open` elsewhere) with target as its only
// argument and returns once it has started; it is not waited for.
Status OpenInDefaultApp(const std::string& target);

}  // namespace pellora::platform
