/*
 * Hands the job to a shared bootout helper and reports no outcome to the caller.
 */
#include "platform/launchd_job.h"

namespace pellora::platform {

void UnloadLaunchdJob(const Context& ctx, const Logger* logger, const LaunchdJob& job, const DesktopToolOptions& o) {
  detail::BootoutLaunchdJob(ctx, logger, job, o);
}

}  // namespace pellora::platform
