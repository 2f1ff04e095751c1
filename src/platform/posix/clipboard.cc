/*
 * Feeds the text on standard input to the first clipboard tool found on the search path.
 */
#include "platform/clipboard.h"

#include <vector>

namespace pellora::platform {

Status CopyToClipboard(const Context& ctx, const std::string& text, const DesktopToolOptions& o) {
  // Wayland first, then the two X11 tools.
  const std::vector<std::vector<std::string>> tools = {
      {"wl-copy"},
      {"xclip", "-selection", "clipboard"},
      {"xsel", "--clipboard", "--input"},
  };
  for (const auto& argv : tools) {
    auto path = FindTool(argv[0], o.search_path);
    if (!path) continue;
    std::vector<std::string> full = argv;
    full[0] = *path;
    auto st = RunDesktopTool(ctx, full, text, o);
    // The first tool found decides: if wl-copy exists but fails, xclip and xsel are not tried.
    if (!st) return Fail(Wrap(st.error(), argv[0]));
    return {};
  }
  return Fail("clipboard unsupported");
}

}  // namespace pellora::platform
