// The work loop with the real container engine against the development control plane: a task
// that writes outputs and an artifact, and a shutdown in the middle of an attempt.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "base/task_group.h"
#include "runner/runtime/log_pipeline.h"
#include "runner/runtime/work_loop.h"
#include "support/engine_env.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

using testsupport::Eventually;

// Runs a WorkLoop on a background task against an in-process control plane, while the tests act as
// both its client and an outside observer. The fixture starts the loop and returns only once the
// runner has registered, so a test can enqueue work at once. Each test then follows its task by
// ids: the run id leads to a lease, and the lease's attempt id to the report or the log buffer.
// The podman helpers query the engine directly, so container and volume checks don't depend on
// what the loop says. The loop's final status may be read only after the task group has been
// waited on.
std::string Podman(std::vector<std::string> args) {
  args.insert(args.begin(), "podman");
  auto r = RunProcess(Context::Background(), ProcessOptions{.argv = args, .timeout = 30s});
  return r.ok() ? std::string(TrimSpace(r.stdout_data)) : "";
}

bool PodmanExists(const std::string& what, const std::string& name) {
  auto r = RunProcess(Context::Background(), ProcessOptions{.argv = {"podman", what, "exists", name}, .timeout = 30s});
  return r.ok();
}

class WorkLoopEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_PODMAN();
    cp = std::make_unique<devcp::DevControlPlane>();
    ASSERT_TRUE(cp->Start());
    runner::Config cfg;
    cfg.ControlPlaneURL = cp->BaseURL();
    cfg.RunnerProjectID = "p1";
    cfg.Concurrency = 1;
    cfg.AcceptingWork = true;
    // One hour outlasts a test, whose waits are bounded at 60 s each, so neither interval elapses
    // during it.
    cfg.HeartbeatEvery = 1h;
    cfg.MetricsReportEvery = 1h;
    cfg.StateDir = state.str();
    cfg.PreferPodman = true;
    runner::WorkLoopOptions o;
    o.signal_watchdog = 200ms;
    o.deregister_timeout = 2s;
    o.lease.log_forward_interval = 50ms;
    o.logger = Logger(logs, LogLevel::kDebug);
    o.sse.logger = o.logger;
    // Answers every lookup with "unset", so variables in the developer's shell can't reach the
    // loop through this hook.
    o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    o.runtime_factory = [](bool, bool) -> Result<std::shared_ptr<runner::ContainerRuntime>> {
      return std::make_shared<runner::PodmanExecutor>("podman", false);
    };
    auto w = runner::NewWorkLoop(cfg, o);
    ASSERT_TRUE(w) << w.error().Text();
    loop = *w;
    // Must precede Run: the shutdown test finds an attempt's live log lines through this registry.
    loop->SetLogRegistry(registry);
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    tg.Go("work-loop", [this] { result = loop->Run(ctx); });
    // A deadline of its own, not derived from ctx, so its end doesn't cancel the loop.
    auto [wctx, wcancel] = WithTimeout(Context::Background(), 20s);
    CancelOnExit g(wcancel);
    auto reg = loop->WaitForRegistration(wctx);
    ASSERT_TRUE(reg) << reg.error().Text();
    rid = reg->runner_id;
  }
  void TearDown() override {
    // Also runs when SetUp skipped or failed early, hence the null checks. The loop is stopped and
    // waited for before the control plane shuts down, so it can still deregister.
    if (cancel) cancel();
    tg.Wait();
    if (cp) {
      EXPECT_TRUE(cp->Shutdown(5s));
    }
  }

  std::shared_ptr<MemoryLogWriter> logs = std::make_shared<MemoryLogWriter>();
  std::unique_ptr<devcp::DevControlPlane> cp;
  testsupport::TempDir state;
  std::shared_ptr<runner::LogRegistry> registry = std::make_shared<runner::LogRegistry>();
  std::shared_ptr<runner::WorkLoop> loop;
  std::string rid;
  Context ctx = Context::Background();
  CancelFunc cancel;
  TaskGroup tg;
  // Empty until Run returns, which tells "still running" apart from a returned error.
  std::optional<Status> result;
};

TEST_F(WorkLoopEngineTest, SuccessWithOutputsAndArtifact) {
  auto task = cp->Enqueue({.inputs_json = R"({"name":"px"})",
                           .secrets = {{"API_KEY", "abcd1234"}},
                           .inline_script = "echo start; mkdir -p /tmp/tarv_artifacts; "
                                            "echo hello > /tmp/tarv_artifacts/a.txt; "
                                            "echo '{\"ok\":true}' > /tmp/tarv_output.json; "
                                            "cat /run/secrets/API_KEY; echo; exit 0"});
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 60s);
  CancelOnExit g(wcancel);
  auto leased = cp->WaitForLease(wctx, task.run_id);
  ASSERT_TRUE(leased);
  auto a = cp->WaitForReport(wctx, leased->attempt_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "SUCCEEDED") << a->report->dump();
  EXPECT_EQ((*a->report)["outputs"]["ok"], true);
  ASSERT_EQ(a->artifacts.size(), 1u);
  EXPECT_EQ(a->artifacts[0].data, "hello\n");
  EXPECT_NE((*a->report)["logs"].get<std::string>().find("start"), std::string::npos);
}

TEST_F(WorkLoopEngineTest, ShutdownMidAttemptRemovesContainerAndSecretsVolume) {
  // The marker serves twice: as a log line it proves the script is running, and as script text it
  // identifies the container.
  const std::string marker = testsupport::UniqueName("wl");
  auto task = cp->Enqueue({.secrets = {{"API_KEY", "abcd1234"}}, .inline_script = "echo " + marker + "; sleep 60"});
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 60s);
  CancelOnExit g(wcancel);
  auto leased = cp->WaitForLease(wctx, task.run_id);
  ASSERT_TRUE(leased);
  ASSERT_TRUE(Eventually(
      [&] {
        auto buf = registry->Get(leased->attempt_id);
        // No buffer yet just means another poll.
        if (!buf) return false;
        for (const auto& l : buf->Lines()) {
          if (l.Text == marker) return true;
        }
        return false;
      },
      60s));
  // Our container is the running attempt container whose script carries the marker.
  std::string container;
  for (const auto& name : Split(Podman({"ps", "--filter", "name=px-attempt-", "--format", "{{.Names}}"}), "\n")) {
    if (!name.empty() && Podman({"exec", name, "cat", "/tmp/tarv_inline.sh"}).find(marker) != std::string::npos) {
      container = name;
    }
  }
  ASSERT_FALSE(container.empty());
  // Prints each mount's name followed by a space, so splitting on spaces yields the names and the
  // prefix picks out the secrets volume.
  std::string volumes = Podman({"inspect", container, "--format", "{{range .Mounts}}{{.Name}} {{end}}"});
  std::string secrets;
  for (const auto& v : Split(volumes, " ")) {
    if (v.starts_with("px-secrets-")) secrets = v;
  }
  ASSERT_FALSE(secrets.empty()) << volumes;

  cancel();
  tg.Wait();
  // Run must have returned, and with an error status, since cancellation ended it.
  ASSERT_TRUE(result && !*result);
  // Checked once without polling: removal has to be complete by the time Run returns.
  EXPECT_FALSE(PodmanExists("container", container));
  EXPECT_FALSE(PodmanExists("volume", secrets));
  auto view = cp->Attempt(leased->attempt_id);
  EXPECT_EQ(view->report_count, 0);
  EXPECT_TRUE(cp->Runner(rid)->deregistered);
}

}  // namespace
}  // namespace pellora
