#include "platform/processes.h"

namespace pellora::platform {

// No process file system: callers list processes with ps.
bool HasProcessExecutableLinks() { return false; }

}  // namespace pellora::platform
