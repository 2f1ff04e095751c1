#pragma once
// Running the small desktop command-line tools (openers, clipboard, launchctl): found on the
// search path, their output discarded, a time limit of their own.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora::platform {

struct DesktopToolOptions {
  // Where tools are looked up, in PATH form; empty: the process's PATH.
  std::string search_path;
  Duration timeout = 10s;
};

// The absolute path of the first executable `name` on the search path; nullopt when none.
std::optional<std::string> FindTool(const std::string& name, const std::string& search_path = "");

// Runs argv (argv[0] already an absolute path) with stdin_data on its standard input and its
// output discarded, so a background process the tool leaves behind does not keep us waiting.
// The error is the tool's: "xclip: exit status 1", a start failure, or the context's end.
Status RunDesktopTool(const Context& ctx, const std::vector<std::string>& argv,
                      const std::optional<std::string>& stdin_data, const DesktopToolOptions& o,
                      bool own_process_group = true);

}  // namespace pellora::platform
