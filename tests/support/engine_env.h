#pragma once
// Helpers for tests that need the container engine (set up by scripts/engine.sh) or scratch files.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace pellora::testsupport {

// The project's source directory (for fixture files and .engine/).
const std::string& SourceDir();

// Whether podman answers and has the busybox image. Checked once per process. When
// CONTAINERS_CONF is unset and the project's .engine/containers.conf exists, it is exported first,
// and DOCKER_HOST likewise for the project's .engine/podman.sock.
bool PodmanAvailable();
// Empty when podman is available, else why not and what to run.
std::string PodmanUnavailableReason();

// Whether the docker command line answers through DOCKER_HOST (Podman's API socket here).
bool DockerAvailable();
std::string DockerUnavailableReason();

// The DOCKER_HOST value the tests use ("" when none).
std::string DockerHost();

// PELLORA_REQUIRE_ENGINE=1: a missing engine fails the test instead of skipping it.
bool EngineRequired();

// A name for a container or volume that no other test or run uses: "pxtest-<hint>-<unique>".
std::string UniqueName(std::string_view hint = "");

// Removes the named containers and volumes (through podman) when it goes out of scope, so a
// failing test leaves nothing behind.
class EngineCleanup {
 public:
  EngineCleanup() = default;
  EngineCleanup(const EngineCleanup&) = delete;
  EngineCleanup& operator=(const EngineCleanup&) = delete;
  ~EngineCleanup();
  void AddContainer(std::string name) { containers_.push_back(std::move(name)); }
  void AddVolume(std::string name) { volumes_.push_back(std::move(name)); }

 private:
  std::vector<std::string> containers_;
  std::vector<std::string> volumes_;
};

// A fresh directory removed with its contents at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path()/name
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace pellora::testsupport

// Skips the current test (or fails it under PELLORA_REQUIRE_ENGINE=1) when podman is unavailable.
// Use at the top of a test body or SetUp().
#define PELLORA_REQUIRE_PODMAN()                                                            \
  do {                                                                                      \
    if (!::pellora::testsupport::PodmanAvailable()) {                                       \
      if (::pellora::testsupport::EngineRequired()) {                                       \
        GTEST_FAIL() << "container engine required (PELLORA_REQUIRE_ENGINE=1) but "         \
                     << ::pellora::testsupport::PodmanUnavailableReason();                  \
      }                                                                                     \
      GTEST_SKIP() << "no container engine: " << ::pellora::testsupport::PodmanUnavailableReason(); \
    }                                                                                       \
  } while (0)

// The same for the docker command line through DOCKER_HOST.
#define PELLORA_REQUIRE_DOCKER()                                                            \
  do {                                                                                      \
    if (!::pellora::testsupport::DockerAvailable()) {                                       \
      if (::pellora::testsupport::EngineRequired()) {                                       \
        GTEST_FAIL() << "docker engine required (PELLORA_REQUIRE_ENGINE=1) but "            \
                     << ::pellora::testsupport::DockerUnavailableReason();                  \
      }                                                                                     \
      GTEST_SKIP() << "no docker engine: " << ::pellora::testsupport::DockerUnavailableReason(); \
    }                                                                                       \
  } while (0)

// Either engine: the executors are tested through podman and docker alike.
#define PELLORA_REQUIRE_ENGINE() PELLORA_REQUIRE_PODMAN()

// The command line a parameterised test runs through: "docker" or "podman".
#define PELLORA_REQUIRE_CLI(cli)     \
  do {                               \
    if ((cli) == "docker") {         \
      PELLORA_REQUIRE_DOCKER();      \
    } else {                         \
      PELLORA_REQUIRE_PODMAN();      \
    }                                \
  } while (0)
