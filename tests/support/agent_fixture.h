#pragma once
// The fixture of end-to-end tests that run the built `pellora-agent -headless` (PELLORA_AGENT_BIN)
// against the in-process development control plane and the real engine: starting and stopping
// the agent, tasks with a workspace volume of their own, and checks that nothing is left behind.
#include <signal.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "support/agent_process.h"
#include "support/engine_env.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora::testsupport {

// The task waits at this gate until the test has looked at its container.
inline constexpr const char* kGate = "until [ -e /tmp/go ]; do sleep 0.1; done\n";

// An attempt's container as seen while it ran: its name and the named volumes it mounted.
struct SeenContainer {
  std::string name;
  std::vector<std::string> volumes;
};

class AgentEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_PODMAN();
    ASSERT_TRUE(cp_.Start());
    std::tie(ctx_, cancel_) = WithTimeout(Context::Background(), 300s);
  }

  void TearDown() override {
    if (agent_ && !agent_->Exited()) {
      (void)agent_->Signal(SIGTERM);
      auto [wctx, wcancel] = WithTimeout(Context::Background(), 30s);
      CancelOnExit guard(wcancel);
      (void)agent_->Wait(wctx);
    }
    if (HasFailure() && agent_) ADD_FAILURE() << "agent output:\n" << agent_->Tail();
    cancel_();
  }

  void StartAgent(std::vector<std::string> extra = {}) { StartAgentAt(cp_.BaseURL(), std::move(extra)); }

  // Starts the agent against `url` and waits for a runner other than `previous` to register.
  void StartAgentAt(const std::string& url, std::vector<std::string> extra = {}, const std::string& previous = "") {
    auto env = box_.Env(url);
    env.insert(env.end(), extra.begin(), extra.end());
    auto p = AgentProcess::Start({PELLORA_AGENT_BIN, "-headless"}, env);
    ASSERT_TRUE(p) << p.error().Text();
    agent_ = std::move(*p);
    std::string id;
    auto st = cp_.WaitUntil(ctx_, [&] {
      for (const auto& r : cp_.Runners()) {
        if (!r.deregistered && r.runner_id != previous) id = r.runner_id;
      }
      return !id.empty();
    });
    ASSERT_TRUE(st) << st.error().Text() << "\n" << agent_->Tail();
    runner_id_ = id;
  }

  // A task of its own workspace volume (removed at the end), so its container can be found.
  devcp::TaskDef Task(std::string script, std::map<std::string, std::string> secrets = {}) {
    devcp::TaskDef t;
    t.workspace_volume = UniqueName("agent-ws");
    t.workspace_mode = "rw";
    t.inline_script = std::move(script);
    t.secrets = std::move(secrets);
    cleanup_.AddVolume(t.workspace_volume);
    return t;
  }

  // Waits for the task's container to run and notes what it mounted.
  SeenContainer WaitForContainer(const std::string& workspace_volume) {
    SeenContainer c;
    bool found = Eventually(
        [&] {
          auto names = ContainersUsingVolume(workspace_volume);
          if (names.empty()) return false;
          c.name = names.front();
          return true;
        },
        60s);
    EXPECT_TRUE(found) << "no container for " << workspace_volume;
    if (!found) return c;
    cleanup_.AddContainer(c.name);
    c.volumes = ContainerVolumes(c.name);
    for (const auto& v : c.volumes) {
      if (v != workspace_volume) cleanup_.AddVolume(v);
    }
    return c;
  }

  // An attempt of `task` under way: leased, its container seen, its first log line arrived.
  struct Running {
    std::string attempt_id;
    SeenContainer container;
  };
  std::optional<Running> RunUntilFirstLine(const devcp::TaskDef& task) {
    auto h = cp_.Enqueue(task);
    auto lease = cp_.WaitForLease(ctx_, h.run_id);
    EXPECT_TRUE(lease) << lease.error().Text();
    if (!lease) return std::nullopt;
    Running r{lease->attempt_id, WaitForContainer(task.workspace_volume)};
    auto st = cp_.WaitUntil(ctx_, [&] { return !cp_.Attempt(r.attempt_id)->log_lines.empty(); });
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) return std::nullopt;
    return r;
  }

  // The container may exist a moment before it starts: retry until the exec gets in.
  void OpenGate(const SeenContainer& c) {
    std::string err;
    bool opened = Eventually(
        [&] {
          ProcessOptions o;
          o.argv = {"podman", "exec", c.name, "touch", "/tmp/go"};
          o.timeout = 30s;
          auto r = RunProcess(Context::Background(), o);
          err = r.stderr_data;
          return r.ok();
        },
        60s);
    ASSERT_TRUE(opened) << err;
  }

  // The container, every volume it mounted but the test's own workspace, and the attempt's
  // temporary directory are gone (clean-up runs after the report, so give it a moment).
  void ExpectNothingLeft(const SeenContainer& c, const std::string& workspace_volume) {
    auto left = [&] {
      std::vector<std::string> out;
      if (ContainerExists(c.name)) out.push_back("container " + c.name);
      for (const auto& n : ContainersUsingVolume(workspace_volume)) out.push_back("container " + n);
      for (const auto& v : c.volumes) {
        if (v != workspace_volume && VolumeExists(v)) out.push_back("volume " + v);
      }
      for (const auto& d : box_.LeftoverAttemptDirs()) out.push_back("directory " + d);
      return out;
    };
    Eventually([&] { return left().empty(); }, 30s);
    EXPECT_THAT(left(), ::testing::IsEmpty());
  }

  devcp::AttemptView Reported(const std::string& attempt_id) {
    // Waits on the run's status, a small copy: every log push wakes the wait, and a copy of the
    // attempt carries its whole log.
    std::optional<devcp::AttemptView> leased = cp_.Attempt(attempt_id);
    EXPECT_TRUE(leased) << attempt_id;
    if (!leased) return {};
    auto st = cp_.WaitUntil(ctx_, [&] {
      auto run = cp_.Run(leased->run_id);
      return !run || run->attempt_ids.empty() || run->attempt_ids.back() != attempt_id ||
             (run->status != "RUN_PENDING" && run->status != "RUNNING");
    });
    EXPECT_TRUE(st) << st.error().Text();
    auto done = cp_.WaitForReport(ctx_, attempt_id);
    EXPECT_TRUE(done) << done.error().Text();
    return done ? *done : devcp::AttemptView{};
  }

  // Ends the agent with `sig`; it must end with status 0 after "shutdown complete".
  void StopAgent(int sig = SIGTERM) {
    ASSERT_TRUE(agent_->Signal(sig));
    auto st = agent_->Wait(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->exit_code, 0) << "signal " << st->signal;
    EXPECT_THAT(agent_->Lines(), ::testing::Contains("shutdown complete"));
  }

  devcp::DevControlPlane cp_;
  AgentSandbox box_;
  EngineCleanup cleanup_;  // declared after box_: runs first
  std::unique_ptr<AgentProcess> agent_;
  std::string runner_id_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_ = [] {};
};

}  // namespace pellora::testsupport
