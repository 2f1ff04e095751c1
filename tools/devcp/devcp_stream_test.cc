/*
 * Runs a control plane over HTTP and checks the event stream a runner listens on, along with the
 * blocking wait calls. Each test starts with Begin, which launches the server, trades a join code
 * for a token and registers one runner; later requests reuse that id and token. Open connects the
 * stream, and tests that publish events afterwards call WaitStream first, because the subscriber
 * is added by the stream callback and not when the request is accepted. TearDown requires the
 * server to stop within five seconds.
 */
#include <gtest/gtest.h>

#include "tools/devcp/devcp.h"
#include "tools/devcp/test_util.h"

namespace pellora::devcp {
namespace {

using testing::Api;
using testing::J;
using testing::StreamReader;

class DevcpStreamTest : public ::testing::Test {
 protected:
  // An ASSERT failing in here leaves only this helper, not the calling test. Options must be
  // passed in now because the server is built and started here.
  void Begin(Options o = {}) {
    cp = std::make_unique<DevControlPlane>(o);
    ASSERT_TRUE(cp->Start());
    api.base = cp->BaseURL();
    JoinCodeDef js;
    js.project_id = "p1";
    std::string code = cp->CreateJoinCode(js);
    // The code belongs to p1, so the token does too, and registering below for another project
    // would get a 403.
    api.token = JsonString(J(api.Post("/api/agents/join", R"({"joinCode":")" + code + R"("})")), "runnerToken");
    rid = J(api.Post("/api/agents/register", R"({"projectId":"p1"})"))["runner"].value("id", "");
    ASSERT_FALSE(rid.empty());
  }
  void TearDown() override {
    // cp is null when a test ends before Begin has built the server.
    if (cp) {
      EXPECT_TRUE(cp->Shutdown(5s));
    }
  }
  std::unique_ptr<StreamReader> Open() {
    // Headers as the agent sends them: bearer and runner token together.
    return std::make_unique<StreamReader>(
        api.base + "/api/runners/" + rid + "/work-signals",
        std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + api.token},
                                                         {"x-tarv-runner-token", api.token},
                                                         {"Cache-Control", "no-cache"}});
  }
  Status WaitStream() {
    // The deadline turns a subscriber that never appears into a failure instead of a hang.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    CancelOnExit g(cancel);
    return cp->WaitForStream(ctx, rid);
  }

  std::unique_ptr<DevControlPlane> cp;
  Api api;
  std::string rid;
};

TEST_F(DevcpStreamTest, WorkAvailableAndAttemptCanceled) {
  Begin();
  auto s = Open();
  ASSERT_EQ(s->Status(), 200);
  ASSERT_TRUE(WaitStream());

  TaskDef ts;
  ts.project_id = "p1";
  TaskHandle h = cp->Enqueue(ts);
  auto work = s->Event();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->first, "work_available");
  EXPECT_EQ(J(work->second)["projectId"], "p1");

  std::string aid = J(api.Post("/api/runners/" + rid + "/poll"))["lease"].value("attemptId", "");
  ASSERT_FALSE(aid.empty());
  ASSERT_TRUE(cp->CancelAttempt(aid, "user asked"));
  auto cancel = s->Event();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->first, "attempt_canceled");
  Json d = J(cancel->second);
  EXPECT_EQ(d["attemptId"], aid);
  EXPECT_EQ(d["reason"], "user asked");

  ASSERT_EQ(api.Post("/api/runners/" + rid + "/report", R"({"attemptId":")" + aid + R"(","status":"CANCELED"})").status,
            200);
  EXPECT_EQ(cp->Run(h.run_id)->status, "CANCELED");
  // A finished attempt cannot be cancelled again.
  EXPECT_FALSE(cp->CancelAttempt(aid));
}

TEST_F(DevcpStreamTest, IdleStreamSendsKeepAliveComments) {
  Options o;
  // Short enough that three idle intervals pass in about a tenth of a second.
  o.keepalive_interval = 30ms;
  Begin(o);
  auto s = Open();
  ASSERT_EQ(s->Status(), 200);
  int keepalives = 0;
  while (keepalives < 3) {
    auto line = s->Line();
    ASSERT_TRUE(line) << "stream ended";
    // Other lines, such as the "connected" comment sent first, are skipped without counting.
    if (*line == ": keep-alive") keepalives++;
    EXPECT_EQ(line->rfind("data:", 0), std::string::npos) << "no events expected: " << *line;
  }
}

TEST_F(DevcpStreamTest, MissedCancelAndPendingWorkAreSentOnConnect) {
  Begin();
  // The poll below leases one task and leaves the other pending, so the connect has both a cancel
  // and waiting work to replay.
  cp->Enqueue(TaskDef{});
  cp->Enqueue(TaskDef{});
  std::string aid = J(api.Post("/api/runners/" + rid + "/poll"))["lease"].value("attemptId", "");
  ASSERT_TRUE(cp->CancelAttempt(aid, "gone"));

  auto s = Open();
  auto first = s->Event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "attempt_canceled");
  EXPECT_EQ(J(first->second)["attemptId"], aid);
  auto second = s->Event();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, "work_available");
}

TEST_F(DevcpStreamTest, StreamFaultsAndRefusals) {
  Begin();
  cp->InjectFault(testing::Fault("/api/runners/*/work-signals", 503));
  {
    auto s = Open();
    EXPECT_EQ(s->Status(), 503);
  }
  FaultRule drop = testing::Fault("/api/runners/*/work-signals");
  // The stream closes after one event, so of the two signals sent below only the first is read.
  drop.drop_after_events = 1;
  cp->InjectFault(drop);
  {
    auto s = Open();
    ASSERT_EQ(s->Status(), 200);
    ASSERT_TRUE(WaitStream());
    cp->SignalWork();
    cp->SignalWork();
    auto ev = s->Event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->first, "work_available");
    EXPECT_TRUE(s->Ended());
  }
  {
    StreamReader bad(api.base + "/api/runners/" + rid + "/work-signals", {{"Authorization", "Bearer nope"}});
    EXPECT_EQ(bad.Status(), 401);
    StreamReader unknown(api.base + "/api/runners/runner-999/work-signals");
    EXPECT_EQ(unknown.Status(), 404);
  }
  auto rec = cp->Requests("GET", "/api/runners/*/work-signals");
  // Refused connects are recorded as well: 503, 200, 401 and 404, in that order.
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[0].status, 503);
  EXPECT_TRUE(rec[0].faulted);
  EXPECT_EQ(rec[1].status, 200);
  EXPECT_EQ(rec[1].Header("Accept"), "text/event-stream");
  EXPECT_EQ(rec[2].status, 401);
}

TEST_F(DevcpStreamTest, ShutdownEndsOpenStreams) {
  Options o;
  // With an hour between keep-alives, only the shutdown can wake and end the idle stream.
  o.keepalive_interval = 1h;
  Begin(o);
  auto s = Open();
  ASSERT_EQ(s->Status(), 200);
  ASSERT_TRUE(WaitStream());
  EXPECT_TRUE(cp->Shutdown(5s));
  EXPECT_TRUE(s->Ended());
}

TEST_F(DevcpStreamTest, WaitHelpers) {
  Begin();
  TaskHandle h = cp->Enqueue(TaskDef{});
  auto runner = cp->WaitForRunner(Context::Background());
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->runner_id, rid);

  TaskGroup tg;
  // The lease may be granted before or during the wait below, and both orders must pass.
  tg.Go("poller", [&] { api.Post("/api/runners/" + rid + "/poll"); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit g(cancel);
  auto lease = cp->WaitForLease(ctx, h.run_id);
  // Joined before the assertion, which could otherwise leave the test while the poller still uses
  // its locals.
  tg.Wait();
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(lease->state, "LEASED");
  auto req = cp->WaitForRequest(ctx, "POST", "/api/runners/*/poll");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/api/runners/" + rid + "/poll");

  // Nobody reports this attempt, so the wait can only end by its deadline.
  auto [short_ctx, short_cancel] = WithTimeout(Context::Background(), 20ms);
  CancelOnExit g2(short_cancel);
  auto none = cp->WaitForReport(short_ctx, lease->attempt_id);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsDeadlineExceeded(none.error())) << none.error().Text();
}

}  // namespace
}  // namespace pellora::devcp
