/*
 * Checks the PATH lookup, the choice between Docker and Podman, the order of the fixed install
 * places, the executor built from a detection result, and the pull flag. The search tests build a
 * Host, put small files below it with touch, and pass paths from Host::env() to the functions
 * under test. The subdirectories named there exist only once a test creates something in them. The
 * executor and pull flag tests pass literal values and need no files.
 */
#include "runner/container/runtime.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/engine_env.h"

namespace pellora::runner {
namespace {

namespace fs = std::filesystem;

// The mode is set with chmod after the stream has closed, because a newly created file gets no
// execute bit and its other bits depend on the umask.
void touch(const fs::path& p, bool executable) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

// A scratch host: PATH dirs, a home and a root for the fixed places.
struct Host {
  testsupport::TempDir tmp;
  // The PATH value ends in an empty entry and a relative one on purpose, so each search also has
  // to cope with those. bin1 comes before bin2.
  RuntimeSearchEnv env() const {
    return RuntimeSearchEnv{(tmp / "bin1").string() + ":" + (tmp / "bin2").string() + "::relative",
                            (tmp / "home").string(), (tmp / "root").string()};
  }
};

TEST(LookPath, FirstExecutableFileWins) {
  Host h;
  touch(h.tmp / "bin1" / "docker", false);  // not executable: skipped
  fs::create_directories(h.tmp / "bin1" / "podman");  // a directory: skipped
  touch(h.tmp / "bin2" / "docker", true);
  EXPECT_EQ(LookPath("docker", h.env().Path), (h.tmp / "bin2" / "docker").string());
  EXPECT_EQ(LookPath("podman", h.env().Path), std::nullopt);
  EXPECT_EQ(LookPath("docker", ""), std::nullopt);
  // A trailing slash on a PATH directory must not show up as a double slash in the result.
  EXPECT_EQ(LookPath("docker", (h.tmp / "bin2").string() + "/"), (h.tmp / "bin2" / "docker").string());
}

TEST(DetectRuntime, Selection) {
  struct Case {
    const char* name;
    bool docker_on_path, podman_on_path, prefer_podman;
    const char* want_type;
    // True only when Docker is chosen and Podman exists as well; choosing Podman never reports
    // Docker as the alternative.
    bool want_alt;
  };
  const Case cases[] = {
      {"both, docker preferred", true, true, false, "docker", true},
      {"both, podman preferred", true, true, true, "podman", false},
      {"docker only, podman preferred", true, false, true, "docker", false},
      {"podman only", false, true, false, "podman", false},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, so files of an earlier case cannot be found.
    Host h;
    // Docker goes only into bin1 and Podman only into bin2, so the returned path alone tells which
    // one was picked.
    if (c.docker_on_path) touch(h.tmp / "bin1" / "docker", true);
    if (c.podman_on_path) touch(h.tmp / "bin2" / "podman", true);
    auto info = DetectRuntimeIn(c.prefer_podman, h.env());
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->Type, c.want_type) << c.name;
    EXPECT_TRUE(info->Usable) << c.name;
    EXPECT_EQ(info->AlternativeAvailable, c.want_alt) << c.name;
    EXPECT_EQ(info->AlternativeBinPath, c.want_alt ? (h.tmp / "bin2" / "podman").string() : "") << c.name;
    std::string want_bin = info->Type == "docker" ? (h.tmp / "bin1" / "docker").string()
                                                  : (h.tmp / "bin2" / "podman").string();
    EXPECT_EQ(info->BinPath, want_bin) << c.name;
  }
}

// Nothing is on the PATH here, so the search falls through to the fixed places. Files are added
// from the lowest rank to the highest, and each new one must take over from those already there.
TEST(DetectRuntime, FixedPlacesInOrder) {
  Host h;
  const fs::path root = h.tmp / "root";
  // Only an existence test: not executable is fine.
  touch(root / "opt/homebrew/bin/docker", false);
  EXPECT_EQ(FindDockerBinaryIn(h.env()), (root / "opt/homebrew/bin/docker").string());
  touch(root / "usr/local/bin/docker", false);
  EXPECT_EQ(FindDockerBinaryIn(h.env()), (root / "usr/local/bin/docker").string());
  touch(root / "Applications/Docker.app/Contents/Resources/bin/docker", false);
  EXPECT_EQ(FindDockerBinaryIn(h.env()), (root / "Applications/Docker.app/Contents/Resources/bin/docker").string());

  // Podman only under the home directory.
  auto none = FindPodmanBinaryIn(h.env());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "podman not found");
  touch(h.tmp / "home/.local/bin/podman", false);
  EXPECT_EQ(FindPodmanBinaryIn(h.env()), (h.tmp / "home/.local/bin/podman").string());
  // The home directory ranks last: the Homebrew copy wins although the one under home is still
  // there.
  touch(root / "opt/homebrew/bin/podman", false);
  EXPECT_EQ(FindPodmanBinaryIn(h.env()), (root / "opt/homebrew/bin/podman").string());
}

TEST(DetectRuntime, NothingFound) {
  Host h;
  auto info = DetectRuntimeIn(true, h.env());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "no container runtime found (tried docker, podman)");
  EXPECT_EQ(FindDockerBinaryIn(h.env()).error().Text(), "docker not found");
}

TEST(NewContainerRuntime, BuildsTheMatchingExecutor) {
  // The path need not exist, since building an executor from a detection result succeeds without
  // the binary.
  auto d = NewContainerRuntimeFor({"docker", "/x/docker", true, false, ""}, true);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Name(), "Docker");
  ASSERT_NE(dynamic_cast<DockerExecutor*>(d->get()), nullptr);
  EXPECT_TRUE(dynamic_cast<DockerExecutor*>(d->get())->Pull());
  EXPECT_EQ(ContainerRuntimeBinPath(**d), "/x/docker");
  auto p = NewContainerRuntimeFor({"podman", "/x/podman", true, false, ""}, false);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Type(), "podman");
  EXPECT_FALSE(dynamic_cast<PodmanExecutor*>(p->get())->Pull());
  auto bad = NewContainerRuntimeFor({"lxc", "/x/lxc", true, false, ""}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported container runtime: lxc");
}

TEST(DockerPullFlag, OnlyExactlyOne) {
  EXPECT_TRUE(dockerPullFromEnvValue("1"));
  // " 1" and "11" rule out trimming and prefix matching.
  for (const char* v : {"true", "yes", "0", "", " 1", "11"}) EXPECT_FALSE(dockerPullFromEnvValue(v)) << v;
  // Null is what getenv returns for an unset variable.
  EXPECT_FALSE(dockerPullFromEnvValue(nullptr));
}

}  // namespace
}  // namespace pellora::runner
