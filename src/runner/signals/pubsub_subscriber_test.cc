/*
 * Tests the Pub/Sub signal path at two levels, joined by the RunnerPubSubClient interface. The
 * first group injects a factory that hands out scripted in-memory subscriptions, so filtering,
 * wake-ups, the watchdog, cancel routing and closing run without a network. The second group runs
 * the real REST client against a local HTTP server that records requests and replays queued pull
 * answers. Most tests follow one order: queue the script, start the receive in a TaskGroup, wait
 * for a visible effect, cancel, join, then inspect. Joining first matters because much of the
 * inspected state is written by the receiving task without a lock.
 */
#include "runner/signals/pubsub_subscriber.h"

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_server.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "runner/signals/credentials.h"
#include "support/counting_clock.h"
#include "support/wait.h"

namespace pellora::runner {
namespace {

using testsupport::Eventually;
using testsupport::LogRecords;

// ---------------------------------------------------------------------------------------------
// The seam replaced by a scripted fake.

struct FakeMessage final : RunnerPubSubMessage {
  // The default ID is what the invalid-message log record is later checked against, as message_id
  // "m1".
  std::string data, id = "m1";
  std::optional<std::map<std::string, std::string>> attrs;
  // Atomic because the test thread polls it while the receiving task calls Ack.
  std::atomic<bool> acked{false};
  void Ack() override { acked = true; }
  // Null stands for a message with no attributes at all, which the filter test keeps apart from a
  // map that merely lacks projectId.
  const std::map<std::string, std::string>* Attributes() const override { return attrs ? &*attrs : nullptr; }
  const std::string& Data() const override { return data; }
  const std::string& ID() const override { return id; }
};

// Each Receive call takes the next step: deliver messages, then end with a status or block.
struct FakeStep {
  std::vector<std::shared_ptr<FakeMessage>> msgs;
  std::optional<Status> end;  // nullopt: block until the context ends
};

// Plays back its steps one per Receive call. The mutex guards the queue alone, and the atomic
// counter lets a test see how often the subscriber has restarted the receive.
struct FakeSub final : RunnerPubSubSubscriber {
  std::mutex mu;
  std::deque<FakeStep> steps;
  std::atomic<int> receives{0};
  std::string name;
  Status Receive(const Context& ctx, const PubSubMessageHandler& h) override {
    receives++;
    // A default step has no messages and no end, so once the script is used up a Receive call
    // simply blocks until its context ends.
    FakeStep s;
    {
      // The step is copied out under the lock and played after it is released, so handlers and the
      // long wait do not hold up a test that needs the mutex.
      std::lock_guard l(mu);
      if (!steps.empty()) {
        s = steps.front();
        steps.pop_front();
      }
    }
    for (auto& m : s.msgs) h(ctx, *m);
    // An engaged optional ends the call even when it holds a success status, which is how a script
    // expresses a clean end rather than a block.
    if (s.end) return *s.end;
    ctx.Wait();
    // Ending through the context is reported as success, the same contract the REST client is held
    // to further down.
    return {};
  }
  std::string String() const override { return name; }
};

struct FakeClient final : RunnerPubSubClient {
  std::map<std::string, std::shared_ptr<FakeSub>> subs;
  std::string project;
  std::atomic<int> closed{0};
  std::optional<Error> closeErr;
  std::shared_ptr<RunnerPubSubSubscriber> Subscription(const std::string& id) override {
    // Asking again for the same ID yields the same fake, so a test can script the very object the
    // subscriber already holds. The lookup inserts a null pointer for a new ID, which is then
    // filled in.
    auto& s = subs[id];
    if (!s) {
      s = std::make_shared<FakeSub>();
      s->name = "projects/" + project + "/subscriptions/" + id;
    }
    return s;
  }
  Status Close() override {
    closed++;
    if (closeErr) return Fail(*closeErr);
    return {};
  }
};

// Bundles a config, options and the clients made from them. It has to outlive the subscriber,
// since the factory writes back into it; the tests ensure this by declaring the fixture first.
struct SeamFixture {
  std::shared_ptr<MemoryLogWriter> w = std::make_shared<MemoryLogWriter>();
  // In order of creation: index 0 is the work client and index 1, when a cancel subscription is
  // configured, the cancel client.
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::set<std::string> failProjects;  // factory fails for these subscriptions' clients
  // Number of clients the factory makes before it starts to fail. With 0 the work client fails;
  // with 1 the work client succeeds and the cancel client fails.
  int failAfter = 1000;
  Config cfg;
  PubSubSignalSubscriberOptions opts;

  SeamFixture() {
    // The padding is deliberate: WorkSub looks the subscription up as "work-sub", so it finds it
    // only if the subscriber trims its configuration.
    cfg.WorkSignalPubSubProjectID = " proj ";
    cfg.WorkSignalPubSubSubscription = " work-sub ";
    opts.logger = Logger(w, LogLevel::kDebug);
    // The watchdog looks often but tolerates an hour of silence, so tests that keep these values
    // run without stale restarts. The watchdog test shortens StaleAfter and drives the clock
    // itself.
    opts.WatchdogEvery = 10ms;
    opts.StaleAfter = 1h;
    opts.RestartPause = 5ms;
    opts.Client.DefaultCredentials = nullptr;
    // Captures the fixture by address, so a copied or moved fixture would leave the factory
    // recording clients in the old object.
    opts.Factory = [this](const Context&, const std::string& project,
                          const PubSubClientOptions&) -> Result<std::shared_ptr<RunnerPubSubClient>> {
      if (int(clients.size()) >= failAfter) return Fail("boom");
      auto c = std::make_shared<FakeClient>();
      c->project = project;
      clients.push_back(c);
      return std::shared_ptr<RunnerPubSubClient>(c);
    };
  }
  // Valid only after the subscriber has been built, because the client and its subscription do not
  // exist before that and at() would throw.
  std::shared_ptr<FakeSub> WorkSub() { return clients.at(0)->subs.at("work-sub"); }
};

std::shared_ptr<FakeMessage> Msg(std::optional<std::map<std::string, std::string>> attrs, std::string data = "") {
  auto m = std::make_shared<FakeMessage>();
  m->attrs = std::move(attrs);
  m->data = std::move(data);
  return m;
}

TEST(PubSubSignalSubscriber, ConstructionErrors) {
  SeamFixture f;
  // A value of nothing but spaces counts as missing, just like an empty one.
  f.cfg.WorkSignalPubSubProjectID = " ";
  auto r = NewPubSubSignalSubscriber(Context::Background(), f.cfg, f.opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pubsub signal subscriber: project ID required");

  SeamFixture g;
  g.cfg.WorkSignalPubSubSubscription = "";
  r = NewPubSubSignalSubscriber(Context::Background(), g.cfg, g.opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pubsub signal subscriber: work subscription required");

  SeamFixture h;
  h.failAfter = 0;
  r = NewPubSubSignalSubscriber(Context::Background(), h.cfg, h.opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pubsub signal subscriber: work client: boom");

  // An unusable cancel subscription only loses the push path for cancels.
  SeamFixture k;
  // The first factory call sees 0 clients and passes; the second sees 1 >= 1 and fails. That
  // second call is for the cancel client, so construction still succeeds but there is no cancel
  // receiver.
  k.failAfter = 1;
  k.cfg.CancelPubSubSubscriptionID = "cancel-sub";
  r = NewPubSubSignalSubscriber(Context::Background(), k.cfg, k.opts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->CancelReceiver(), nullptr);
  auto warn = LogRecords(*k.w, "cancel subscription unavailable, cancellation will use polling fallback");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(JsonString(warn[0], "level"), "WARN");
  EXPECT_EQ(JsonString(warn[0], "subscription"), "cancel-sub");
  EXPECT_EQ(JsonString(warn[0], "error"), "attempt-cancel subscriber: new pubsub client: boom");

  EXPECT_EQ(NewAttemptCancelSubscriber(Context::Background(), " ", "s", std::make_shared<AttemptCancelRouter>(), {})
                .error()
                .Text(),
            "attempt-cancel subscriber: projectID is required");
  EXPECT_EQ(NewAttemptCancelSubscriber(Context::Background(), "p", "", std::make_shared<AttemptCancelRouter>(), {})
                .error()
                .Text(),
            "attempt-cancel subscriber: subscriptionID is required");
}

// The filter decides about the wake-up, not about the acknowledgement: a message for another
// project is still acked, so the wait on acked below works for both outcomes. Messages that name
// no project, or an empty one, are taken as meant for this runner.
TEST(PubSubSignalSubscriber, ProjectFilterAcksEverything) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> attrs;
    bool wakes;
  };
  using Attrs = std::map<std::string, std::string>;
  const std::vector<Case> cases = {
      {"no attributes", std::nullopt, true},
      {"other project", Attrs{{"projectId", "p2"}}, false},
      {"same project", Attrs{{"projectId", "p1"}}, true},
      {"empty projectId", Attrs{{"projectId", ""}}, true},
      {"star is just another project", Attrs{{"projectId", "*"}}, false},
      {"other attributes only", Attrs{{"kind", "x"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeamFixture f;
    f.cfg.RunnerProjectID = " p1 ";
    auto s = NewPubSubSignalSubscriber(Context::Background(), f.cfg, f.opts);
    ASSERT_TRUE(s);
    auto m = Msg(c.attrs);
    {
      auto ws = f.WorkSub();
      std::lock_guard l(ws->mu);
      // Leaving the end unset keeps Receive open after the delivery, so the reconnect count stays
      // at 0.
      ws->steps.push_back({{m}, std::nullopt});
    }
    // Until a first message or start there is no receipt, which shows as the zero time.
    EXPECT_EQ((*s)->Health().LastReceivedAt, SysTime{});
    auto [ctx, cancel] = WithCancel(Context::Background());
    TaskGroup tg;
    tg.Go("run", [&, ctx = ctx] { (void)(*s)->Run(ctx); });  // ends with ctx; its outcome is not checked here
    ASSERT_TRUE(Eventually([&] { return m->acked.load(); }));
    cancel();
    // The ack can become visible before the handler has returned, so the wake-up state is read
    // only after the task is joined.
    tg.Wait();
    EXPECT_EQ((*s)->WorkAvailableCh().Pending(), c.wakes);
    EXPECT_NE((*s)->Health().LastReceivedAt, SysTime{});  // every message is a receipt
    EXPECT_EQ((*s)->Health().ReconnectCount, 0u);
  }
}

// Wake-ups coalesce: ten messages that arrive before anyone consumes leave a single pending
// signal, so a consumer must treat it as "look for work", not as a count.
TEST(PubSubSignalSubscriber, BurstOfTenLeavesOneWakeUp) {
  SeamFixture f;
  auto s = NewPubSubSignalSubscriber(Context::Background(), f.cfg, f.opts);
  ASSERT_TRUE(s);
  auto ws = f.WorkSub();
  std::vector<std::shared_ptr<FakeMessage>> burst;
  for (int i = 0; i < 10; ++i) burst.push_back(Msg(std::nullopt));
  {
    std::lock_guard l(ws->mu);
    ws->steps.push_back({burst, std::nullopt});
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tg;
  tg.Go("run", [&, ctx = ctx] { (void)(*s)->Run(ctx); });  // ends with ctx; its outcome is not checked here
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(burst.begin(), burst.end(), [](auto& m) { return m->acked.load(); });
  }));
  cancel();
  tg.Wait();
  // The first call takes the one pending signal and the second finds nothing, although ten
  // messages were acked.
  EXPECT_TRUE((*s)->WorkAvailableCh().TryConsume());
  EXPECT_FALSE((*s)->WorkAvailableCh().TryConsume());
}

// Time is moved by hand here, so the test can stand just below and just above the 300 s limit. No
// message is ever delivered; silence is measured from the start of the receive and, later, from
// the restart.
TEST(PubSubSignalSubscriber, WatchdogRestartsASilentReceive) {
  SeamFixture f;
  testsupport::CountingClock clock(SysTime(std::chrono::seconds(1'800'000'000)));
  f.opts.clock = &clock;
  f.opts.StaleAfter = 300s;
  f.opts.ConnectedWindow = 300s;
  auto s = NewPubSubSignalSubscriber(Context::Background(), f.cfg, f.opts);
  ASSERT_TRUE(s);
  auto ws = f.WorkSub();
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tg;
  // Written by the task and read only after Wait, so it needs no lock.
  std::optional<Status> result;
  tg.Go("run", [&, ctx = ctx] { result = (*s)->Run(ctx); });
  // The receive must be under way before the clock moves, or the silence would be counted from a
  // later start and the 299 s and 301 s below would not hold.
  ASSERT_TRUE(Eventually([&] { return ws->receives.load() == 1; }));
  clock.Advance(299s);
  // Two reads of the clock after the advance: the watchdog looked at 299 s of silence and went
  // on looking. Had it fired, its record would be written before the restarted cycle reads the
  // clock again.
  const uint64_t reads = clock.Reads();
  ASSERT_TRUE(Eventually([&] { return clock.Reads() >= reads + 2; }));
  EXPECT_TRUE(LogRecords(*f.w, "pubsub liveness watchdog: Receive() stale, restarting subscriber").empty());
  EXPECT_EQ(ws->receives.load(), 1);
  EXPECT_TRUE((*s)->Health().Connected);
  // 299 s + 2 s = 301 s of silence, past the 300 s limit, which is the "5m1s" expected in the log
  // record.
  clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return ws->receives.load() == 2; }));
  cancel();
  tg.Wait();
  // Run reports a cancellation as an error that IsCanceled recognises, unlike Receive, which
  // returns success for it.
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(IsCanceled(result->error()));
  EXPECT_EQ((*s)->Health().ReconnectCount, 1u);
  // No message came in, so this signal stems from the restart: work announced while the receive
  // was silent may have been missed, and the consumer is told to look.
  EXPECT_TRUE((*s)->WorkAvailableCh().Pending());
  auto stale = LogRecords(*f.w, "pubsub liveness watchdog: Receive() stale, restarting subscriber");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(JsonString(stale[0], "level"), "WARN");
  EXPECT_EQ(JsonString(stale[0], "last_received_ago"), "5m1s");
  EXPECT_EQ(JsonString(stale[0], "timeout"), "5m0s");
  auto rec = LogRecords(*f.w, "pubsub signal subscriber reconnecting");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(JsonInt(rec[0], "reconnects"), 1);
  EXPECT_TRUE(JsonBool(rec[0], "watchdog_triggered"));
  EXPECT_TRUE((*s)->Health().Connected);  // a restart counts as a receipt
  // The restart was stamped at 301 s, so the silence is now exactly 300 s. The window excludes its
  // upper end: 299 s was still connected, 300 s is not.
  clock.Advance(300s);
  EXPECT_FALSE((*s)->Health().Connected);
}

TEST(PubSubSignalSubscriber, ReceiveFailureEndsRun) {
  SeamFixture f;
  auto s = NewPubSubSignalSubscriber(Context::Background(), f.cfg, f.opts);
  ASSERT_TRUE(s);
  {
    auto ws = f.WorkSub();
    std::lock_guard l(ws->mu);
    // An engaged success status, not an empty optional, so Receive returns at once. Run answers
    // with a restart, which gives the reconnect count of 1 below.
    ws->steps.push_back({{}, Status{}});  // clean end: restart
    ws->steps.push_back({{}, Status(Fail(Error("pull projects/proj/subscriptions/work-sub: status 403: denied")))});
  }
  // Runs on the test thread with a context that is never canceled, so it returns only because the
  // second step fails.
  auto r = (*s)->Run(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "work signal receive: pull projects/proj/subscriptions/work-sub: status 403: denied");
  EXPECT_EQ((*s)->Health().ReconnectCount, 1u);
  // The start is logged once per Run, not once per restart of the receive inside it.
  EXPECT_EQ(LogRecords(*f.w, "pubsub signal subscriber started").size(), 1u);
}

TEST(PubSubSignalSubscriber, CancelReceiverAndClose) {
  SeamFixture f;
  f.cfg.CancelPubSubSubscriptionID = " cancel-sub ";
  auto s = NewPubSubSignalSubscriber(Context::Background(), f.cfg, f.opts);
  ASSERT_TRUE(s);
  ASSERT_NE((*s)->CancelReceiver(), nullptr);
  ASSERT_EQ(f.clients.size(), 2u);
  auto cs = f.clients[1]->subs.at("cancel-sub");
  // The watch is registered before Run starts, so the cancel message cannot arrive while nobody is
  // listening for "a1".
  auto q = (*s)->WatchAttempt("a1");
  // One message for the watched attempt, with spaces around its ID, one for an attempt nobody
  // watches and one that does not parse. All three must be acked, yet they end up as one received,
  // one ignored and one logged as invalid.
  std::vector<std::shared_ptr<FakeMessage>> msgs = {
      Msg(std::nullopt, R"({"messageType":"attempt_canceled","attemptId":" a1 ","reason":"user"})"),
      Msg(std::nullopt, R"({"attemptId":"elsewhere"})"),
      Msg(std::nullopt, "not json"),
  };
  {
    std::lock_guard l(cs->mu);
    cs->steps.push_back({msgs, std::nullopt});
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tg;
  tg.Go("run", [&, ctx = ctx] { (void)(*s)->Run(ctx); });  // ends with ctx; its outcome is not checked here
  ASSERT_TRUE(Eventually([&] { return std::all_of(msgs.begin(), msgs.end(), [](auto& m) { return m->acked.load(); }); }));
  cancel();
  tg.Wait();
  // The watcher gets a fixed status word rather than the reason "user" from the message.
  EXPECT_EQ(q->TryRecv(), std::optional<std::string>("CANCELED"));
  auto st = (*s)->CancelReceiver()->Stats();
  EXPECT_EQ(st.Received, 1u);
  EXPECT_EQ(st.Ignored, 1u);
  auto canceling = LogRecords(*f.w, "attempt-cancel subscriber: canceling attempt");
  ASSERT_EQ(canceling.size(), 1u);
  EXPECT_EQ(JsonString(canceling[0], "attempt_id"), "a1");
  auto invalid = LogRecords(*f.w, "attempt-cancel subscriber: invalid message");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(JsonString(invalid[0], "message_id"), "m1");
  EXPECT_EQ(JsonString(LogRecords(*f.w, "attempt-cancel subscriber started").at(0), "subscription"),
            "projects/proj/subscriptions/cancel-sub");

  // Both clients are made to fail so the joined error shows that one failing close does not keep
  // the other from being tried or reported. The cancel side comes first in the text.
  f.clients[0]->closeErr = Error("work close failed");
  f.clients[1]->closeErr = Error("cancel close failed");
  auto c = (*s)->Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "cancel close failed\nwork close failed");
  auto closing = LogRecords(*f.w, "attempt-cancel subscriber closing");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(JsonInt(closing[0], "total_received"), 1);
  EXPECT_EQ(JsonInt(closing[0], "total_ignored"), 1);
}

// The cancel receive is not tied to the outcome of Run: a refused work subscription ends Run,
// while cancellations can still arrive.
TEST(PubSubSignalSubscriber, CancelReceiverOutlivesAFailedWorkReceive) {
  SeamFixture f;
  f.cfg.CancelPubSubSubscriptionID = "cancel-sub";
  auto s = NewPubSubSignalSubscriber(Context::Background(), f.cfg, f.opts);
  ASSERT_TRUE(s);
  {
    auto ws = f.WorkSub();
    std::lock_guard l(ws->mu);
    ws->steps.push_back({{}, Status(Fail(Error("denied")))});
  }
  EXPECT_FALSE((*s)->Run(Context::Background()));
  auto cs = f.clients[1]->subs.at("cancel-sub");
  // Polled because Run may return before the cancel task has made its first Receive call.
  EXPECT_TRUE(Eventually([&] { return cs->receives.load() == 1; }));  // still receiving; the destructor ends it
}

// ---------------------------------------------------------------------------------------------
// The REST client against a fake Pub/Sub service.

struct StaticTokens final : GoogleTokenSource {
  // Counts token requests, so the emulator test can show that none were made.
  std::atomic<int> calls{0};
  Result<OAuthToken> Token(const Context&) override {
    calls++;
    // The latest possible expiry keeps the token from ever looking due for renewal during a test.
    return OAuthToken{"ya29.ACCESS", "Bearer", SysTime::max()};
  }
};

// A local HTTP server speaking the two verbs the client needs. Pull answers come from a queue in
// order; acknowledge requests get an empty success. Each request with either verb is recorded with
// its authorization header and body.
class FakePubSub {
 public:
  FakePubSub() {
    srv_.Handle("POST", "/v1/projects/*", [this](const ServerRequest& req, ServerResponse& res) {
      // /v1/projects/<p>/subscriptions/<s>:<verb>
      const std::string verb = req.path.substr(req.path.rfind(':') + 1);
      if (verb != "pull" && verb != "acknowledge") {
        res.status = 404;
        return;
      }
      std::pair<int, std::string> a{200, "{}"};
      {
        // The request is recorded before any holding starts, so a test can see a pull that is
        // still open. The lock ends with this block; kept during the hold, it would stall
        // QueuePull and Requests.
        std::lock_guard l(mu_);
        seen_.push_back({verb, req.Header("Authorization"), req.body});
        if (verb == "pull") {
          // Status 0 is a marker that stays inside the server: it is turned into a 200 with an
          // empty body object after the hold.
          a = {0, ""};
          if (!pulls_.empty()) {
            a = pulls_.front();
            pulls_.pop_front();
          }
        }
      }
      // Holds for up to 200 × 5 ms, about one second, but checks the server's context at each step
      // so shutdown need not wait for the full hold.
      if (verb == "pull" && a.first == 0) {
        // Long pull with nothing to deliver.
        for (int i = 0; i < 200 && !srv_.ServerContext().Done(); ++i) std::this_thread::sleep_for(5ms);
        a = {200, "{}"};
      }
      res.status = a.first;
      res.SetContent(a.second, "application/json");
    });
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(srv_.Listen());
    EXPECT_TRUE(srv_.Start());
  }
  struct Seen {
    std::string verb, auth, body;
  };
  // Affects pulls that arrive later. One that is already being held does not look at the queue
  // again and still ends empty.
  void QueuePull(int status, std::string body) {
    std::lock_guard l(mu_);
    pulls_.push_back({status, std::move(body)});
  }
  std::vector<Seen> Requests(std::string_view verb) const {
    std::lock_guard l(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.verb == verb) out.push_back(s);
    return out;
  }
  std::string URL() const { return "http://" + srv_.Addr(); }
  std::string Host() const { return srv_.Addr(); }

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<int, std::string>> pulls_;  // status 0: hold, then empty
  std::vector<Seen> seen_;
  // Declared last so it is destroyed first, before the mutex and the queues its handler uses.
  HttpServer srv_;
};

// Options for a client without credentials or emulator, with retry delays of 5 to 20 ms so that
// retries do not slow the tests. Tests that check authorization add a token source.
PubSubClientOptions RestOptions(const std::string& endpoint, std::shared_ptr<MemoryLogWriter> w) {
  PubSubClientOptions o;
  o.Endpoint = endpoint;
  o.EmulatorHost = "";
  o.DefaultCredentials = nullptr;
  o.RetryInitial = 5ms;
  o.RetryMax = 20ms;
  o.logger = Logger(std::move(w), LogLevel::kDebug);
  return o;
}

TEST(PubSubRestClient, PullsRetriesTransientFailuresAndAcknowledges) {
  FakePubSub ps;
  auto w = std::make_shared<MemoryLogWriter>();
  // Two transient answers come first, so messages arrive on the third pull at the earliest, and
  // exactly two retry records are expected in the log.
  ps.QueuePull(503, R"({"error":{"code":503}})");
  ps.QueuePull(429, "{}");
  ps.QueuePull(200, R"({"receivedMessages":[
      {"ackId":"ack-1","message":{"data":")" + EncodeBase64("hello") + R"(","attributes":{"projectId":"p1"},"messageId":"11"}},
      {"ackId":"ack-2","message":{"messageId":"12"}}]})");
  auto tokens = std::make_shared<StaticTokens>();
  auto o = RestOptions(ps.URL(), w);
  o.TokenSource = tokens;
  auto c = newRunnerPubSubClient(Context::Background(), "proj", o);
  ASSERT_TRUE(c) << c.error().Text();
  auto sub = (*c)->Subscription("work");
  EXPECT_EQ(sub->String(), "projects/proj/subscriptions/work");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::tuple<std::string, std::string, bool>> got;  // id, data, has attributes
  std::optional<Status> st;
  TaskGroup tg;
  tg.Go("recv", [&, ctx = ctx] {
    st = sub->Receive(ctx, [&](const Context&, RunnerPubSubMessage& m) {
      got.emplace_back(m.ID(), m.Data(), m.Attributes() != nullptr);
      if (m.ID() == "11") m.Ack();  // the other one is left unacknowledged
    });
  });
  // Waits for the acknowledge request itself, since the ack reaching the server is what is being
  // tested, and only then cancels.
  ASSERT_TRUE(Eventually([&] { return !ps.Requests("acknowledge").empty(); }));
  cancel();
  tg.Wait();
  ASSERT_TRUE(st && *st);  // a cancellation is no error
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_tuple(std::string("11"), std::string("hello"), true));
  // The second message carried neither data nor attributes, which must show as an empty string and
  // a null map rather than an error.
  EXPECT_EQ(got[1], std::make_tuple(std::string("12"), std::string(""), false));
  auto acks = ps.Requests("acknowledge");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(*ParseJson(acks[0].body), Json::parse(R"({"ackIds":["ack-1"]})"));
  auto pulls = ps.Requests("pull");
  // At least three, because after the successful pull the client may already have opened another,
  // which the fake holds.
  ASSERT_GE(pulls.size(), 3u);
  EXPECT_EQ(pulls[0].auth, "Bearer ya29.ACCESS");
  EXPECT_EQ(JsonInt(*ParseJson(pulls[0].body), "maxMessages"), 100);
  EXPECT_EQ(acks[0].auth, "Bearer ya29.ACCESS");
  EXPECT_EQ(LogRecords(*w, "pubsub pull failed, retrying").size(), 2u);
  // The access token must not leak into the log, not even through the records of failed pulls.
  EXPECT_EQ(w->Text().find("ya29.ACCESS"), std::string::npos);
}

TEST(PubSubRestClient, InstantEmptyPullsPauseAndThePauseEndsWithTheContext) {
  FakePubSub ps;
  for (int i = 0; i < 50; ++i) ps.QueuePull(200, "{}");  // answered at once, nothing in them
  auto o = RestOptions(ps.URL(), std::make_shared<MemoryLogWriter>());
  // With pauses of one hour or more, a second pull within the test can only mean that the pause
  // was skipped. The 50 queued answers make sure a client that does not pause would keep getting
  // instant replies.
  o.EmptyPullPauseInitial = 1h;
  o.EmptyPullPauseMax = 2h;
  auto c = newRunnerPubSubClient(Context::Background(), "proj", o);
  ASSERT_TRUE(c);
  auto sub = (*c)->Subscription("work");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Status> st;
  TaskGroup tg;
  tg.Go("recv", [&, ctx = ctx] { st = sub->Receive(ctx, [](const Context&, RunnerPubSubMessage&) {}); });
  ASSERT_TRUE(Eventually([&] { return !ps.Requests("pull").empty(); }));
  cancel();
  tg.Wait();  // the hour-long pause ends with the context
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(ps.Requests("pull").size(), 1u) << "pulled again without a pause";
}

TEST(PubSubRestClient, PermanentRefusalEndsReceive) {
  for (int status : {401, 403, 404}) {
    SCOPED_TRACE(status);
    FakePubSub ps;
    ps.QueuePull(status, R"({"error":{"status":"PERMISSION_DENIED"}})");
    auto c = newRunnerPubSubClient(Context::Background(), "proj", RestOptions(ps.URL(), std::make_shared<MemoryLogWriter>()));
    ASSERT_TRUE(c);
    // The context is never canceled, so the call returns only if the client gives up on the
    // refusal instead of retrying it.
    auto st = (*c)->Subscription("work")->Receive(Context::Background(), [](const Context&, RunnerPubSubMessage&) {});
    ASSERT_FALSE(st);
    // The doubled braces are fmt's escape for literal ones, so the expected text ends in the
    // response body exactly as it was queued.
    EXPECT_EQ(st.error().Text(), fmt::format("pull projects/proj/subscriptions/work: status {}: "
                                             R"({{"error":{{"status":"PERMISSION_DENIED"}}}})",
                                             status));
    EXPECT_FALSE(IsTransientPubSubError(st.error()));
  }
}

// Joins the two layers: the error from the REST client must pass through Run with its text intact
// behind the "work signal receive: " prefix.
TEST(PubSubRestClient, PermissionErrorEndsSubscriberRun) {
  FakePubSub ps;
  ps.QueuePull(403, "denied");
  Config cfg;
  cfg.WorkSignalPubSubProjectID = "proj";
  cfg.WorkSignalPubSubSubscription = "work";
  PubSubSignalSubscriberOptions o;
  o.Client = RestOptions(ps.URL(), std::make_shared<MemoryLogWriter>());
  o.logger = Logger(std::make_shared<MemoryLogWriter>());
  auto s = NewPubSubSignalSubscriber(Context::Background(), cfg, o);
  ASSERT_TRUE(s);
  auto r = (*s)->Run(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "work signal receive: pull projects/proj/subscriptions/work: status 403: denied");
}

TEST(PubSubRestClient, EmulatorHostMeansPlainHTTPWithoutCredentials) {
  FakePubSub ps;
  ps.QueuePull(200, R"({"receivedMessages":[{"ackId":"a","message":{"messageId":"1"}}]})");
  auto tokens = std::make_shared<StaticTokens>();
  // The .invalid domain is reserved and does not resolve, so the test can pass only if the
  // emulator host overrides this endpoint.
  auto o = RestOptions("https://pubsub.invalid", std::make_shared<MemoryLogWriter>());
  o.EmulatorHost = " " + ps.Host() + " ";
  o.TokenSource = tokens;
  auto c = newRunnerPubSubClient(Context::Background(), "proj", o);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Canceling inside the handler ends Receive right after the ack was requested, the case in which
  // an ack could most easily be lost.
  auto st = (*c)->Subscription("work")->Receive(ctx, [&](const Context&, RunnerPubSubMessage& m) {
    m.Ack();
    cancel();
  });
  EXPECT_TRUE(st);
  ASSERT_TRUE(Eventually([&] { return !ps.Requests("acknowledge").empty(); }));  // sent despite the cancel
  EXPECT_EQ(ps.Requests("pull").at(0).auth, "");
  // A token source was supplied, yet with an emulator it is not even asked.
  EXPECT_EQ(tokens->calls.load(), 0);
}

// Checks the order of precedence by adding one option at a time: an emulator beats an explicit
// token source, which beats the default credentials.
TEST(PubSubRestClient, CredentialChoice) {
  auto wif = std::make_shared<StaticTokens>();
  auto fallback = std::make_shared<StaticTokens>();
  std::atomic<int> defaults{0};
  PubSubClientOptions o;
  o.EmulatorHost = "";
  o.DefaultCredentials = [&]() -> Result<std::shared_ptr<GoogleTokenSource>> {
    defaults++;
    return std::shared_ptr<GoogleTokenSource>(fallback);
  };
  // Neither an emulator nor workload identity: the default credentials.
  EXPECT_EQ(SelectPubSubCredentials(o).value(), fallback);
  o.TokenSource = wif;
  EXPECT_EQ(SelectPubSubCredentials(o).value(), wif);
  o.EmulatorHost = "127.0.0.1:8085";
  // Success with a null source, not an error: it means requests are sent without authorization.
  EXPECT_EQ(SelectPubSubCredentials(o).value(), nullptr);
  // Of the three selections only the first fell through to the defaults, so the lookup is not made
  // when its result would be unused.
  EXPECT_EQ(defaults.load(), 1);
  o = {};
  o.EmulatorHost = "";
  o.DefaultCredentials = [] { return Result<std::shared_ptr<GoogleTokenSource>>(Fail("no key")); };
  EXPECT_EQ(SelectPubSubCredentials(o).error().Text(), "no key");
  EXPECT_EQ(newRunnerPubSubClient(Context::Background(), "proj", o).error().Text(), "pubsub client: no key");
  EXPECT_TRUE(bool(PubSubClientOptions{}.DefaultCredentials));  // on unless a caller says otherwise

  // The subscriber resolves them once: its work and cancel clients share one token cache.
  FakePubSub ps;
  ps.QueuePull(200, R"({"receivedMessages":[{"ackId":"a","message":{"messageId":"1"}}]})");
  defaults = 0;
  Config cfg;
  cfg.WorkSignalPubSubProjectID = "proj";
  cfg.WorkSignalPubSubSubscription = "work";
  cfg.CancelPubSubSubscriptionID = "cancel";
  PubSubSignalSubscriberOptions so;
  so.Client = RestOptions(ps.URL(), std::make_shared<MemoryLogWriter>());
  so.Client.DefaultCredentials = [&]() -> Result<std::shared_ptr<GoogleTokenSource>> {
    defaults++;
    return std::shared_ptr<GoogleTokenSource>(fallback);
  };
  so.logger = Logger(std::make_shared<MemoryLogWriter>());
  auto s = NewPubSubSignalSubscriber(Context::Background(), cfg, so);
  ASSERT_TRUE(s) << s.error().Text();
  // Two clients were built but the lookup ran once, at construction.
  EXPECT_EQ(defaults.load(), 1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tg;
  tg.Go("run", [&, ctx = ctx] { (void)(*s)->Run(ctx); });  // the outcome is not what this test checks
  ASSERT_TRUE(Eventually([&] { return !ps.Requests("acknowledge").empty(); }));
  cancel();
  tg.Wait();
  // Both the work and the cancel client pull from this server, so the first recorded pull may come
  // from either; both carry the shared token.
  EXPECT_EQ(ps.Requests("pull").at(0).auth, "Bearer ya29.ACCESS");

  // Credentials are resolved before any client is made, so the error carries the subscriber's
  // prefix without a client one.
  so.Client.DefaultCredentials = [] { return Result<std::shared_ptr<GoogleTokenSource>>(Fail("bad key file")); };
  EXPECT_EQ(NewPubSubSignalSubscriber(Context::Background(), cfg, so).error().Text(),
            "pubsub signal subscriber: bad key file");
}

TEST(PubSubRestClient, CredentialFailures) {
  struct FailingTokens final : GoogleTokenSource {
    Error err;
    explicit FailingTokens(Error e) : err(std::move(e)) {}
    Result<OAuthToken> Token(const Context&) override { return Fail(err); }
  };
  FakePubSub ps;
  auto o = RestOptions(ps.URL(), std::make_shared<MemoryLogWriter>());
  // An expired refresh token cannot be cured by retrying, so Receive has to return even though its
  // context stays open. Building the client succeeds; the failure surfaces when a token is first
  // needed.
  o.TokenSource = std::make_shared<FailingTokens>(Wrap(MakeFirebaseRefreshExpiredError("TOKEN_EXPIRED"), "get subject token"));
  auto c = newRunnerPubSubClient(Context::Background(), "proj", o);
  auto st = (*c)->Subscription("work")->Receive(Context::Background(), [](const Context&, RunnerPubSubMessage&) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pubsub credentials: get subject token: firebase refresh token expired: TOKEN_EXPIRED");
  // The token is fetched before the request is sent, so the server sees no pull at all.
  EXPECT_TRUE(ps.Requests("pull").empty());

  // An error with no status attached, such as a failed connection, counts as transient. With a
  // status the code decides: 503 from the token service is worth a retry, 400 is not.
  EXPECT_TRUE(IsTransientPubSubError(Error("dial tcp: connection refused")));
  EXPECT_TRUE(IsTransientPubSubError(Error::WithDetail(GoogleTokenHTTPError{503}, "status 503: busy")));
  EXPECT_FALSE(IsTransientPubSubError(Error::WithDetail(GoogleTokenHTTPError{400}, "status 400: bad")));
  EXPECT_TRUE(IsTransientPubSubError(Error::WithDetail(PubSubStatusError{500}, "x")));
}

TEST(Base64, RoundTripAndErrors) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so each padding form. The binary sample
  // needs its explicit length of 3, since it begins with a NUL byte that would otherwise end the
  // string.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto d = DecodeBase64(EncodeBase64(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  // Missing padding is accepted: three characters carry 18 bits, enough for the two bytes of "fo".
  EXPECT_EQ(*DecodeBase64("Zm8"), "fo");
  EXPECT_FALSE(DecodeBase64("Zm9v!"));
  // A lone character carries 6 bits, less than one byte, so it is an error rather than an empty
  // result.
  EXPECT_FALSE(DecodeBase64("Z"));
}

}  // namespace
}  // namespace pellora::runner
