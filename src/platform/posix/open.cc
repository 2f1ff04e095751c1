#include "platform/open.h"

namespace pellora::platform {

// The freedesktop opener, which Linux and the BSD desktops share; its documented exit statuses.
Status OpenInDefaultApp(const Context& ctx, const std::string& target, const DesktopToolOptions& o) {
  return detail::RunOpener(ctx, "xdg-open", target, o, [](int code) -> std::string {
    switch (code) {
      case 1: return "error in command line syntax";
      case 2: return "the file does not exist";
      case 3: return "no application found to open it";
      case 4: return "the action failed";
      default: return "";
    }
  });
}

}  // namespace pellora::platform
