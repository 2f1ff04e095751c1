/*
 * Copies text by passing it to pbcopy, with separate errors for a tool that is not found and a run
 * that fails.
 */
#include "platform/clipboard.h"

namespace pellora::platform {

Status CopyToClipboard(const Context& ctx, const std::string& text, const DesktopToolOptions& o) {
  auto path = FindTool("pbcopy", o.search_path);
  if (!path) return Fail("clipboard unsupported");
  auto st = RunDesktopTool(ctx, {*path}, text, o);
  if (!st) return Fail(Wrap(st.error(), "pbcopy"));
  return {};
}

}  // namespace pellora::platform
