// Disk manager against the real engine: Podman, and the docker command line through Podman's API
// socket. The engine is shared with other tests running at the same time, so the engine command
// given to the disk manager is a thin wrapper that shows only this test's volumes in "volume ls";
// every other command, the removals included, reaches the real engine unchanged.
#include "runner/container/disk_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "runner/container/agent_label.h"
#include "support/engine_env.h"
#include "support/wait.h"

namespace pellora::runner {
namespace {

namespace fs = std::filesystem;
using testsupport::EngineCleanup;
using testsupport::TempDir;
using testsupport::UniqueName;

// A file that cannot be opened gives an empty string and no failure, so a check that a name is
// absent proves something only next to a check that another name is present.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tool name travels as $1 and is not pasted into the script, so the shell does not parse it;
// the extra "sh" fills $0. A tool that is not found gives an empty string.
std::string Which(const std::string& tool) {
  ProcessOptions po;
  po.argv = {"sh", "-c", "command -v \"$1\"", "sh", tool};
  ProcessResult r = RunProcess(Context::Background(), po);
  return std::string(TrimSpace(r.stdout_data));
}

// The engine command with "volume ls" and "ps" narrowed to names containing token.
std::string FilteredEngine(const TempDir& dir, const std::string& tool, const std::string& token) {
  std::string real = Which(tool);
  fs::path p = dir / (tool + "-filtered");
  // The engine's output is captured before grep sees it, because a pipe would report grep's exit
  // status and hide a failed engine. grep exits with 1 when no line matches, so the closing exit 0
  // turns that into an empty but successful list. The stream is a temporary, closed at the
  // semicolon, so the script is complete before it is run.
  std::ofstream(p) << "#!/bin/sh\n"
                   << "if { [ \"$1\" = volume ] && [ \"$2\" = ls ]; } || [ \"$1\" = ps ]; then\n"
                   << "  out=$('" << real << "' \"$@\") || exit $?\n"
                   << "  printf '%s\\n' \"$out\" | grep -F -- '" << token << "'\n"
                   << "  exit 0\n"
                   << "fi\n"
                   << "exec '" << real << "' \"$@\"\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// Asks podman in the docker runs as well, since both command lines reach the same engine. Any
// failure of the command reads as "does not exist", not only a missing volume.
bool VolumeExists(const std::string& name) {
  ProcessOptions po;
  po.argv = {"podman", "volume", "exists", name};
  return RunProcess(Context::Background(), po).ok();
}

// A volume labelled as the agent's with this identity; none: the user's own.
void CreateVolume(EngineCleanup& cleanup, const std::string& name, const std::string& identity = "") {
  cleanup.AddVolume(name);
  ProcessOptions po;
  po.argv = {"podman", "volume", "create"};
  for (const std::string& a : AgentLabelArgs(identity)) po.argv.push_back(a);
  po.argv.push_back(name);
  ProcessResult r = RunProcess(Context::Background(), po);
  ASSERT_TRUE(r.ok()) << r.stderr_data;
}

struct Logged {
  std::shared_ptr<MemoryLogWriter> w = std::make_shared<MemoryLogWriter>();
  std::string identity;
  DiskManagerOptions Opts(const Clock* clock = &SystemClock::Instance()) {
    return DiskManagerOptions{Logger(w, LogLevel::kDebug), clock, identity};
  }
  std::vector<Json> With(std::string_view msg) const {
    return testsupport::LogRecords(*w, msg);
  }
};

class DiskManagerEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_CLI(GetParam());
    token_ = UniqueName("dm");
    bin_ = FilteredEngine(tmp_, GetParam(), token_);
    id_ = AgentIdentity(state_.str());
    lg_.identity = id_;
  }
  std::string Vol(std::string_view prefix, std::string_view what) {
    return std::string(prefix) + token_ + "-" + std::string(what);
  }

  TempDir tmp_;
  TempDir state_;
  EngineCleanup cleanup_;
  std::string token_;
  std::string bin_;
  std::string id_;  // the agent's identity
  Logged lg_;
};

TEST_P(DiskManagerEngine, ShutdownCleanupKeepsOnlyThePinnedVolume) {
  std::string pinned = Vol("px-cache-", "pinned");
  std::string cache = Vol("px-cache-", "a");
  std::string ws = Vol("px-ws-", "b");
  std::string other = Vol("keep-", "c");
  for (const auto& v : {pinned, cache, ws, other}) ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, v, id_));
  // Named like the agent's, but not labelled as this agent's: the user's, and another agent's.
  std::string users = Vol("px-cache-", "users");
  std::string foreign = Vol("px-ws-", "other-agent");
  ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, users));
  ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, foreign, AgentIdentity(tmp_.str())));
  // A state file from an earlier run holding the one pinned cache volume.
  std::ofstream(state_ / "disk_manager_state.json")
      << R"({")" << pinned << R"(":{"RunID":"r0","CreatedAt":"2026-01-02T03:04:05.5Z","Pinned":true}})";

  Logged& lg = lg_;
  DiskManager dm(bin_, state_.str(), DefaultDiskThresholdConfig(), lg.Opts());
  dm.TrackVolume(cache, "r1");
  auto s = dm.CleanupOnShutdown(Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Text();

  EXPECT_TRUE(VolumeExists(pinned));
  EXPECT_FALSE(VolumeExists(cache));
  EXPECT_FALSE(VolumeExists(ws));
  EXPECT_TRUE(VolumeExists(other)) << "not an agent volume";
  EXPECT_TRUE(VolumeExists(users)) << "not labelled as the agent's";
  EXPECT_TRUE(VolumeExists(foreign)) << "another agent's";
  auto done = lg.With("shutdown cleanup completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(JsonInt(done[0], "volumes_cleaned"), 2);
  EXPECT_EQ(lg.With("shutdown cleanup removed volume").size(), 2u);
  EXPECT_EQ(lg.With("running cleanup on shutdown").size(), 1u);

  // Removal untracks; the state file keeps the pinned volume, owner-only.
  EXPECT_FALSE(dm.IsTracked(cache));
  EXPECT_TRUE(dm.IsTracked(pinned));
  struct stat st{};
  ASSERT_EQ(::stat((state_ / "disk_manager_state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string saved = ReadFile(state_ / "disk_manager_state.json");
  EXPECT_NE(saved.find(pinned), std::string::npos);
  EXPECT_EQ(saved.find(cache), std::string::npos);
}

TEST_P(DiskManagerEngine, ListVolumesReadsCreationTimeAndDriver) {
  std::string a = Vol("px-ws-", "list");
  ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, a, id_));
  ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, Vol("px-ws-", "users")));
  DiskManager dm(bin_, state_.str(), DefaultDiskThresholdConfig(), lg_.Opts());
  dm.TrackVolume(a, "r");
  dm.PinVolume(a);
  auto vols = dm.ListVolumes(Context::Background());
  ASSERT_TRUE(vols.has_value()) << vols.error().Text();
  ASSERT_EQ(vols->size(), 1u);
  const VolumeInfo& v = (*vols)[0];
  EXPECT_EQ(v.Name, a);
  EXPECT_EQ(v.Type, "local");
  EXPECT_TRUE(v.Pinned);
  // The engine's time text was read (Podman prints its long form): the volume is minutes old,
  // not "very old".
  Duration age = SystemClock::Instance().Now() - v.CreatedAt;
  EXPECT_LT(age, std::chrono::minutes(10)) << FormatRFC3339Nano(v.CreatedAt);
  EXPECT_GT(age, -std::chrono::minutes(10));
}

TEST_P(DiskManagerEngine, AdaptiveCleanupRespectsRetentionAndSweepLimit) {
  std::vector<std::string> vols = {Vol("px-cache-", "1"), Vol("px-ws-", "2"), Vol("px-cache-", "3"),
                                   Vol("px-cache-", "pinned"), Vol("other-", "4")};
  for (const auto& v : vols) ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, v, id_));
  const std::string users = Vol("px-cache-", "users");
  ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, users));
  FakeClock clock(SystemClock::Instance().Now());
  DiskThresholdConfig c = DefaultDiskThresholdConfig();
  c.MaxVolumesPerSweep = 2;
  Logged& lg = lg_;
  DiskManager dm(bin_, state_.str(), c, lg.Opts(&clock));
  dm.TrackVolume(vols[3], "r");
  dm.PinVolume(vols[3]);

  // Fresh volumes are younger than the 4 h retention of high pressure.
  CountResult r = dm.AdaptiveCleanup(Context::Background(), DiskUsage{100, 75, 0, DiskPressureLevel::High});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.count, 0);
  auto start = lg.With("running adaptive cleanup");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(JsonString(start[0], "pressure"), "high");
  EXPECT_EQ(JsonString(start[0], "retention"), "4h0m0s");
  EXPECT_EQ(JsonInt(start[0], "used_bytes"), 75);

  // Five hours later: at most two go, the pinned and the foreign one never.
  clock.Advance(5h);
  r = dm.AdaptiveCleanup(Context::Background(), DiskUsage{100, 75, 0, DiskPressureLevel::High});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.count, 2);
  int gone = 0;
  for (size_t i = 0; i < 3; ++i) gone += VolumeExists(vols[i]) ? 0 : 1;
  EXPECT_EQ(gone, 2);
  EXPECT_TRUE(VolumeExists(vols[3]));
  EXPECT_TRUE(VolumeExists(vols[4]));
  EXPECT_TRUE(VolumeExists(users));
  auto removed = lg.With("adaptive cleanup removed volume");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(JsonString(removed[0], "type"), "local");
  EXPECT_EQ(JsonString(removed[0], "age"), "5h0m0s");
}

TEST_P(DiskManagerEngine, OrphanCleanupByRetention) {
  std::string cache = Vol("px-cache-", "orphan");
  std::string ws = Vol("px-ws-", "orphan");
  std::string tracked = Vol("px-ws-", "tracked");
  for (const auto& v : {cache, ws, tracked}) ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, v, id_));
  std::string users = Vol("px-ws-", "users");
  ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, users));
  FakeClock clock(SystemClock::Instance().Now() + 25h);
  Logged& lg = lg_;
  DiskManager dm(bin_, state_.str(), DefaultDiskThresholdConfig(), lg.Opts(&clock));
  dm.TrackVolume(tracked, "r");
  CountResult r = dm.CleanupOrphanedVolumes(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.count, 1);
  EXPECT_FALSE(VolumeExists(ws)) << "older than the 24 h workspace retention";
  EXPECT_TRUE(VolumeExists(cache)) << "younger than the 7 day cache retention";
  EXPECT_TRUE(VolumeExists(tracked));
  EXPECT_TRUE(VolumeExists(users));
  auto done = lg.With("orphan cleanup completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(JsonInt(done[0], "orphaned_found"), 2);
  EXPECT_EQ(JsonInt(done[0], "cleaned"), 1);
  auto ws_log = lg.With("cleaned orphaned workspace volume");
  ASSERT_EQ(ws_log.size(), 1u);
  EXPECT_EQ(JsonString(ws_log[0], "age"), "25h0m0s");
}

// The engine refuses to remove a volume a container uses; the removal is never forced, which with
// Podman would remove that container too. The volume stays tracked for a later clean-up.
TEST_P(DiskManagerEngine, VolumeInUseIsKeptWithItsContainer) {
  std::string vol = Vol("px-ws-", "inuse");
  ASSERT_NO_FATAL_FAILURE(CreateVolume(cleanup_, vol, id_));
  std::string ctr = UniqueName("dm-user");
  cleanup_.AddContainer(ctr);
  ProcessOptions po;
  // Running, like another agent's attempt (and out of reach of any container prune).
  po.argv = {"podman", "run", "-d", "--name", ctr, "-v", vol + ":/x", "busybox:latest", "sleep", "300"};
  ProcessResult cr = RunProcess(Context::Background(), po);
  ASSERT_TRUE(cr.ok()) << cr.stderr_data;

  DiskManager dm(bin_, state_.str(), DefaultDiskThresholdConfig(), lg_.Opts());
  dm.TrackVolume(vol, "r");
  auto s = dm.RemoveVolume(Context::Background(), vol);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("remove volume " + vol + ": exit status ")) << s.error().Text();
  EXPECT_TRUE(VolumeInUse(s.error())) << s.error().Text();
  EXPECT_TRUE(dm.IsTracked(vol));
  EXPECT_TRUE(VolumeExists(vol));
  po.argv = {"podman", "container", "exists", ctr};
  EXPECT_TRUE(RunProcess(Context::Background(), po).ok()) << "the container using it is left alone";
  po.argv = {"podman", "inspect", "-f", "{{.State.Running}}", ctr};
  EXPECT_EQ(TrimSpace(RunProcess(Context::Background(), po).stdout_data), "true");

  // The shutdown clean-up keeps it too, and says why.
  ASSERT_TRUE(dm.CleanupOnShutdown(Context::Background()).has_value());
  EXPECT_TRUE(VolumeExists(vol));
  EXPECT_EQ(lg_.With("shutdown cleanup kept volume in use").size(), 1u);
}

TEST_P(DiskManagerEngine, DiskUsageAnswers) {
  DiskManager dm(bin_, "", DefaultDiskThresholdConfig());
  auto u = dm.GetDiskUsage(Context::Background());
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_GT(u->AvailableBytes, 0u);
  // Equality is allowed, since an engine without volumes would give 0 for both.
  EXPECT_LE(u->UsedBytes, u->TotalBytes);
}

// The lambda names the instances after the engine, so a failure shows "podman" or "docker" and not
// an index.
INSTANTIATE_TEST_SUITE_P(Engines, DiskManagerEngine, ::testing::Values("podman", "docker"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pellora::runner
