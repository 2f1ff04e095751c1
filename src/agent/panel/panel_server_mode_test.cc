/*
 * Exercises the panel-server mode with a real supervisor, a fake run function, a scratch home and
 * no reachable control plane. Most tests call Prepare, SwitchTarget or the callbacks directly and
 * then look at the view, the supervisor and the log. The shutdown test runs the whole mode on a
 * task of its own and steers it with contexts and atomic flags. The option closures point into the
 * fixture, so a mode must not outlive it.
 */
#include "agent/panel/panel_server_mode.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/engine_env.h"
#include "support/wait.h"

namespace pellora::agent {
namespace {

using testsupport::TempDir;

// A mode over a supervisor whose runs only wait to be stopped, in a scratch home with no network
// peers: every control-plane query fails fast against a closed port.
class PanelServerModeTest : public ::testing::Test {
 protected:
  PanelServerModeTest() {
    env_["HOME"] = home_.str();
    cfg_.ControlPlaneURL = "http://127.0.0.1:1";
    // The snapshot test expects this 3 as both concurrency and concurrencyMax.
    cfg_.Concurrency = 3;
    sup_ = NewSupervisor();
  }

  // Built from cfg_ as it stands, so a test that edits cfg_ calls this again to get a supervisor
  // with the new values.
  std::unique_ptr<AgentSupervisor> NewSupervisor() {
    SupervisorOptions so;
    so.run_once = [this](const Context& ctx) {
      // Each run counts itself and then blocks until it is cancelled, so runs_ equals the number
      // of runs begun.
      ++runs_;
      ctx.Wait();
      return Status{};
    };
    return std::make_unique<AgentSupervisor>(Logger(log_), nullptr, cfg_, so);
  }

  // Environment lookups are answered from env_ and opened targets are collected in opened_, so a
  // test neither reads the user's HOME nor launches a browser.
  PanelServerModeOptions Options() {
    PanelServerModeOptions o;
    o.home = home_.str();
    o.targets_env = TargetsEnvironment{.env = [this](const std::string& k) -> std::optional<std::string> {
                                         auto it = env_.find(k);
                                         if (it == env_.end()) return std::nullopt;
                                         return it->second;
                                       },
                                       .home = home_.str()};
    // Short limits bound how long an unanswered query or a stats sample can hold up a test.
    o.fetch_limit = o.refresh_limit = 200ms;
    o.stats_limit = 200ms;
    o.open_path = [this](const Context&, const std::string& target) {
      opened_.push_back(target);
      return Status{};
    };
    return o;
  }

  TempDir home_;
  std::map<std::string, std::string> env_;
  runner::Config cfg_;
  std::shared_ptr<MemoryLogWriter> log_ = std::make_shared<MemoryLogWriter>();
  std::atomic<int> runs_{0};
  // Declared after the members its run function and logger use, so it is destroyed before them.
  std::unique_ptr<AgentSupervisor> sup_;
  std::vector<std::string> opened_;
};

// Two fallbacks meet here: preferences that do not parse and a blank URL. Both end at the default
// local endpoint. Since that differs from the blank setting, Prepare also performs the initial
// switch, which is why one warning and one "applied" record are expected.
TEST_F(PanelServerModeTest, BlankURLAndUnreadablePrefsGiveTheDefaultLocalEndpoint) {
  std::filesystem::create_directories(home_ / ".pellora");
  std::ofstream(home_ / ".pellora" / kControlPlanePrefsFileName) << "{not json";
  cfg_.ControlPlaneURL = "";
  sup_ = NewSupervisor();
  PanelServerMode mode(*sup_, Logger(log_), cfg_, Options());
  mode.Prepare(Context::Background());
  (void)sup_->Stop(10s);

  ControlPlaneTargets t = mode.View().Targets();
  EXPECT_EQ(t.active_target, kTargetLocal);
  EXPECT_EQ(t.local_api_url, kDefaultLocalControlPlaneURL);
  EXPECT_EQ(t.local_console_url, kDefaultLocalControlPlaneURL);
  EXPECT_EQ(sup_->ConfigSnapshot().ControlPlaneURL, kDefaultLocalControlPlaneURL);
  EXPECT_EQ(testsupport::LogRecords(*log_, "panel-only: load control plane targets failed, using defaults").size(), 1u);
  EXPECT_EQ(testsupport::LogRecords(*log_, "panel-only: initial control plane target applied").size(), 1u);
}

TEST_F(PanelServerModeTest, SwitchTarget) {
  struct Case {
    const char* name;
    std::string cloud_api_url;
    std::string target;
    std::string want_error;  // empty: success
    std::string want_active;
    std::string want_url;  // the supervisor's control plane afterwards
  };
  // Every row starts from the local target. The first fails for want of a URL, the second names
  // the active target, "mars" falls back to local, and only the last moves the supervisor.
  const Case cases[] = {
      {"cloud without a URL", "", " CLOUD ", "target URL is empty", kTargetLocal, "http://127.0.0.1:1"},
      {"the active target", "https://api.example.test", "local", "", kTargetLocal, "http://127.0.0.1:1"},
      {"anything else is local", "https://api.example.test", "mars", "", kTargetLocal, "http://127.0.0.1:1"},
      {"to the cloud", "https://api.example.test", "cloud", "", kTargetCloud, "https://api.example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sup_ = NewSupervisor();
    PanelServerMode mode(*sup_, Logger(log_), cfg_, Options());
    // Set straight on the view, because Prepare, which would choose targets, is not called here.
    mode.View().SetTargets({.active_target = kTargetLocal,
                            .local_api_url = "http://127.0.0.1:1",
                            .local_console_url = "http://127.0.0.1:1",
                            .cloud_api_url = c.cloud_api_url,
                            .cloud_console_url = ""});
    Status st = mode.SwitchTarget(c.target);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want_error);
    }
    EXPECT_EQ(mode.View().Targets().active_target, c.want_active);
    EXPECT_EQ(sup_->ConfigSnapshot().ControlPlaneURL, c.want_url);
  }
  // The switch to the cloud was saved.
  auto prefs = ControlPlanePrefsPath(Options().targets_env);
  // The scratch home is shared by all the cases, but only the last one gets as far as saving.
  ASSERT_TRUE(prefs);
  std::ifstream f(*prefs);
  std::stringstream ss;
  ss << f.rdbuf();
  auto decoded = DecodeControlPlanePrefs(ss.str());
  ASSERT_TRUE(decoded) << ss.str();
  EXPECT_EQ(decoded->active_target, kTargetCloud);
}

TEST_F(PanelServerModeTest, SnapshotCarriesTheWorkLoopFiguresAndOpenActionsUseTheTargets) {
  PanelServerMode mode(*sup_, Logger(log_), cfg_, Options());
  mode.View().SetTargets({.active_target = kTargetLocal,
                          .local_api_url = "http://127.0.0.1:1",
                          .local_console_url = "http://127.0.0.1:1",
                          .cloud_api_url = "https://api.example.test",
                          .cloud_console_url = "https://console.example.test"});
  PanelCallbacks cb = mode.Callbacks();
  auto j = ParseJson(cb.snapshot());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["concurrency"], 3);
  EXPECT_EQ((*j)["concurrencyMax"], 3);
  // No run has been started, so there are no active workers although the limit is 3.
  EXPECT_EQ((*j)["activeWorkers"], 0);
  EXPECT_EQ(JsonString(*j, "target"), "Local");

  EXPECT_FALSE(cb.set_concurrency);  // accepted by the API, no effect in this mode
  EXPECT_FALSE(cb.cloud_login);      // no sign-in flow plugged in: the route says "unavailable"
  EXPECT_FALSE(cb.apply_join);
  EXPECT_EQ(cb.log_registry, sup_->LogRegistry());

  ASSERT_TRUE(cb.open_dashboard());
  ASSERT_TRUE(cb.open_logs());
  ASSERT_EQ(opened_.size(), 2u);
  // The dashboard follows the active target: the local console opens even though a cloud console
  // is set.
  EXPECT_EQ(opened_[0], "http://127.0.0.1:1");
  EXPECT_EQ(opened_[1], (home_ / ".pellora" / "agent-runtime.log").string());
}

TEST_F(PanelServerModeTest, StopAndStartActionsDriveTheSupervisor) {
  PanelServerMode mode(*sup_, Logger(log_), cfg_, Options());
  PanelCallbacks cb = mode.Callbacks();
  ASSERT_TRUE(cb.start_agent());
  // Polled, because the run may begin after start_agent has returned.
  ASSERT_TRUE(testsupport::Eventually([&] { return runs_.load() == 1; }));
  ASSERT_TRUE(cb.stop_agent());
  EXPECT_EQ(sup_->Snapshot().phase, kPhaseStopped);
  // Restarting a stopped agent is allowed: its stop step succeeds with nothing running, and run 2
  // begins.
  ASSERT_TRUE(cb.restart_agent());
  EXPECT_TRUE(testsupport::Eventually([&] { return runs_.load() == 2; }));
  ASSERT_TRUE(cb.stop_agent());
}

// Notes, when "shutdown complete" is flushed, whether the agent was still running then.
class CompletionProbe : public std::stringbuf {
 public:
  explicit CompletionProbe(AgentSupervisor& s) : sup_(s) {}
  std::atomic<bool> written{false};
  std::atomic<bool> running_then{false};

 protected:
  // Called by the flush in std::endl, when the text is already in the buffer. running_then is
  // stored before written, so whoever sees written also sees the matching value. The first reading
  // is kept; later flushes do not change it.
  int sync() override {
    if (!written.load() && str().find("shutdown complete") != std::string::npos) {
      running_then = sup_.Snapshot().running;
      written = true;
    }
    return 0;
  }

 private:
  AgentSupervisor& sup_;
};

// A restart is under way, its stop waiting for a run that is slow to end, when shutdown begins:
// the restart must not start the agent again, and "shutdown complete" comes once it is stopped.
TEST_F(PanelServerModeTest, ShutdownDuringARestartLeavesTheAgentStopped) {
  std::atomic<bool> cancel_seen{false};
  // hold keeps the cancelled run from returning until the test calls release, which makes the stop
  // as slow as the test needs.
  auto [hold, release] = WithCancel(Context::Background());
  SupervisorOptions so;
  so.run_once = [&, hold = hold](const Context& ctx) -> Status {
    ++runs_;
    ctx.Wait();
    // Tells the test that the run was cancelled, so the restart is inside its stop step and has
    // not reached its start.
    cancel_seen = true;
    hold.Wait();
    return Status{};
  };
  sup_ = std::make_unique<AgentSupervisor>(Logger(log_), nullptr, cfg_, so);
  PanelServerModeOptions o = Options();
  // Built after sup_ is replaced, since the probe keeps a reference to the supervisor it will ask.
  CompletionProbe probe(*sup_);
  std::ostream out(&probe);
  o.out = &out;
  PanelServerMode mode(*sup_, Logger(log_), cfg_, std::move(o));

  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup g;
  g.Go("mode", [&, ctx = ctx] { mode.Run(ctx); });
  // Both are needed before the restart: a stored server, so the mode is past start-up, and a first
  // run for the restart to stop.
  ASSERT_TRUE(testsupport::Eventually([&] { return mode.Server() != nullptr && runs_.load() == 1; }));
  // A second set of callbacks on the same mode, so the restart is driven without HTTP.
  PanelCallbacks cb = mode.Callbacks();
  Status restarted;
  g.Go("restart", [&] { restarted = cb.restart_agent(); });
  ASSERT_TRUE(testsupport::Eventually([&] { return cancel_seen.load(); }));

  cancel();
  // The run ends once the mode waits for it, or once the mode has (wrongly) finished without it.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return probe.written.load() || !testsupport::LogRecords(*log_, "waiting for the agent runtime to stop").empty();
  }));
  release();
  // Joins both tasks, after which restarted can be read without a lock.
  g.Wait();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Text(), "agent is shutting down");
  // Still one: the restart's start was refused, so no second run began.
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_FALSE(sup_->Snapshot().running);
  ASSERT_TRUE(probe.written.load());
  EXPECT_FALSE(probe.running_then.load());
  EXPECT_EQ(probe.str(), "shutdown complete\n");
}

TEST_F(PanelServerModeTest, JoinHookResultIsStored) {
  PanelServerModeOptions o = Options();
  runner::AgentJoinBootstrap seen;
  // The hook edits a copy of the current targets. The cloud target and the runs error checked
  // below can therefore only have come from its result.
  o.cloud.apply_join = [&](const runner::AgentJoinBootstrap& b,
                           const ControlPlaneTargets& current) -> Result<PanelJoinApplied> {
    seen = b;
    PanelJoinApplied a;
    a.targets = current;
    a.targets.active_target = kTargetCloud;
    a.targets.cloud_api_url = "https://api.example.test";
    a.control_plane.runs_error = "no runs yet";
    return a;
  };
  PanelServerMode mode(*sup_, Logger(log_), cfg_, std::move(o));
  PanelCallbacks cb = mode.Callbacks();
  ASSERT_TRUE(cb.apply_join);
  runner::AgentJoinBootstrap b;
  b.ProjectID = "p1";
  ASSERT_TRUE(cb.apply_join(b));
  EXPECT_EQ(seen.ProjectID, "p1");
  EXPECT_TRUE(mode.View().Targets().IsCloud());
  EXPECT_EQ(mode.View().Read().recent_runs_error, "no runs yet");
}

}  // namespace
}  // namespace pellora::agent
