#pragma once
// Listing the processes of this machine.
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pellora::platform {

// True when the process file system lists per-process executable links ("/proc/*/exe").
bool HasProcessExecutableLinks();

// The output of `ps -axo pid,command`: a header line, then each process's id and command line.
Result<std::string> ListProcessCommands(const Context& ctx);

}  // namespace pellora::platform
