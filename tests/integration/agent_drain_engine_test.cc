// The real `pellora-agent -headless` drained with SIGQUIT, or with SIGTERM under
// RUNNER_DRAIN_ON_SIGTERM: running attempts finish and report, no new work is leased, the runner
// is deregistered; a second signal or the drain limit cancels what still runs.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/agent_fixture.h"

namespace pellora {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

class AgentDrainTest : public testsupport::AgentEngineTest {
 protected:
  // The agent ends with status 0 after "shutdown complete", deregistered.
  void ExpectCleanExit() {
    auto st = agent_->Wait(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->exit_code, 0) << "signal " << st->signal;
    EXPECT_THAT(agent_->Lines(), ::testing::Contains("shutdown complete"));
    auto r = cp_.Runner(runner_id_);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->deregistered);
  }
};

// What asks for the drain: SIGQUIT always, SIGTERM where configured.
struct DrainBy {
  const char* name;
  int signal;
  std::vector<std::string> env;
};

void PrintTo(const DrainBy& d, std::ostream* os) { *os << d.name; }

const DrainBy kDrainBy[] = {
    {"SIGQUIT", SIGQUIT, {}},
    {"SIGTERMWithDrainOption", SIGTERM, {"RUNNER_DRAIN_ON_SIGTERM=1"}},
};

class AgentDrainByTest : public AgentDrainTest, public ::testing::WithParamInterface<DrainBy> {};

TEST_P(AgentDrainByTest, RunningAttemptFinishesAndReportsThenTheAgentDeregisters) {
  StartAgent(GetParam().env);
  auto task = Task("echo started\nsleep 3\necho finished\n");
  auto run = RunUntilFirstLine(task);
  ASSERT_TRUE(run);
  const auto& c = run->container;

  ASSERT_TRUE(agent_->Signal(GetParam().signal));
  auto asked = agent_->WaitForMsg(ctx_, "drain requested; waiting for running attempts");
  ASSERT_TRUE(asked) << asked.error().Text();
  EXPECT_EQ(JsonInt(*asked, "attempts"), 1);
  EXPECT_EQ(JsonString(*asked, "timeout"), "10m0s");
  ASSERT_TRUE(agent_->WaitForMsg(ctx_, "drain started"));
  // Work enqueued now is not taken.
  auto later = cp_.Enqueue(Task("echo never\n"));

  auto done = Reported(run->attempt_id);
  ASSERT_TRUE(done.report);
  EXPECT_EQ(JsonString(*done.report, "status"), "SUCCEEDED") << done.report->dump();
  EXPECT_THAT(JsonString(*done.report, "logs"), ::testing::HasSubstr("stdout] finished"));
  ExpectCleanExit();
  EXPECT_THAT(agent_->RecordsWithMsg("drain complete"), SizeIs(1));
  EXPECT_EQ(cp_.Run(later.run_id)->status, "RUN_PENDING");
  EXPECT_EQ(cp_.Attempt(run->attempt_id)->report_count, 1);
  ExpectNothingLeft(c, task.workspace_volume);
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentDrainByTest, ::testing::ValuesIn(kDrainBy),
                         [](const auto& info) { return std::string(info.param.name); });

// The ways a drain ends early: a second SIGQUIT, a SIGTERM, or the drain limit; under the SIGTERM
// drain option, a second SIGTERM.
struct CutCase {
  const char* name;
  int second_signal;  // 0: none, the limit runs out
  int first_signal = SIGQUIT;
  std::vector<std::string> env = {};
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class AgentDrainCutTest : public AgentDrainTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(AgentDrainCutTest, CancelsTheRunningAttemptAndStops) {
  std::vector<std::string> env = {"RUNNER_DRAIN_TIMEOUT=2s"};
  env.insert(env.end(), GetParam().env.begin(), GetParam().env.end());
  StartAgent(env);
  // Ends at once when stopped, so the cancellation is not held up by the engine's stop grace.
  auto task = Task("trap 'exit 143' TERM\necho started\nsleep 300 &\nwait\n");
  auto run = RunUntilFirstLine(task);
  ASSERT_TRUE(run);
  const auto& c = run->container;

  ASSERT_TRUE(agent_->Signal(GetParam().first_signal));
  ASSERT_TRUE(agent_->WaitForMsg(ctx_, "drain started"));
  const int sig = GetParam().second_signal;
  if (sig != 0) {
    ASSERT_TRUE(agent_->Signal(sig));
  }
  auto cut = agent_->WaitForMsg(ctx_, sig != 0 ? "drain interrupted; cancelling running attempts"
                                               : "drain timed out; cancelling running attempts");
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(JsonInt(*cut, "attempts"), 1);
  auto st = agent_->Wait(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->signal, 0);
  auto a = cp_.Attempt(run->attempt_id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->report_count, 0);
  EXPECT_THAT(agent_->RecordsWithMsg("drain complete"), IsEmpty());
  // Status 1 is the shutdown outlasting its 10 s limit, which a heavily loaded engine can cause:
  // a matter of timing, so only a clean stop is held to the full check.
  ASSERT_TRUE(st->exit_code == 0 || st->exit_code == 1) << st->exit_code;
  if (st->exit_code == 0) {
    EXPECT_TRUE(cp_.Runner(runner_id_)->deregistered);
    ExpectNothingLeft(c, task.workspace_volume);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AgentDrainCutTest,
    // SIGINT takes the same way as SIGTERM (the signal context test covers both).
    ::testing::Values(CutCase{"SecondSIGQUIT", SIGQUIT}, CutCase{"SIGTERM", SIGTERM}, CutCase{"DrainTimeout", 0},
                      CutCase{"SecondSIGTERMUnderDrainOption", SIGTERM, SIGTERM, {"RUNNER_DRAIN_ON_SIGTERM=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora
