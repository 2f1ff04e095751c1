/*
 * Picks `open` as the opener and adds no wording of its own for exit statuses.
 */
#include "platform/open.h"

namespace pellora::platform {

Status OpenInDefaultApp(const Context& ctx, const std::string& target, const DesktopToolOptions& o) {
  return detail::RunOpener(ctx, "open", target, o, [](int) { return std::string(); });
}

}  // namespace pellora::platform
