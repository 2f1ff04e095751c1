// The real `pellora-agent -headless` against a development control plane that misbehaves:
// rate limits, missing routes, failing reports and registrations, joins and restarts.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/agent_process.h"
#include "support/engine_env.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testsupport::AgentProcess;
using testsupport::AgentSandbox;

// Runs the headless agent against a control plane that can be told to fail, and checks both the
// agent's log and the requests received. Tests inject their faults before StartAgent when the
// first request must be hit; StartAgent creates a default control plane if none exists yet. The
// wait helpers poll the control plane until a runner, or a number of answered requests, appears,
// and StopAgent demands a clean exit. The sandbox and control plane outlive a single agent
// process, so a test can stop one and start another on the same state.
class AgentControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_PODMAN();
    std::tie(ctx_, cancel_) = WithTimeout(Context::Background(), 300s);
  }

  void StartControlPlane(devcp::Options o = {}) {
    cp_ = std::make_unique<devcp::DevControlPlane>(std::move(o));
    ASSERT_TRUE(cp_->Start());
  }

  void TearDown() override {
    if (agent_ && !agent_->Exited()) {
      (void)agent_->Signal(SIGTERM);
      // Has its own 30 s, since ctx_ may be the very thing that ran out.
      auto [wctx, wcancel] = WithTimeout(Context::Background(), 30s);
      CancelOnExit guard(wcancel);
      (void)agent_->Wait(wctx);
    }
    if (HasFailure() && agent_) ADD_FAILURE() << "agent output:\n" << agent_->Tail();
    cancel_();
  }

  void StartAgent(std::vector<std::string> extra = {}) {
    // Tests that inject faults or pass options call StartControlPlane first, and this line then
    // leaves theirs in place.
    if (!cp_) StartControlPlane();
    auto env = box_.Env(cp_->BaseURL());
    env.insert(env.end(), extra.begin(), extra.end());
    auto p = AgentProcess::Start({PELLORA_AGENT_BIN, "-headless"}, env);
    ASSERT_TRUE(p) << p.error().Text();
    agent_ = std::move(*p);
  }

  // A runner registered that is not among `known` and still registered.
  std::string WaitForNewRunner(const std::set<std::string>& known = {}) {
    std::string id;
    auto st = cp_->WaitUntil(ctx_, [&] {
      for (const auto& r : cp_->Runners()) {
        // Deregistered runners stay in the list, so they are skipped; if several match, the last
        // one wins.
        if (!r.deregistered && !known.contains(r.runner_id)) id = r.runner_id;
      }
      return !id.empty();
    });
    // Does not end the test: on a timeout the caller gets an empty id, which is why callers assert
    // that it is not empty.
    EXPECT_TRUE(st) << st.error().Text();
    return id;
  }

  // At least `n` matching requests, every one answered (devcp records the status after its
  // handler ran).
  std::vector<devcp::RecordedRequest> Answered(std::string_view method, std::string_view path, size_t n) {
    std::vector<devcp::RecordedRequest> out;
    auto st = cp_->WaitUntil(ctx_, [&] {
      // Overwritten on each poll, so the result is the snapshot that met the condition and may
      // hold more than n requests.
      out = cp_->Requests(method, path);
      return out.size() >= n && std::ranges::all_of(out, [](const auto& r) { return r.status != 0; });
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }

  void StopAgent(int sig = SIGTERM) {
    // Here an ASSERT ends only this helper; the calling test carries on.
    ASSERT_TRUE(agent_->Signal(sig));
    auto st = agent_->Wait(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->exit_code, 0) << "signal " << st->signal;
    // Matches a whole output line, not a part of one.
    EXPECT_THAT(agent_->Lines(), Contains("shutdown complete"));
  }

  std::unique_ptr<devcp::DevControlPlane> cp_;
  AgentSandbox box_;
  std::unique_ptr<AgentProcess> agent_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_ = [] {};
};

// The parameter is the number of the signal that StopAgent sends.
class AgentShutdownTest : public AgentControlPlaneTest, public ::testing::WithParamInterface<int> {};

TEST_P(AgentShutdownTest, IdleAgentDeregistersAndEndsWithZero) {
  StartAgent();
  std::string id = WaitForNewRunner();
  ASSERT_FALSE(id.empty());
  // Waits until the agent is fully connected, so the signal meets an idle agent and not one still
  // starting.
  ASSERT_TRUE(cp_->WaitForStream(ctx_, id));
  StopAgent(GetParam());
  EXPECT_TRUE(cp_->Runner(id)->deregistered);
  EXPECT_THAT(cp_->Requests("DELETE", "/api/runners/" + id), SizeIs(1));
  auto started = agent_->RecordsWithMsg("agent runtime");
  ASSERT_THAT(started, SizeIs(1));
  EXPECT_EQ(JsonString(started[0], "controlplane_url"), cp_->BaseURL());
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentShutdownTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// A second signal while the agent shuts down ends nothing: the exit status stays the mode's. The
// deregistration is held up, so the second signal surely comes while the shutdown waits for it.
TEST_F(AgentControlPlaneTest, SecondSignalDuringShutdownEndsNothing) {
  StartAgent();
  std::string id = WaitForNewRunner();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(cp_->WaitForStream(ctx_, id));
  // Only delays the request: the runner must still end up deregistered below. The 3 s are the
  // window for the second signal.
  cp_->InjectFault({.method = "DELETE", .path = "/api/runners/" + id, .times = 1, .delay = 3s});
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  // The request is listed while its answer is still held back, so seeing it means the shutdown is
  // under way.
  auto deregistering = cp_->WaitUntil(ctx_, [&] { return !cp_->Requests("DELETE", "/api/runners/" + id).empty(); });
  ASSERT_TRUE(deregistering) << deregistering.error().Text();
  ASSERT_TRUE(agent_->Signal(SIGINT));
  auto st = agent_->Wait(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  // Zero means the process exited by itself and was not killed by the SIGINT.
  EXPECT_EQ(st->signal, 0);
  EXPECT_EQ(st->exit_code, 0);
  EXPECT_THAT(agent_->Lines(), Contains("shutdown complete"));
  EXPECT_TRUE(cp_->Runner(id)->deregistered);
}

TEST_F(AgentControlPlaneTest, PollRateLimitHonoursRetryAfter) {
  StartControlPlane();
  devcp::FaultRule f;
  f.method = "POST";
  f.path = "/api/runners/*/poll";
  f.times = 2;
  f.status = 429;
  f.retry_after_seconds = 6;
  // In place before the agent starts, so its first two polls are the ones refused.
  cp_->InjectFault(f);
  StartAgent();
  auto polls = Answered("POST", "/api/runners/*/poll", 3);
  ASSERT_GE(polls.size(), 3u);
  EXPECT_TRUE(polls[0].faulted && polls[1].faulted);
  EXPECT_EQ(polls[2].status, 200);
  // The server's 6 s, not the 2 s error delay nor the 30 s default back-off.
  for (int i = 1; i <= 2; ++i) {
    auto gap = polls[i].time - polls[i - 1].time;
    EXPECT_GE(gap, 5500ms) << "poll " << i;
    EXPECT_LE(gap, 20s) << "poll " << i;
  }
  EXPECT_THAT(agent_->RecordsWithMsg("lease rate limited; backing off"), SizeIs(2));
  // Work still flows once the storm is over.
  devcp::TaskDef t;
  t.inline_script = "exit 0\n";
  auto h = cp_->Enqueue(t);
  auto lease = cp_->WaitForLease(ctx_, h.run_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto done = cp_->WaitForReport(ctx_, lease->attempt_id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(JsonString(*done->report, "status"), "SUCCEEDED");
  StopAgent();
}

TEST_F(AgentControlPlaneTest, RegistrationFallsBackAfter404) {
  StartControlPlane();
  cp_->InjectFault({.method = "POST", .path = "/api/agents/register", .times = 1, .status = 404});
  StartAgent();
  std::string id = WaitForNewRunner();
  ASSERT_FALSE(id.empty());
  // The wildcard covers both registration routes, so the list shows the order in which they were
  // tried.
  auto regs = Answered("POST", "/api/*/register", 2);
  ASSERT_THAT(regs, SizeIs(2));
  EXPECT_EQ(regs[0].path, "/api/agents/register");
  EXPECT_EQ(regs[0].status, 404);
  EXPECT_EQ(regs[1].path, "/api/runners/register");
  EXPECT_EQ(regs[1].status, 200);
  // The fallback has to happen within the same run, without spending an automatic restart.
  EXPECT_THAT(agent_->RecordsWithMsg("agent runtime failed; scheduling automatic restart"), IsEmpty());
  StopAgent();
}

TEST_F(AgentControlPlaneTest, JoinCodeUsedOnceAndTokenPersisted) {
  devcp::Options o;
  o.require_runner_token = true;
  StartControlPlane(o);
  std::string code = cp_->CreateJoinCode({.project_id = "proj-join"});
  // The first registration after the join fails: the restarted run must not join again.
  cp_->InjectFault({.method = "POST", .path = "/api/agents/register", .times = 1, .status = 500});
  StartAgent({"RUNNER_JOIN_CODE=" + code});
  std::string id = WaitForNewRunner();
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(cp_->Requests("POST", "/api/agents/join"), SizeIs(1));
  auto regs = cp_->Requests("POST", "/api/*/register");
  // One request that got the 500 and at least one from the restarted run.
  ASSERT_GE(regs.size(), 2u);
  std::string token = regs.back().Header("x-tarv-runner-token");
  ASSERT_FALSE(token.empty());
  // The failed request must carry the same token as the later one, so the token from the join was
  // kept across the restart.
  for (const auto& r : regs) EXPECT_EQ(r.Header("x-tarv-runner-token"), token);
  EXPECT_EQ(cp_->Runner(id)->project_id, "proj-join");

  // The token is on disk, owner-only.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::ifstream in(box_.StateFile());
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = ParseJson(ss.str());
    return j && JsonString(*j, "controlPlaneToken") == token;
  }));
  struct stat st {};
  ASSERT_EQ(::stat(box_.StateFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  StopAgent();
  // Searched after the stop, so lines written during shutdown count too, and before agent_ is
  // replaced by the next process.
  for (const auto& l : agent_->Lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;

  // A new process without the join code registers with the stored token and does not join.
  StartAgent();
  std::string id2 = WaitForNewRunner({id});
  ASSERT_FALSE(id2.empty());
  EXPECT_NE(id2, id);
  // The control plane has counted since the test began, so one join in total means the second
  // process made none.
  EXPECT_THAT(cp_->Requests("POST", "/api/agents/join"), SizeIs(1));
  EXPECT_EQ(cp_->Requests("POST", "/api/*/register").back().Header("x-tarv-runner-token"), token);
  EXPECT_TRUE(cp_->Runner(id2)->has_token);
  // agent_ is now the second process, so the record comes from the start that found the saved
  // state.
  EXPECT_THAT(agent_->RecordsWithMsg("desktop agent state restored"), SizeIs(1));
  StopAgent();
}

TEST_F(AgentControlPlaneTest, ReportRetriedPastServerErrors) {
  StartControlPlane();
  // Two reports are refused, so the third is the first to get through.
  cp_->InjectFault({.method = "POST", .path = "/api/runners/*/report", .times = 2, .status = 500});
  StartAgent();
  devcp::TaskDef t;
  t.inline_script = "echo reported-once\nexit 0\n";
  auto h = cp_->Enqueue(t);
  auto lease = cp_->WaitForLease(ctx_, h.run_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto done = cp_->WaitForReport(ctx_, lease->attempt_id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(JsonString(*done->report, "status"), "SUCCEEDED");
  auto fin = agent_->WaitForMsg(ctx_, "attempt finished");
  ASSERT_TRUE(fin) << fin.error().Text();
  // Refused reports do not count, so the retries leave a single report on the attempt although
  // three requests arrive.
  EXPECT_EQ(cp_->Attempt(lease->attempt_id)->report_count, 1);
  auto reports = Answered("POST", "/api/runners/*/report", 3);
  ASSERT_THAT(reports, SizeIs(3));
  EXPECT_TRUE(reports[0].faulted && reports[1].faulted && !reports[2].faulted);
  // The retry has to send the same report again, byte for byte.
  EXPECT_EQ(reports[0].body, reports[2].body);
  EXPECT_THAT(agent_->RecordsWithMsg("report attempt retry"), SizeIs(2));
  StopAgent();
}

TEST_F(AgentControlPlaneTest, RegistrationFailuresExhaustRestartBudget) {
  StartControlPlane();
  // The test needs this fault to last through all the restarts, so times = 0 must not run out the
  // way a positive count does.
  cp_->InjectFault({.method = "POST", .path = "/api/agents/register", .times = 0, .status = 500});
  StartAgent();
  auto gave_up = agent_->WaitForMsg(ctx_, "agent runtime failed; automatic restart budget exhausted");
  ASSERT_TRUE(gave_up) << gave_up.error().Text();
  EXPECT_EQ(JsonInt(*gave_up, "retry_limit"), 3);
  auto restarts = agent_->RecordsWithMsg("agent runtime failed; scheduling automatic restart");
  ASSERT_THAT(restarts, SizeIs(3));
  // Counts up and down together: i = 0 gives attempt 1 with 2 remaining, i = 2 gives attempt 3
  // with 0 remaining.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(JsonInt(restarts[i], "retry_attempt"), i + 1);
    EXPECT_EQ(JsonInt(restarts[i], "retry_remaining"), 2 - i);
    EXPECT_EQ(JsonString(restarts[i], "retry_in"), "3s");
  }
  // The first run plus three restarts. The pattern also matches the runners route, so four shows
  // that a 500, unlike a 404, does not lead to a try there.
  EXPECT_THAT(cp_->Requests("POST", "/api/*/register"), SizeIs(4));
  // The headless process stays up until told to stop, and then ends cleanly.
  EXPECT_FALSE(agent_->Exited());
  StopAgent();
  // No registration got through, so there was nothing to deregister at the stop.
  EXPECT_THAT(cp_->Runners(), IsEmpty());
}

}  // namespace
}  // namespace pellora
