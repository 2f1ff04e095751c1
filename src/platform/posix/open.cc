#include "platform/open.h"

#include "base/process.h"

namespace pellora::platform {

// The freedesktop opener, which Linux and the BSD desktops share.
Status OpenInDefaultApp(const std::string& target) { return StartDetachedProcess({"xdg-open", target}); }

}  // namespace pellora::platform
