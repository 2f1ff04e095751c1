#pragma once
// Putting text on the user's clipboard.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/desktop_tools.h"

namespace pellora::platform {

// Runs the system's clipboard tool with text on its standard input: `pbcopy` on macOS; the first
// of `wl-copy`, `xclip -selection clipboard`, `xsel --clipboard --input` found elsewhere, and
// "clipboard unsupported" when there is none. The tool's failure is returned unchanged.
Status CopyToClipboard(const Context& ctx, const std::string& text, const DesktopToolOptions& o = {});

}  // namespace pellora::platform
