#pragma once
// Removing the agent's launchd job when the user quits the app, so launchd does not start it again.
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "platform/desktop_tools.h"

namespace pellora::platform {

struct LaunchdJob {
  std::string label = PELLORA_LAUNCHD_LABEL;  // a build setting
  std::string executable_path;                // empty: this process's
  std::string home_dir;                       // empty: this user's
};

// macOS: only when running from inside an app bundle and the job file
// ~/Library/LaunchAgents/<label>.plist exists, `launchctl bootout gui/<uid>/<label>`, falling back
// to `launchctl unload <file>`. Elsewhere there is no launchd: it logs that and does nothing.
// Failures are logged only; logger may be null.
void UnloadLaunchdJob(const Context& ctx, const Logger* logger, const LaunchdJob& job,
                      const DesktopToolOptions& o = {});

namespace detail {
// The launchd procedure itself, portable so it is built and tested everywhere.
void BootoutLaunchdJob(const Context& ctx, const Logger* logger, const LaunchdJob& job, const DesktopToolOptions& o);
}  // namespace detail

}  // namespace pellora::platform
