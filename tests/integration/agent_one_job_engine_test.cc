// The real `pellora-agent -headless` as a one-job runner: it leases one attempt, never polls
// again (even with a free slot), runs it, reports, deregisters and exits 0; idle past its limit it
// exits 0 without work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/agent_fixture.h"

namespace pellora {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class AgentOneJobTest : public testsupport::AgentEngineTest {
 protected:
  // Unlike StartAgent, this does not wait for a runner still registered: a one-job runner may
  // already be gone.
  void StartOneJobAgent(std::vector<std::string> extra) {
    auto env = box_.Env(cp_.BaseURL());
    env.push_back("RUNNER_EPHEMERAL=1");
    env.insert(env.end(), extra.begin(), extra.end());
    auto p = testsupport::AgentProcess::Start({PELLORA_AGENT_BIN, "-headless"}, env);
    ASSERT_TRUE(p) << p.error().Text();
    agent_ = std::move(*p);
    auto r = cp_.WaitForRunner(ctx_);
    ASSERT_TRUE(r) << r.error().Text();
    runner_id_ = r->runner_id;
  }

  // Ends on its own with status 0 after "shutdown complete", deregistered.
  void ExpectCleanExit() {
    // One that goes on polling never ends by itself: give up well before the test's limit.
    auto [wait, cancel] = WithTimeout(ctx_, 60s);
    CancelOnExit guard(cancel);
    auto st = agent_->Wait(wait);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->exit_code, 0) << "signal " << st->signal;
    EXPECT_THAT(agent_->Lines(), Contains("shutdown complete"));
    auto r = cp_.Runner(runner_id_);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->deregistered);
  }

  size_t Polls() const { return cp_.Requests("POST", "/api/runners/*/poll").size(); }
};

TEST_F(AgentOneJobTest, RunsExactlyOneOfTwoQueuedTasksAndExits) {
  // Both wait at the gate, so the agent has a free slot (concurrency 2) while its one attempt runs.
  auto first = Task(std::string(testsupport::kGate) + "echo done\n");
  auto second = Task(std::string(testsupport::kGate) + "echo done\n");
  auto h1 = cp_.Enqueue(first);
  auto h2 = cp_.Enqueue(second);
  StartOneJobAgent({"RUNNER_CONCURRENCY=2"});

  ASSERT_TRUE(agent_->WaitForMsg(ctx_, "one-job runner leased its attempt; no more polls"));
  auto attempts = cp_.Attempts();
  ASSERT_THAT(attempts, SizeIs(1));
  const auto leased = attempts.front();
  const bool first_leased = leased.run_id == h1.run_id;
  const auto& ran = first_leased ? first : second;
  const auto& waiting = first_leased ? h2 : h1;
  auto c = WaitForContainer(ran.workspace_volume);
  ASSERT_FALSE(c.name.empty());
  OpenGate(c);

  auto done = Reported(leased.attempt_id);
  ASSERT_TRUE(done.report);
  EXPECT_EQ(JsonString(*done.report, "status"), "SUCCEEDED") << done.report->dump();
  ExpectCleanExit();
  EXPECT_THAT(agent_->RecordsWithMsg("one-job runner finished"), SizeIs(1));
  // Tasks were queued before it started, so its first poll brought the lease and none followed.
  EXPECT_EQ(Polls(), 1u);
  EXPECT_THAT(cp_.Attempts(), SizeIs(1));
  auto other = cp_.Run(waiting.run_id);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, "RUN_PENDING");
  EXPECT_THAT(other->attempt_ids, IsEmpty());
  EXPECT_EQ(cp_.Attempt(leased.attempt_id)->report_count, 1);
  ExpectNothingLeft(c, ran.workspace_volume);
}

TEST_F(AgentOneJobTest, IdleLimitEndsItWithoutWork) {
  StartOneJobAgent({"RUNNER_EPHEMERAL_IDLE_TIMEOUT=1s"});
  auto [wait, cancel] = WithTimeout(ctx_, 60s);
  CancelOnExit guard(cancel);
  auto idle = agent_->WaitForMsg(wait, "one-job runner idle; ending");
  ASSERT_TRUE(idle) << idle.error().Text();
  EXPECT_EQ(JsonString(*idle, "idle_timeout"), "1s");
  ExpectCleanExit();
  EXPECT_THAT(cp_.Attempts(), IsEmpty());
  EXPECT_THAT(agent_->RecordsWithMsg("drain started"), IsEmpty());
}

}  // namespace
}  // namespace pellora
