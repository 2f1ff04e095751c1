/*
 * Finds helper programs on a colon-separated search path and runs them with their output
 * discarded. FindTool yields the full path that callers put first in the argv for RunDesktopTool,
 * which reduces the process result to a plain status.
 */
#include "platform/desktop_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/process.h"

namespace pellora::platform {

std::optional<std::string> FindTool(const std::string& name, const std::string& search_path) {
  // A name with a slash could lead outside the listed directories, so it counts as not found.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string path = search_path;
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Shells read an empty entry as the current directory; here "/a::/b" tries just /a and /b.
    if (!dir.empty()) {
      std::string cand = std::string(dir) + "/" + name;
      struct stat st {};
      // X_OK alone would also accept a searchable directory.
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Status RunDesktopTool(const Context& ctx, const std::vector<std::string>& argv,
                      const std::optional<std::string>& stdin_data, const DesktopToolOptions& o,
                      bool own_process_group) {
  ProcessOptions po;
  po.argv = argv;
  po.stdin_data = stdin_data;
  po.timeout = o.timeout;
  po.discard_output = true;
  po.own_process_group = own_process_group;
  auto r = RunProcess(ctx, po);
  if (r.error) return Fail(*r.error);
  return {};
}

}  // namespace pellora::platform
