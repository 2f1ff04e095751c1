// The desktop state file when the disk is full: the save fails with an error, the old file stays
// whole and readable, no temporary file is left, and a save after space came back succeeds.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/desktop/state_store.h"
#include "support/engine_env.h"

namespace pellora::agent {
namespace {

using testsupport::TempDir;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

runner::Config Identity(std::string token, size_t label_bytes) {
  runner::Config c;
  c.ControlPlaneToken = std::move(token);
  c.RunnerProjectID = "proj-1";
  c.RunnerPoolName = "pool-1";
  c.Capabilities = {"docker"};
  c.Labels = {{"note", std::string(label_bytes, 'x')}};
  return c;
}

// Runs the scenario in `dir`: `fill` makes writes there fail for lack of space and returns a
// function that frees it again.
void ExpectOldFileSurvives(const std::filesystem::path& dir, const std::function<std::function<void()>()>& fill) {
  auto path = dir / "agent-desktop-state.json";
  AgentDesktopStateStore store(path.string());
  ASSERT_TRUE(store.SaveConfig(Identity("token-old", 100)));
  const std::string before = ReadAll(path);

  auto release = fill();
  auto st = store.SaveConfig(Identity("token-new", 200000));
  release();
  ASSERT_FALSE(st) << "the save must fail on a full disk";
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("desktop state"));
  EXPECT_EQ(ReadAll(path), before);
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->control_plane_token, "token-old");
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr(".tmp"))) << "temporary left";
  }

  ASSERT_TRUE(store.SaveConfig(Identity("token-new", 200000)));
  EXPECT_EQ(store.Load()->control_plane_token, "token-new");
}

TEST(DesktopStateDiskFull, SmallTmpfsKeepsTheOldFile) {
  TempDir dir;
  auto mnt = dir / "small";
  std::filesystem::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "); the file-size-limit case covers the same path";
  }
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt.string()};
  ExpectOldFileSurvives(mnt, [&] {
    // Fill every block that is left.
    auto filler = mnt / "filler";
    {
      std::ofstream out(filler, std::ios::binary);
      std::string chunk(4096, 'f');
      while (out.write(chunk.data(), chunk.size())) {
      }
    }
    return std::function<void()>([filler] { std::filesystem::remove(filler); });
  });
}

TEST(DesktopStateDiskFull, FileSizeLimitKeepsTheOldFile) {
  TempDir dir;
  ExpectOldFileSurvives(dir.path(), [] {
    // Writes past 64 KiB fail with EFBIG instead of a signal, as a full disk fails with ENOSPC.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    return std::function<void()>([old, old_handler] {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, old_handler);
    });
  });
}

}  // namespace
}  // namespace pellora::agent
