#pragma once
// Finds a Docker or Podman executable and builds the matching executor.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/container/executor.h"

namespace pellora::runner {

struct ContainerRuntimeInfo {
  ContainerRuntimeType Type;
  std::string BinPath;
  bool Usable = false;
  bool AlternativeAvailable = false;  // Docker chosen and Podman found too
  std::string AlternativeBinPath;
};

// Where the searches look: the PATH value, the home directory for "$HOME/.local/bin/podman",
// and a prefix put before the fixed candidate paths (empty in production; tests point it at a
// scratch directory).
struct RuntimeSearchEnv {
  std::string Path;
  std::string Home;
  std::string Root;
};
RuntimeSearchEnv RuntimeSearchEnvFromProcess();

// The first executable regular file named `file` in the PATH directories; relative directories
// are skipped.
std::optional<std::string> LookPath(std::string_view file, std::string_view path_env);

Result<std::string> FindDockerBinary();
Result<std::string> FindPodmanBinary();
Result<std::string> FindDockerBinaryIn(const RuntimeSearchEnv& env);
Result<std::string> FindPodmanBinaryIn(const RuntimeSearchEnv& env);

Result<ContainerRuntimeInfo> DetectRuntime(bool prefer_podman);
Result<ContainerRuntimeInfo> DetectRuntimeIn(bool prefer_podman, const RuntimeSearchEnv& env);

// The executor for a detection result ("unsupported container runtime: <type>" otherwise).
Result<std::shared_ptr<ContainerRuntime>> NewContainerRuntimeFor(const ContainerRuntimeInfo& info, bool pull);
Result<std::shared_ptr<ContainerRuntime>> NewContainerRuntime(bool prefer_podman, bool pull);

// The pull flag: RUNNER_DOCKER_PULL is exactly "1".
bool dockerPullFromEnvValue(const char* value);
bool dockerPullFromEnv();

}  // namespace pellora::runner
