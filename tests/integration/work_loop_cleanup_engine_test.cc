// The work loop's clean-ups on an engine it shares with the user and with another agent: the
// periodic clean-up pass and the shutdown clean-up remove what this agent left, and nothing of
// the user's (a stopped container with data in its writable layer, an unused volume) or of the
// other agent (its running attempt and the cache volume that attempt uses). Podman directly, and
// the docker command line through Podman's API socket.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/task_group.h"
#include "base/text.h"
#include "runner/container/agent_label.h"
#include "runner/runtime/work_loop.h"
#include "support/engine_env.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;
using testsupport::EngineCleanup;
using testsupport::Eventually;
using testsupport::TempDir;
using testsupport::UniqueName;

ProcessResult Podman(std::vector<std::string> args) {
  args.insert(args.begin(), "podman");
  return RunProcess(Context::Background(), ProcessOptions{.argv = args, .timeout = 60s});
}

bool Exists(const std::string& what, const std::string& name) { return Podman({what, "exists", name}).ok(); }
bool Running(const std::string& container) {
  return Podman({"inspect", "-f", "{{.State.Running}}", container}).stdout_data == "true\n";
}

std::string Which(const std::string& tool) {
  ProcessOptions po;
  po.argv = {"sh", "-c", "command -v \"$1\"", "sh", tool};
  return std::string(TrimSpace(RunProcess(Context::Background(), po).stdout_data));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The engine command as the agent gets it, made safe for an engine other tests share: it records
// each command, shows only this test's volumes in "volume ls", skips the engine-wide image prune
// and refuses a container or volume prune without a label filter.
std::string GuardedEngine(const TempDir& dir, const std::string& tool, const std::string& token) {
  const std::string real = Which(tool);
  const fs::path p = dir / (tool + "-guarded");
  std::ofstream(p)
      << "#!/bin/sh\n"
      << "echo \"$*\" >> '" << (dir / "calls").string() << "'\n"
      << "case \"$1 $2\" in\n"
      << "'image prune') exit 0 ;;\n"
      << "'container prune'|'volume prune')\n"
      << "  case \"$*\" in *'--filter label='*) ;; *) echo 'unfiltered prune refused' >&2; exit 1 ;; esac ;;\n"
      << "'volume ls')\n"
      << "  out=$('" << real << "' \"$@\") || exit $?\n"
      << "  printf '%s\\n' \"$out\" | grep -F -- '" << token << "'\n"
      << "  exit 0 ;;\n"
      << "esac\n"
      << "exec '" << real << "' \"$@\"\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

class WorkLoopCleanupEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_CLI(GetParam());
    token_ = UniqueName("own");
    bin_ = GuardedEngine(tmp_, GetParam(), token_);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    tg_.Wait();
    if (cp_) {
      EXPECT_TRUE(cp_->Shutdown(5s));
    }
  }

  void Make(std::vector<std::string> args) {
    ProcessResult r = Podman(std::move(args));
    ASSERT_TRUE(r.ok()) << r.stderr_data;
  }
  std::string Volume(const std::string& name, std::vector<std::string> labels) {
    cleanup_.AddVolume(name);
    std::vector<std::string> args{"volume", "create"};
    for (auto& l : labels) args.insert(args.end(), {"--label", l});
    args.push_back(name);
    Make(args);
    return name;
  }

  void StartLoop() {
    cp_ = std::make_unique<devcp::DevControlPlane>();
    ASSERT_TRUE(cp_->Start());
    runner::Config cfg;
    cfg.ControlPlaneURL = cp_->BaseURL();
    cfg.RunnerProjectID = "p1";
    cfg.Concurrency = 1;
    cfg.AcceptingWork = true;
    cfg.HeartbeatEvery = 1h;
    cfg.MetricsReportEvery = 1h;
    cfg.StateDir = state_.str();
    runner::WorkLoopOptions o;
    o.signal_watchdog = 200ms;
    o.deregister_timeout = 2s;
    o.volume_cleanup_every = 200ms;
    o.logger = Logger(logs_, LogLevel::kDebug);
    o.sse.logger = o.logger;
    o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    o.runtime_factory = [bin = bin_, docker = GetParam() == "docker"](
                            bool, bool) -> Result<std::shared_ptr<runner::ContainerRuntime>> {
      if (docker) return std::make_shared<runner::DockerExecutor>(bin, false);
      return std::make_shared<runner::PodmanExecutor>(bin, false);
    };
    auto w = runner::NewWorkLoop(cfg, o);
    ASSERT_TRUE(w) << w.error().Text();
    loop_ = *w;
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    tg_.Go("work-loop", [this] { (void)loop_->Run(ctx_); });
    auto [wctx, wcancel] = WithTimeout(Context::Background(), 20s);
    CancelOnExit g(wcancel);
    auto reg = loop_->WaitForRegistration(wctx);
    ASSERT_TRUE(reg) << reg.error().Text();
  }

  std::string Calls() const { return ReadFile(tmp_ / "calls"); }
  // Container and volume prunes that would have taken everything unused on the engine.
  std::vector<std::string> UnfilteredPrunes() const {
    std::vector<std::string> out;
    for (const std::string& l : Split(Calls(), "\n")) {
      const bool prune = l.starts_with("container prune") || l.starts_with("volume prune");
      if (prune && l.find("--filter label=") == std::string::npos) out.push_back(l);
    }
    return out;
  }

  TempDir tmp_;
  TempDir state_;
  EngineCleanup cleanup_;
  std::string token_;
  std::string bin_;
  std::shared_ptr<MemoryLogWriter> logs_ = std::make_shared<MemoryLogWriter>();
  std::unique_ptr<devcp::DevControlPlane> cp_;
  std::shared_ptr<runner::WorkLoop> loop_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  TaskGroup tg_;
};

TEST_P(WorkLoopCleanupEngine, OnlyTheAgentsOwnLeftoversAreRemoved) {
  const std::string mine = std::string(runner::kAgentLabel) + "=" + runner::AgentIdentity(state_.str());
  const std::string mine_prunable =
      std::string(runner::kAgentPrunableLabel) + "=" + runner::AgentIdentity(state_.str());
  TempDir other_state;
  const std::string other = std::string(runner::kAgentLabel) + "=" + runner::AgentIdentity(other_state.str());
  const std::string image = "docker.io/library/busybox:latest";

  // The user's: a stopped development database with its data in the writable layer, and an
  // unused volume with data.
  const std::string user_db = UniqueName("user-db");
  cleanup_.AddContainer(user_db);
  ASSERT_NO_FATAL_FAILURE(Make({"run", "--name", user_db, image, "sh", "-c", "echo rows > /data.txt"}));
  const std::string user_vol = Volume(token_ + "-userdata", {});
  ASSERT_NO_FATAL_FAILURE(Make({"run", "--rm", "-v", user_vol + ":/d", image, "sh", "-c", "echo rows > /d/x"}));
  // Another agent's: a running attempt using its cache volume, and an idle cache volume.
  const std::string other_cache = Volume("px-cache-" + token_ + "-other", {other});
  const std::string other_idle = Volume("px-cache-" + token_ + "-other-idle", {other});
  const std::string other_attempt = UniqueName("other-attempt");
  cleanup_.AddContainer(other_attempt);
  ASSERT_NO_FATAL_FAILURE(Make(
      {"run", "-d", "--name", other_attempt, "--label", other, "-v", other_cache + ":/cache", image, "sleep", "600"}));
  // This agent's leftovers: a stopped attempt container, an unused secrets volume, a cache and a
  // workspace volume.
  const std::string own_attempt = UniqueName("own-attempt");
  cleanup_.AddContainer(own_attempt);
  ASSERT_NO_FATAL_FAILURE(Make({"create", "--name", own_attempt, "--label", mine, image, "true"}));
  const std::string own_secrets = Volume("px-secrets-" + token_, {mine, mine_prunable});
  const std::string own_cache = Volume("px-cache-" + token_ + "-own", {mine});
  const std::string own_ws = Volume("px-ws-" + token_ + "-own", {mine, mine_prunable});

  auto theirs_survive = [&](const char* when) {
    EXPECT_TRUE(Exists("container", user_db)) << when;
    EXPECT_TRUE(Exists("volume", user_vol)) << when;
    // Still running, and never named by any command of this agent.
    EXPECT_TRUE(Running(other_attempt)) << when;
    EXPECT_EQ(Calls().find(other_attempt), std::string::npos) << when << "\n" << Calls();
    EXPECT_TRUE(Exists("volume", other_cache)) << when;
    EXPECT_TRUE(Exists("volume", other_idle)) << when;
  };

  ASSERT_NO_FATAL_FAILURE(StartLoop());
  if (GetParam() == "docker") {
    // Passes run every 200 ms; once the volume prune of one has run, the pass is over but for
    // the image prune.
    ASSERT_TRUE(Eventually([&] { return Calls().find("volume prune") != std::string::npos; }, 30s)) << Calls();
    EXPECT_TRUE(UnfilteredPrunes().empty()) << Calls();
    ASSERT_TRUE(Eventually([&] { return !Exists("volume", own_secrets); }, 30s)) << Calls();
    theirs_survive("after a clean-up pass");
    EXPECT_FALSE(Exists("container", own_attempt));
    EXPECT_TRUE(Exists("volume", own_cache)) << "a cache outlives the pass";
    EXPECT_TRUE(UnfilteredPrunes().empty()) << Calls();
  }

  cancel_();
  tg_.Wait();
  theirs_survive("after the shutdown");
  EXPECT_EQ(Calls().find("volume rm -f"), std::string::npos) << Calls();
  EXPECT_FALSE(Exists("volume", own_cache));
  EXPECT_FALSE(Exists("volume", own_ws));
  if (GetParam() == "podman") {
    // Under Podman the periodic task is idle: no prune ran.
    EXPECT_EQ(Calls().find("prune"), std::string::npos) << Calls();
  }
  // The user's data is still there.
  ASSERT_TRUE(Podman({"cp", user_db + ":/data.txt", (tmp_ / "data.txt").string()}).ok());
  EXPECT_EQ(ReadFile(tmp_ / "data.txt"), "rows\n");
  EXPECT_EQ(TrimSpace(Podman({"run", "--rm", "-v", user_vol + ":/d", image, "cat", "/d/x"}).stdout_data), "rows");
}

INSTANTIATE_TEST_SUITE_P(Engines, WorkLoopCleanupEngine, ::testing::Values("podman", "docker"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pellora
