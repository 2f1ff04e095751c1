#include "platform/open.h"

#include "base/process.h"

namespace pellora::platform::detail {

// Shared by the openers: start failures and exit statuses are errors; the time limit is not.
Status RunOpener(const Context& ctx, const std::string& tool, const std::string& target, const DesktopToolOptions& o,
                 const std::function<std::string(int)>& explain_exit) {
  auto path = FindTool(tool, o.search_path);
  if (!path) return Fail(Errorf("open {}: {} not found", target, tool));
  auto st = RunDesktopTool(ctx, {*path, target}, std::nullopt, o, /*own_process_group=*/false);
  if (st) return {};
  if (ctx.Err()) return Fail(st.error());
  if (IsDeadlineExceeded(st.error())) return {};
  std::string text = st.error().Text();
  if (auto* ex = st.error().As<ExitError>(); ex != nullptr && ex->exit_code > 0) {
    std::string why = explain_exit(ex->exit_code);
    if (!why.empty()) text += " (" + why + ")";
  }
  return Fail(Errorf("open {}: {}: {}", target, tool, text));
}

}  // namespace pellora::platform::detail
