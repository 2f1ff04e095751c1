#pragma once
// Facts about the running process and user.
#include <optional>
#include <string>

namespace pellora::platform {

// Absolute path of the running executable as the OS knows it; empty when unknown.
std::string ExecutablePath();
// The user's home directory ($HOME, else the password database); empty when unknown.
std::string HomeDir();
std::string HostName();

}  // namespace pellora::platform
