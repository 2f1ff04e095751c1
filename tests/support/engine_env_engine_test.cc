// Checks the test engine itself, so a broken engine setup shows here first.
#include <chrono>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "support/engine_env.h"

namespace pellora::testsupport {
namespace {

ProcessResult RunCli(std::vector<std::string> argv) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.timeout = std::chrono::seconds(60);
  return RunProcess(Context::Background(), opts);
}

class EngineSmoke : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_CLI(GetParam());
  }
};

TEST_P(EngineSmoke, RunsBusyboxWithItsApplets) {
  EngineCleanup cleanup;
  std::string name = UniqueName("smoke");
  cleanup.AddContainer(name);
  // Not --rm: through Podman 4.3's API, `docker run --rm` reports exit status 0 whatever the
  // container's (the wait for "removed" is mishandled there); the cleanup removes it.
  auto r = RunCli({GetParam(), "run", "--name", name, "docker.io/library/busybox:latest", "sh",
                "-c", "echo hi | sha256sum | cut -c1-8; ls /usr/bin/env >/dev/null && echo ok; exit 3"});
  EXPECT_EQ(r.exit_code, 3) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "98ea6e4f\nok\n");
}

TEST_P(EngineSmoke, VolumeKeepsDataBetweenContainers) {
  EngineCleanup cleanup;
  std::string vol = UniqueName("vol");
  cleanup.AddVolume(vol);
  auto c = RunCli({GetParam(), "volume", "create", vol});
  ASSERT_TRUE(c.ok()) << c.stderr_data;
  auto w = RunCli({GetParam(), "run", "--rm", "-v", vol + ":/data", "docker.io/library/busybox:latest",
                "sh", "-c", "echo kept > /data/f"});
  ASSERT_TRUE(w.ok()) << w.stderr_data;
  auto r = RunCli({GetParam(), "run", "--rm", "-v", vol + ":/data", "docker.io/library/busybox:latest",
                "cat", "/data/f"});
  ASSERT_TRUE(r.ok()) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "kept\n");
}

INSTANTIATE_TEST_SUITE_P(Cli, EngineSmoke, ::testing::Values("podman", "docker"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pellora::testsupport
