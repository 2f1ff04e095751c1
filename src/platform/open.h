#pragma once
// Opening a URL or file in the user's default application.
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/desktop_tools.h"

namespace pellora::platform {

// Runs the system opener (`open` on macOS, `xdg-open` elsewhere) with target as its only argument
// and waits for its answer: a missing opener or one that fails is an error, never a silent
// success. An opener still running at the time limit has started the application in the
// foreground (xdg-open without a desktop environment waits for the browser): that counts as
// opened, and only the opener itself is stopped, never what it started.
Status OpenInDefaultApp(const Context& ctx, const std::string& target, const DesktopToolOptions& o = {});

namespace detail {
// Runs `tool target`; explain_exit turns an exit status into words ("" when it has none).
Status RunOpener(const Context& ctx, const std::string& tool, const std::string& target, const DesktopToolOptions& o,
                 const std::function<std::string(int)>& explain_exit);
}  // namespace detail

}  // namespace pellora::platform
