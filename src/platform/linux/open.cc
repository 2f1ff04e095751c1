/*
 * Hands the target to xdg-open, started as a detached process.
 */
#include "platform/open.h"

#include "base/process.h"

namespace pellora::platform {

Status OpenInDefaultApp(const std::string& target) { return StartDetachedProcess({"xdg-open", target}); }

}  // namespace pellora::platform
