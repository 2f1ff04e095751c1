// The real `pellora-agent -headless` meeting faults: the control plane going away mid-attempt and
// coming back, and the agent killed with SIGKILL mid-attempt and started again.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/agent_fixture.h"
#include "support/tcp_proxy.h"

namespace pellora {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using testsupport::AgentProcess;

class AgentFaultsTest : public testsupport::AgentEngineTest {};

TEST_F(AgentFaultsTest, ControlPlaneRestartedMidAttemptTheReportLandsOnceItIsBack) {
  // The agent reaches devcp through a forwarder that can go away and come back on its port.
  auto proxy = testsupport::TcpProxy::Start(cp_.Port());
  ASSERT_TRUE(proxy) << proxy.error().Text();
  StartAgentAt("http://127.0.0.1:" + std::to_string((*proxy)->Port()));
  auto task = Task(std::string("echo started\n") + testsupport::kGate + "echo after-outage\n");
  auto run = RunUntilFirstLine(task);
  ASSERT_TRUE(run);
  const auto& c = run->container;

  // Down while the attempt runs; the task ends during the outage, so its report meets a control
  // plane that refuses connections and is retried until it is back.
  (*proxy)->Down();
  OpenGate(c);
  ASSERT_TRUE(agent_->WaitForRecord(ctx_, [](const Json& j) { return JsonString(j, "msg") == "report attempt retry"; }));
  ASSERT_TRUE((*proxy)->Up());

  auto done = Reported(run->attempt_id);
  ASSERT_TRUE(done.report);
  EXPECT_EQ(JsonString(*done.report, "status"), "SUCCEEDED") << done.report->dump();
  EXPECT_THAT(JsonString(*done.report, "logs"), ::testing::HasSubstr("after-outage"));
  EXPECT_EQ(cp_.Attempt(run->attempt_id)->report_count, 1);
  ExpectNothingLeft(c, task.workspace_volume);
  // The event stream is back too, and new work is taken.
  ASSERT_TRUE(cp_.WaitUntil(ctx_, [&] { return cp_.Runner(runner_id_)->open_streams == 1; }));
  auto next = cp_.Enqueue(Task("echo next\n"));
  auto nl = cp_.WaitForLease(ctx_, next.run_id);
  ASSERT_TRUE(nl) << nl.error().Text();
  auto nd = Reported(nl->attempt_id);
  ASSERT_TRUE(nd.report);
  EXPECT_EQ(JsonString(*nd.report, "status"), "SUCCEEDED");
  // The shutdown is the other tests' business (the fixture's tear-down stops the agent).
}

// A run killed mid-attempt leaves its attempt container (still running), its secrets volume with
// the holder container and its attempt directory. Its journal entry in the state directory names
// them, and the next start removes them before it takes work.
TEST_F(AgentFaultsTest, KilledMidAttemptTheNextStartRemovesWhatTheDeadRunLeft) {
  StartAgent();
  auto task = Task("echo running\nsleep 300\n", {{"TOKEN", "token-value-kill"}});
  auto run = RunUntilFirstLine(task);
  ASSERT_TRUE(run);
  const auto& c = run->container;

  ASSERT_TRUE(agent_->Signal(SIGKILL));
  auto st = agent_->Wait(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->signal, SIGKILL);
  // What the dead run made is still there.
  EXPECT_TRUE(testsupport::ContainerExists(c.name));
  EXPECT_THAT(box_.LeftoverAttemptDirs(), SizeIs(1));

  std::string first_runner = runner_id_;
  StartAgentAt(cp_.BaseURL(), {}, /*wait_for_new_runner_after=*/first_runner);
  // Removed by the journal's entry, not by a sweep that happened to catch it.
  ASSERT_TRUE(agent_->WaitForRecord(ctx_, [&](const Json& j) {
    return JsonString(j, "msg") == "removed what a killed run left" && JsonString(j, "container") == c.name;
  })) << agent_->Tail();
  ExpectNothingLeft(c, task.workspace_volume);
  StopAgent();
}

}  // namespace
}  // namespace pellora
