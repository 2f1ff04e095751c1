/*
 * Locates a docker or podman binary and builds the executor that drives it. A search goes through
 * the PATH entries first, then fixed install locations and, for podman, the user's home. Detection
 * turns the path found into a ContainerRuntimeInfo, and the factory picks the executor class from
 * its type. The search functions ending in "In" take their environment as an argument, while their
 * counterparts read it from the process. Failures travel back as Result errors.
 */
#include "runner/container/runtime.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace pellora::runner {

namespace {

// stat follows symbolic links, so a dangling link counts as missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Directories usually carry execute bits too, so they are ruled out explicitly. One execute bit
// for owner, group or others is enough.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// An unset variable becomes an empty string, since a std::string must not be built from a null
// pointer.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// env.Root is put in front of the fixed locations only, and an empty Root leaves them as they are.
// The home directory is tried last.
Result<std::string> findIn(const RuntimeSearchEnv& env, std::string_view tool,
                           std::initializer_list<std::string> fixed, bool home_candidate) {
  if (auto p = LookPath(tool, env.Path)) return *p;
  for (const std::string& c : fixed) {
    std::string path = env.Root + c;
    if (exists(path)) return path;
  }
  if (home_candidate) {
    std::string path = env.Home + "/.local/bin/" + std::string(tool);
    if (exists(path)) return path;
  }
  return Fail(Errorf("{} not found", tool));
}

}  // namespace

RuntimeSearchEnv RuntimeSearchEnvFromProcess() { return RuntimeSearchEnv{envOr("PATH"), envOr("HOME"), ""}; }

// Returns the first executable match in PATH order. With "/usr/bin/:bin::/opt" and "docker" it
// tries /usr/bin/docker, skips "bin" and the empty entry, then tries /opt/docker.
std::optional<std::string> LookPath(std::string_view file, std::string_view path_env) {
  if (file.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string dir(path_env.substr(start, end - start));
    // Must come before the continue below, or a skipped entry would be examined forever. After the
    // last entry start is one past the size, which ends the loop.
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;  // "" and relative entries mean the working directory
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string path = (dir == "/" ? "" : dir) + "/" + std::string(file);
    if (isExecutableFile(path)) return path;
  }
  return std::nullopt;
}

Result<std::string> FindDockerBinaryIn(const RuntimeSearchEnv& env) {
  return findIn(env, "docker",
                {"/Applications/Docker.app/Contents/Resources/bin/docker", "/usr/local/bin/docker",
                 "/opt/homebrew/bin/docker"},
                false);
}

Result<std::string> FindPodmanBinaryIn(const RuntimeSearchEnv& env) {
  return findIn(env, "podman", {"/usr/local/bin/podman", "/opt/homebrew/bin/podman"}, true);
}

Result<std::string> FindDockerBinary() { return FindDockerBinaryIn(RuntimeSearchEnvFromProcess()); }
Result<std::string> FindPodmanBinary() { return FindPodmanBinaryIn(RuntimeSearchEnvFromProcess()); }

// The preference is not strict: if podman is wanted but not found, docker is still tried. The
// alternative fields are filled only when docker is chosen and podman is found as well.
Result<ContainerRuntimeInfo> DetectRuntimeIn(bool prefer_podman, const RuntimeSearchEnv& env) {
  if (prefer_podman) {
    if (auto p = FindPodmanBinaryIn(env)) return ContainerRuntimeInfo{kRuntimePodman, *p, true, false, ""};
  }
  if (auto d = FindDockerBinaryIn(env)) {
    ContainerRuntimeInfo info{kRuntimeDocker, *d, true, false, ""};
    if (auto p = FindPodmanBinaryIn(env)) {
      info.AlternativeAvailable = true;
      info.AlternativeBinPath = *p;
    }
    return info;
  }
  if (auto p = FindPodmanBinaryIn(env)) return ContainerRuntimeInfo{kRuntimePodman, *p, true, false, ""};
  return Fail("no container runtime found (tried docker, podman)");
}

Result<ContainerRuntimeInfo> DetectRuntime(bool prefer_podman) {
  return DetectRuntimeIn(prefer_podman, RuntimeSearchEnvFromProcess());
}

// The type alone selects the executor, and BinPath is passed on without being checked here.
Result<std::shared_ptr<ContainerRuntime>> NewContainerRuntimeFor(const ContainerRuntimeInfo& info, bool pull) {
  if (info.Type == kRuntimeDocker) return std::make_shared<DockerExecutor>(info.BinPath, pull);
  if (info.Type == kRuntimePodman) return std::make_shared<PodmanExecutor>(info.BinPath, pull);
  return Fail(Errorf("unsupported container runtime: {}", info.Type));
}

Result<std::shared_ptr<ContainerRuntime>> NewContainerRuntime(bool prefer_podman, bool pull) {
  auto info = DetectRuntime(prefer_podman);
  if (!info) return Fail(info.error());
  return NewContainerRuntimeFor(*info, pull);
}

// Just the exact value "1" turns pulling on; unset, empty, "0" and "true" leave it off. The null
// test must come first because strcmp needs a valid string.
bool dockerPullFromEnvValue(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }
bool dockerPullFromEnv() { return dockerPullFromEnvValue(std::getenv("RUNNER_DOCKER_PULL")); }

}  // namespace pellora::runner
