/*
 * Writes a log line instead of unloading anything; a null logger is allowed and makes the call
 * silent.
 */
#include "platform/launchd_job.h"

namespace pellora::platform {

void UnloadLaunchdJob(const Context&, const Logger* logger, const LaunchdJob& job, const DesktopToolOptions&) {
  if (logger != nullptr) {
    logger->Info("no launchd on this platform; nothing to unload at quit", {{"label", job.label}});
  }
}

}  // namespace pellora::platform
