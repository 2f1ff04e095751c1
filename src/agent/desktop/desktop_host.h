#pragma once
// The desktop the agent runs on: whether it was started from an app bundle, and opening a path
// or URL in the default application.
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pellora::agent {

bool isDesktopAppBundle();
// The same test on a given executable path (relative paths are made absolute against cwd).
bool isDesktopAppBundlePath(const std::string& exe, const std::string& cwd);
Status OpenPath(const Context& ctx, const std::string& target);

}  // namespace pellora::agent
