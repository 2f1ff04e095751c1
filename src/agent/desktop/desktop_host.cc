/*
 * Tells from the shape of the executable's path whether the process runs out of an app bundle, and
 * passes a trimmed, non-empty target to the platform's opener.
 */
#include "agent/desktop/desktop_host.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "platform/open.h"
#include "platform/self.h"

namespace pellora::agent {

bool isDesktopAppBundlePath(const std::string& exe, const std::string& cwd) {
  if (exe.empty()) return false;
  std::string path = exe;
  // The working directory can hold the deciding part: "./agent" started in
  // /Applications/X.app/Contents/MacOS becomes /Applications/X.app/Contents/MacOS/agent, which
  // matches.
  if (path[0] != '/') {
    if (HasPrefix(path, "./")) path = path.substr(2);
    path = cwd + "/" + path;
  }
  return path.find(".app/Contents/MacOS/") != std::string::npos ||
         path.find(".app/Contents/Resources/") != std::string::npos;
}

bool isDesktopAppBundle() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return isDesktopAppBundlePath(platform::ExecutablePath(), ec ? "" : cwd.string());
}

Status OpenPath(const Context& ctx, const std::string& target) {
  std::string t(TrimSpace(target));
  if (t.empty()) return Fail("open target is empty");
  return platform::OpenInDefaultApp(ctx, t);
}

}  // namespace pellora::agent
