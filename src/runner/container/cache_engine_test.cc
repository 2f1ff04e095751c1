// Cache volumes against the real engine: Podman, and the docker command line through Podman's
// API socket.
#include "runner/container/cache.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "runner/container/agent_label.h"
#include "runner/container/disk_manager.h"
#include "support/engine_env.h"

namespace pellora::runner {
namespace {

namespace fs = std::filesystem;
using testsupport::EngineCleanup;
using testsupport::TempDir;
using testsupport::UniqueName;

// SHA-256 of no input: the key of a pattern that matches no file.
constexpr const char* kEmptyListKey = "e3b0c44298fc1c14";

ProcessResult Podman(std::vector<std::string> args) {
  ProcessOptions po;
  po.argv = {"podman"};
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  return RunProcess(Context::Background(), po);
}

bool VolumeExists(const std::string& name) { return Podman({"volume", "exists", name}).ok(); }

// Runs a script in busybox with the workspace volume mounted read-write.
void InWorkspace(const std::string& ws, const std::string& script) {
  ProcessResult r = Podman({"run", "--rm", "-v", ws + ":/workspace", "busybox:latest", "sh", "-c", script});
  ASSERT_TRUE(r.ok()) << r.stderr_data;
}

std::string Which(const std::string& tool) {
  ProcessOptions po;
  po.argv = {"sh", "-c", "command -v \"$1\"", "sh", tool};
  return std::string(TrimSpace(RunProcess(Context::Background(), po).stdout_data));
}

class CacheEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_CLI(GetParam());
    project_ = UniqueName("cache");
    bin_ = Which(GetParam());
    ASSERT_FALSE(bin_.empty());
  }
  std::string Track(const std::string& name) {
    cleanup_.AddVolume(name);
    return name;
  }

  EngineCleanup cleanup_;
  std::string project_;
  std::string bin_;
};

TEST_P(CacheEngine, FallbackKeyIsReusedAndPrimaryKeyCreated) {
  CacheManager m(bin_, nullptr);
  const Context& ctx = Context::Background();
  CachePolicy p{{"npm-specific-v2", "npm-general"}, {"/home/.npm"}};
  std::string specific = Track(cacheVolumeName(project_, "node+1", "home-.npm", *m.ResolveKeyExpr(ctx, p.Keys[0], "")));
  std::string general = Track(cacheVolumeName(project_, "node+1", "home-.npm", *m.ResolveKeyExpr(ctx, p.Keys[1], "")));
  ASSERT_EQ(specific.find('+'), std::string::npos);

  // Only the general volume exists: it is mounted, nothing is created.
  ASSERT_TRUE(Podman({"volume", "create", general}).ok());
  auto r = m.ResolveCacheVolumes(ctx, project_, "node+1", p, "");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{general, "/home/.npm"}}));
  EXPECT_FALSE(VolumeExists(specific));

  // Neither exists: the primary key's volume is created.
  ASSERT_TRUE(Podman({"volume", "rm", general}).ok());
  r = m.ResolveCacheVolumes(ctx, project_, "node+1", p, "");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{specific, "/home/.npm"}}));
  EXPECT_TRUE(VolumeExists(specific));
  EXPECT_FALSE(VolumeExists(general));

  // Now the primary one exists and wins over a general one.
  ASSERT_TRUE(Podman({"volume", "create", general}).ok());
  r = m.ResolveCacheVolumes(ctx, project_, "node+1", p, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->begin()->first, specific);
}

TEST_P(CacheEngine, HashFilesFollowsWorkspaceContent) {
  std::string ws = Track(UniqueName("ws"));
  ASSERT_TRUE(Podman({"volume", "create", ws}).ok());
  ASSERT_NO_FATAL_FAILURE(InWorkspace(ws, "mkdir -p /workspace/app/sub && echo one > /workspace/app/lock.json && "
                                          "echo x > /workspace/app/sub/lock.json && echo y > /workspace/other.txt"));
  CacheManager m(bin_, nullptr);
  const Context& ctx = Context::Background();
  auto k1 = m.ResolveKeyExpr(ctx, "hashFiles('**/lock.json')", ws);
  ASSERT_TRUE(k1.has_value()) << k1.error().Text();
  EXPECT_EQ(k1->size(), 16u);
  EXPECT_NE(*k1, kEmptyListKey);
  // Quotes around the pattern make no difference; the same content gives the same key.
  EXPECT_EQ(*m.ResolveKeyExpr(ctx, "hashFiles(\"**/lock.json\")", ws), *k1);
  EXPECT_EQ(*m.ResolveKeyExpr(ctx, "hashFiles(**/lock.json)", ws), *k1);
  // Files outside the pattern do not count.
  ASSERT_NO_FATAL_FAILURE(InWorkspace(ws, "echo changed > /workspace/other.txt"));
  EXPECT_EQ(*m.ResolveKeyExpr(ctx, "hashFiles('**/lock.json')", ws), *k1);
  // A changed matching file changes the key.
  ASSERT_NO_FATAL_FAILURE(InWorkspace(ws, "echo two > /workspace/app/lock.json"));
  auto k2 = m.ResolveKeyExpr(ctx, "hashFiles('**/lock.json')", ws);
  ASSERT_TRUE(k2.has_value());
  EXPECT_NE(*k2, *k1);
  // A pattern that matches nothing still gives a key.
  EXPECT_EQ(*m.ResolveKeyExpr(ctx, "hashFiles('**/*.none')", ws), kEmptyListKey);

  // Through the resolution: the volume name carries the file hash.
  auto r = m.ResolveCacheVolumes(ctx, project_, "n", CachePolicy{{"hashFiles('**/lock.json')"}, {"/cache"}}, ws);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string name = cacheVolumeName(project_, "n", "cache", *k2);
  Track(name);
  EXPECT_EQ(r->begin()->first, name);
}

TEST_P(CacheEngine, PatternWithQuotesCannotChangeTheScript) {
  std::string ws = Track(UniqueName("ws"));
  ASSERT_TRUE(Podman({"volume", "create", ws}).ok());
  ASSERT_NO_FATAL_FAILURE(InWorkspace(ws, "echo a > /workspace/a.txt && echo b > \"/workspace/it's.txt\" && "
                                          "echo c > \"/workspace/with blank.txt\""));
  CacheManager m(bin_, nullptr);
  const Context& ctx = Context::Background();
  // Spliced into single quotes, these would widen the search to every file or run a command.
  for (const char* pattern : {"x' -o -path '*", "x'; echo injected; '", "$(echo a.txt)", "x\" -o -path \"*"}) {
    auto k = m.hashFiles(ctx, pattern, ws);
    ASSERT_TRUE(k.has_value()) << pattern << ": " << k.error().Text();
    EXPECT_EQ(*k, kEmptyListKey) << pattern;
  }
  // A quote inside the pattern reaches find as part of the one pattern.
  auto quoted = m.ResolveKeyExpr(ctx, "hashFiles(it's.txt)", ws);
  ASSERT_TRUE(quoted.has_value()) << quoted.error().Text();
  EXPECT_NE(*quoted, kEmptyListKey);
  EXPECT_NE(*quoted, *m.hashFiles(ctx, "a.txt", ws));
  // Blanks in names are hashed, and the key follows that file's content.
  auto blank = m.hashFiles(ctx, "with*", ws);
  ASSERT_TRUE(blank.has_value());
  EXPECT_NE(*blank, kEmptyListKey);
  ASSERT_NO_FATAL_FAILURE(InWorkspace(ws, "echo d > \"/workspace/with blank.txt\""));
  EXPECT_NE(*m.hashFiles(ctx, "with*", ws), *blank);
}

TEST_P(CacheEngine, HashFailureDropsTheKey) {
  CacheManager m(bin_, nullptr);
  const Context& ctx = Context::Background();
  // Without a workspace the file-hash key cannot resolve; the plain one carries on alone.
  CachePolicy p{{"hashFiles('x')", "plain"}, {"/c"}};
  auto r = m.ResolveCacheVolumes(ctx, project_, "n", p, "");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string name = Track(cacheVolumeName(project_, "n", "c", *m.ResolveKeyExpr(ctx, "plain", "")));
  EXPECT_EQ(r->begin()->first, name);
}

TEST_P(CacheEngine, EvictStaleSkipsTrackedYoungForeignAndBusyVolumes) {
  TempDir tmp, state;
  std::string token = project_;
  // Only this test's volumes are listed; the removals reach the real engine.
  std::string real = bin_;
  fs::path wrapper = tmp / "engine";
  std::ofstream(wrapper) << "#!/bin/sh\nif [ \"$1\" = volume ] && [ \"$2\" = ls ]; then\n"
                         << "  out=$('" << real << "' \"$@\") || exit $?\n"
                         << "  printf '%s\\n' \"$out\" | grep -F -- '" << token << "'\n  exit 0\nfi\n"
                         << "exec '" << real << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::string id = AgentIdentity(state.str());
  const std::string mine = std::string(kAgentLabel) + "=" + id;
  const std::string other = std::string(kAgentLabel) + "=" + AgentIdentity(tmp.str());
  std::string old_vol = Track("px-cache-" + token + "-old");
  std::string tracked = Track("px-cache-" + token + "-tracked");
  std::string busy = Track("px-cache-" + token + "-busy");
  std::string ws = Track("px-ws-" + token + "-ws");
  std::string foreign = Track("px-cache-" + token + "-other-agent");
  std::string users = Track("px-cache-" + token + "-users");
  for (const auto& v : {old_vol, tracked, busy, ws}) {
    ASSERT_TRUE(Podman({"volume", "create", "--label", mine, v}).ok());
  }
  ASSERT_TRUE(Podman({"volume", "create", "--label", other, foreign}).ok());
  ASSERT_TRUE(Podman({"volume", "create", users}).ok());
  // A running attempt still has this cache mounted.
  const std::string runner = UniqueName("cache-busy");
  cleanup_.AddContainer(runner);
  ProcessResult run = Podman({"run", "-d", "--name", runner, "-v", busy + ":/c", "busybox:latest", "sleep", "300"});
  ASSERT_TRUE(run.ok()) << run.stderr_data;

  auto dm = std::make_shared<DiskManager>(wrapper.string(), state.str(), DefaultDiskThresholdConfig());
  dm->TrackVolume(tracked, "r");
  FakeClock clock(SystemClock::Instance().Now() + 2h);
  auto w = std::make_shared<MemoryLogWriter>();
  CacheManager m(wrapper.string(), dm, Logger(w, LogLevel::kDebug), &clock);
  m.SetAgentIdentity(id);

  auto n = m.EvictStale(Context::Background(), 3h);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0);
  n = m.EvictStale(Context::Background(), 1h);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(VolumeExists(old_vol));
  EXPECT_TRUE(VolumeExists(tracked));
  EXPECT_TRUE(VolumeExists(ws));
  EXPECT_TRUE(VolumeExists(foreign)) << "another agent's cache";
  EXPECT_TRUE(VolumeExists(users)) << "not labelled as the agent's";
  EXPECT_TRUE(VolumeExists(busy)) << "in use by a container";
  EXPECT_EQ(Podman({"inspect", "-f", "{{.State.Running}}", runner}).stdout_data, "true\n")
      << "the container using the cache keeps running";
  EXPECT_NE(w->Text().find("\"msg\":\"evicted stale cache volume\""), std::string::npos) << w->Text();
  EXPECT_NE(w->Text().find("\"age\":\"2h0m0s\""), std::string::npos) << w->Text();
}

TEST_P(CacheEngine, CacheAndWorkspaceVolumesCarryTheAgentsLabel) {
  TempDir state;
  const std::string id = AgentIdentity(state.str());
  CacheManager m(bin_, nullptr);
  m.SetAgentIdentity(id);
  const std::string ws = Track(UniqueName("ws"));
  CachePolicy p{{"hashFiles('*.lock')"}, {"/c"}};
  auto ctx = Context::Background();
  auto r = m.ResolveCacheVolumes(ctx, project_, "n", p, ws);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  const std::string cache = Track(r->begin()->first);
  auto label = [](const std::string& vol, const char* key) {
    ProcessResult out = Podman({"volume", "inspect", "-f", std::string("{{index .Labels \"") + key + "\"}}", vol});
    return std::string(TrimSpace(out.stdout_data));
  };
  EXPECT_EQ(label(cache, kAgentLabel), id);
  EXPECT_EQ(label(cache, kAgentPrunableLabel), "") << "a cache outlives its attempts";
  // The hash run would otherwise have made the missing workspace without a label.
  EXPECT_EQ(label(ws, kAgentLabel), id);
  EXPECT_EQ(label(ws, kAgentPrunableLabel), id);
}

INSTANTIATE_TEST_SUITE_P(Engines, CacheEngine, ::testing::Values("podman", "docker"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pellora::runner
