// The server-sent-event signal subscriber against the development control plane.
#include <gtest/gtest.h>

#include "base/task_group.h"
#include "runner/signals/sse_subscriber.h"
#include "tools/devcp/devcp.h"
#include "support/wait.h"
#include "tools/devcp/test_util.h"

namespace pellora {
namespace {

using devcp::testing::Api;
using devcp::testing::J;
using testsupport::Eventually;

// Runs the signal subscriber on a background task against a live event stream from the development
// control plane. The runner is registered through plain API calls, without client or work loop,
// and the test body takes the loop's place by waiting for wake-ups and watching attempts. The
// subscriber reads time from a fake clock, while the waits in the helpers are bounded in real
// time.
class SSEDevcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devcp::Options o;
    o.runner_tokens = {"runner-token-1"};
    // Short enough for keep-alives to arrive many times within the waits below.
    o.keepalive_interval = 100ms;
    cp = std::make_unique<devcp::DevControlPlane>(o);
    ASSERT_TRUE(cp->Start());
    api = std::make_unique<Api>(cp->BaseURL(), "runner-token-1");
    rid = J(api->Post("/api/agents/register", R"({"projectId":"p1"})"))["runner"].value("id", "");
    ASSERT_FALSE(rid.empty());

    runner::Config cfg;
    cfg.ControlPlaneURL = cp->BaseURL() + "/";
    cfg.ControlPlaneToken = "runner-token-1";
    cfg.RunnerProjectID = "p1";
    cfg.WorkSignalSSERunnerID = rid;
    // The options hold a plain pointer, so the clock has to outlive the subscriber; it is declared
    // before `sub` and thus destroyed after it.
    so.clock = &clock;
    so.InitialBackoff = 20ms;
    so.MaxBackoff = 100ms;
    so.InstantThreshold = 50ms;
    so.logger = Logger(logs, LogLevel::kDebug);
    sub = std::make_unique<runner::SSESignalSubscriber>(cfg, [] { return std::string("runner-token-1"); }, so);
    std::tie(ctx, cancel) = WithCancel(Context::Background());
  }
  void TearDown() override {
    // Order matters: cancelling lets Run return, waiting ensures that nothing uses the subscriber
    // or writes `result` any more, and then the server goes down. `cancel` is still empty if SetUp
    // stopped early.
    if (cancel) cancel();
    tg.Wait();
    if (cp) {
      EXPECT_TRUE(cp->Shutdown(5s));
    }
  }
  void Start() {
    tg.Go("sse", [this] { result = sub->Run(ctx); });
  }
  Status WaitStream() {
    // The limit hangs off the background context, not the subscriber's, so a missing event fails
    // the test after 10 seconds instead of hanging it.
    auto [wctx, wcancel] = WithTimeout(Context::Background(), 10s);
    CancelOnExit g(wcancel);
    return cp->WaitForStream(wctx, rid);
  }
  bool WaitWake() {
    auto [wctx, wcancel] = WithTimeout(Context::Background(), 10s);
    CancelOnExit g(wcancel);
    return sub->WorkAvailableCh().Wait(wctx);
  }

  std::shared_ptr<MemoryLogWriter> logs = std::make_shared<MemoryLogWriter>();
  std::unique_ptr<devcp::DevControlPlane> cp;
  std::unique_ptr<Api> api;
  std::string rid;
  FakeClock clock{SysTime(std::chrono::seconds(1'800'000'000))};
  runner::SSESignalSubscriberOptions so;
  std::unique_ptr<runner::SSESignalSubscriber> sub;
  Context ctx = Context::Background();
  CancelFunc cancel;
  TaskGroup tg;
  std::optional<Status> result;
};

TEST_F(SSEDevcpTest, WorkSignalsCancelsAndKeepAlives) {
  Start();
  // The stream has to be open before work is enqueued, or the wake-up below could come from the
  // connection instead of the signal's delivery.
  ASSERT_TRUE(WaitStream());
  auto reqs = cp->Requests("GET", "/api/runners/*/work-signals");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer runner-token-1");
  EXPECT_EQ(reqs[0].Header("x-tarv-runner-token"), "runner-token-1");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");

  // A task of the runner's project wakes the loop.
  devcp::TaskDef ts;
  ts.project_id = "p1";
  cp->Enqueue(ts);
  ASSERT_TRUE(WaitWake());
  EXPECT_GE(sub->WorkReceived(), 1u);

  // Lease it, watch the attempt, cancel it from the control plane.
  Json lease = J(api->Post("/api/runners/" + rid + "/poll?leaseSeconds=60"))["lease"];
  ASSERT_TRUE(lease.is_object());
  std::string aid = lease.value("attemptId", "");
  // Watching starts before the cancel so that a queue exists when the event arrives.
  auto q = sub->WatchAttempt(aid);
  ASSERT_TRUE(cp->CancelAttempt(aid, "stopped by user"));
  auto [rctx, rcancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit g(rcancel);
  // A timeout would give an empty optional, which differs from the expected word.
  EXPECT_EQ(q->Recv(rctx), std::optional<std::string>("CANCELED"));
  // Counted right after the delivery.
  ASSERT_TRUE(Eventually([&] { return sub->CancelReceived() == 1; }));

  // Keep-alive comments keep the subscriber connected: past the window on the subscriber's
  // clock, a keep-alive on the same stream is a fresh receipt.
  clock.Advance(so.ConnectedWindow + 1s);
  // Equality is possible because the fake clock stands still after Advance: a keep-alive received
  // from now on is stamped with exactly this time.
  ASSERT_TRUE(Eventually([&] { return sub->Health().LastReceivedAt == clock.Now(); }));
  EXPECT_TRUE(sub->Health().Connected);
  EXPECT_EQ(sub->Health().ReconnectCount, 0u);
}

TEST_F(SSEDevcpTest, ReconnectsAfterDropsAndRefusals) {
  // Both rules are in place before the first connection. One connection is dropped without an
  // event and two are refused with 503, so the fourth is the first to hold: at least four requests
  // and three reconnects.
  devcp::FaultRule drop = devcp::testing::Fault("/api/runners/*/work-signals");
  drop.drop_after_events = 0;
  cp->InjectFault(drop);
  cp->InjectFault(devcp::testing::Fault("/api/runners/*/work-signals", 503, 2));
  Start();
  ASSERT_TRUE(WaitWake());  // the reconnect asks the loop to poll
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit g(wcancel);
  ASSERT_TRUE(cp->WaitUntil(wctx, [&] { return cp->Requests("GET", "/api/runners/*/work-signals").size() >= 4; }));
  ASSERT_TRUE(WaitStream());
  // Uses up wake-ups left by the reconnects; otherwise the wait below could succeed without the
  // new signal.
  while (sub->WorkAvailableCh().TryConsume()) {
  }
  cp->SignalWork("p1");
  ASSERT_TRUE(WaitWake());
  EXPECT_GE(sub->Health().ReconnectCount, 3u);
  EXPECT_NE(logs->Text().find("SSE connect: unexpected status 503"), std::string::npos);
}

}  // namespace
}  // namespace pellora
