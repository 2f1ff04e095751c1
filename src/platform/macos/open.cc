#include "platform/open.h"

#include "base/process.h"

namespace pellora::platform {

Status OpenInDefaultApp(const std::string& target) { return StartDetachedProcess({"open", target}); }

}  // namespace pellora::platform
