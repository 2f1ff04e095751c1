#include "platform/self.h"

namespace pellora::platform {

// POSIX offers no way to ask for the running executable's path.
std::string ExecutablePath() { return ""; }

}  // namespace pellora::platform
