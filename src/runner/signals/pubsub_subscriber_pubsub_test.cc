// Against the real Pub/Sub emulator (the shared one of the test run, and for the restart test one
// of our own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/text.h"
#include "runner/signals/pubsub_subscriber.h"
#include "support/engine_env.h"
#include "support/pubsub_env.h"
#include "support/wait.h"

namespace pellora::runner {
namespace {

using testsupport::LogRecords;

bool Eventually(const std::function<bool()>& cond, Duration limit = 20s) {
  return testsupport::Eventually(cond, limit);
}

// Topic, subscription and publishing over the emulator's REST API.
class Admin {
 public:
  explicit Admin(std::string host) : base_("http://" + std::move(host) + "/v1/projects/") {}

  Status Call(const std::string& method, const std::string& path, const std::string& body,
              std::string* out = nullptr) const {
    HttpRequest r;
    r.method = method;
    r.url = base_ + path;
    r.headers.Set("Content-Type", "application/json");
    r.body = body;
    r.timeout = 10s;
    auto res = http_.Do(Context::Background(), r);
    if (!res) return Fail(res.error());
    if (res->status != 200) return Fail(Errorf("{} {}: status {}: {}", method, path, res->status, res->body));
    if (out) *out = res->body;
    return {};
  }
  // The topic comes first because each subscription names it, and Pub/Sub refuses a subscription
  // to an unknown topic.
  Status Create(const std::string& project, const std::string& topic, const std::vector<std::string>& subs) const {
    if (auto st = Call("PUT", project + "/topics/" + topic, "{}"); !st) return st;
    for (const auto& s : subs) {
      OrderedJson b;
      b["topic"] = "projects/" + project + "/topics/" + topic;
      b["ackDeadlineSeconds"] = 10;
      if (auto st = Call("PUT", project + "/subscriptions/" + s, DumpJson(b)); !st) return st;
    }
    return {};
  }
  Status Publish(const std::string& project, const std::string& topic, const std::string& data,
                 const std::map<std::string, std::string>& attrs = {}) const {
    OrderedJson m;
    // Message data travels as base64 in the REST API, and a message with neither data nor
    // attributes is refused, so empty data becomes "x", sent as "eA==".
    m["data"] = EncodeBase64(data.empty() ? std::string("x") : data);
    if (!attrs.empty()) m["attributes"] = attrs;
    OrderedJson b;
    b["messages"] = OrderedJson::array({m});
    return Call("POST", project + "/topics/" + topic + ":publish", DumpJson(b));
  }
  // Makes every message of the subscription that is not acknowledged deliverable again at once,
  // also those handed out and still within their ack deadline: a snapshot keeps exactly the
  // unacknowledged messages, and seeking to it resets their deadlines.
  Status RedeliverUnacknowledged(const std::string& project, const std::string& sub) const {
    // The name is fixed per subscription, so this works once for each: creating a snapshot that
    // exists is an error.
    const std::string snapshot = sub + "-snap";
    OrderedJson b;
    b["subscription"] = "projects/" + project + "/subscriptions/" + sub;
    if (auto st = Call("PUT", project + "/snapshots/" + snapshot, DumpJson(b)); !st) return st;
    OrderedJson seek;
    seek["snapshot"] = "projects/" + project + "/snapshots/" + snapshot;
    return Call("POST", project + "/subscriptions/" + sub + ":seek", DumpJson(seek));
  }
  // Messages currently deliverable (returns at once).
  Result<size_t> PullNow(const std::string& project, const std::string& sub) const {
    std::string out;
    // returnImmediately makes an empty subscription answer at once instead of holding the request
    // as a long pull. What is pulled stays unacknowledged, and at most 100 messages are counted.
    if (auto st = Call("POST", project + "/subscriptions/" + sub + ":pull",
                       R"({"maxMessages":100,"returnImmediately":true})", &out);
        !st) {
      return Fail(st.error());
    }
    auto j = ParseJson(out);
    if (!j) return Fail(j.error());
    auto it = j->find("receivedMessages");
    return it == j->end() ? 0 : it->size();
  }

 private:
  std::string base_;
  HttpClient http_;
};

// Each instance draws fresh names, since tests share an emulator and would otherwise read each
// other's messages.
struct Names {
  std::string project = testsupport::UniqueName("proj");
  std::string topic = testsupport::UniqueName("work");
  std::string sub = testsupport::UniqueName("work-sub");
  std::string cancelTopic = testsupport::UniqueName("cancel");
  std::string cancelSub = testsupport::UniqueName("cancel-sub");
};

// Owns a subscriber and the task on which its Run executes. result stays empty until Run returns.
// The task uses sub, ctx and result, so it must be joined before they go away; the destructor sees
// to that, also when an ASSERT leaves a test early.
struct Running {
  std::unique_ptr<PubSubSignalSubscriber> sub;
  Context ctx = Context::Background();
  CancelFunc cancel;
  TaskGroup tg;
  std::optional<Status> result;

  void Start() {
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    tg.Go("pubsub-run", [this] { result = sub->Run(ctx); });
  }
  void Stop() {
    // cancel is empty when Start was never called. The destructor's Stop after an explicit one
    // finds the task already joined.
    if (cancel) cancel();
    tg.Wait();
  }
  ~Running() { Stop(); }
};

// Wraps the real client to count handled and acknowledged messages.
struct Counts {
  std::atomic<int> handled{0}, acked{0};
};

class CountingMessage final : public RunnerPubSubMessage {
 public:
  CountingMessage(RunnerPubSubMessage& m, Counts& c) : m_(m), c_(c) {}
  void Ack() override {
    // Counts the request to acknowledge, not its success at the service; the first test checks
    // that separately through redelivery.
    c_.acked++;
    m_.Ack();
  }
  const std::map<std::string, std::string>* Attributes() const override { return m_.Attributes(); }
  const std::string& Data() const override { return m_.Data(); }
  const std::string& ID() const override { return m_.ID(); }

 private:
  RunnerPubSubMessage& m_;
  Counts& c_;
};

class CountingSub final : public RunnerPubSubSubscriber {
 public:
  CountingSub(std::shared_ptr<RunnerPubSubSubscriber> s, std::shared_ptr<Counts> c) : s_(std::move(s)), c_(std::move(c)) {}
  Status Receive(const Context& ctx, const PubSubMessageHandler& h) override {
    return s_->Receive(ctx, [&](const Context& c, RunnerPubSubMessage& m) {
      CountingMessage cm(m, *c_);
      h(c, cm);
      // Counted after the handler returns, so once a test sees handled == 3, the wake-ups and Ack
      // calls of those three messages are over.
      c_->handled++;
    });
  }
  std::string String() const override { return s_->String(); }

 private:
  std::shared_ptr<RunnerPubSubSubscriber> s_;
  std::shared_ptr<Counts> c_;
};

class CountingClient final : public RunnerPubSubClient {
 public:
  CountingClient(std::shared_ptr<RunnerPubSubClient> c, std::shared_ptr<Counts> n) : c_(std::move(c)), n_(std::move(n)) {}
  std::shared_ptr<RunnerPubSubSubscriber> Subscription(const std::string& id) override {
    return std::make_shared<CountingSub>(c_->Subscription(id), n_);
  }
  Status Close() override { return c_->Close(); }

 private:
  std::shared_ptr<RunnerPubSubClient> c_;
  std::shared_ptr<Counts> n_;
};

// The returned function keeps its own share of counts and hands it to each client it makes, so
// their subscriptions add to one total. A failure of the real client is passed on unchanged.
PubSubClientFactory CountingFactory(std::shared_ptr<Counts> counts) {
  return [counts](const Context& ctx, const std::string& project,
                  const PubSubClientOptions& o) -> Result<std::shared_ptr<RunnerPubSubClient>> {
    auto c = newRunnerPubSubClient(ctx, project, o);
    if (!c) return c;
    return std::shared_ptr<RunnerPubSubClient>(std::make_shared<CountingClient>(*c, counts));
  };
}

// Back-off and restart pause shrink to milliseconds so that failures pass quickly. WatchdogEvery
// and StaleAfter keep their 60 s and 300 s, so a short test sees no watchdog restart unless it
// lowers them.
PubSubSignalSubscriberOptions Options(const std::string& host, std::shared_ptr<MemoryLogWriter> w) {
  PubSubSignalSubscriberOptions o;
  o.Client.EmulatorHost = host;
  o.Client.RetryInitial = 20ms;
  o.Client.RetryMax = 200ms;
  o.RestartPause = 20ms;
  o.logger = Logger(std::move(w), LogLevel::kDebug);
  o.Client.logger = o.logger;
  return o;
}

Config PubSubConfig(const Names& n, std::string runnerProject = "") {
  Config c;
  c.WorkSignalPubSubProjectID = n.project;
  c.WorkSignalPubSubSubscription = n.sub;
  c.RunnerProjectID = std::move(runnerProject);
  return c;
}

TEST(PubSubEmulator, WorkSignalsProjectFilterAndAcknowledgement) {
  PELLORA_REQUIRE_PUBSUB_EMULATOR();
  const std::string host = testsupport::PubSubEmulatorHost();
  Admin admin(host);
  Names n;
  ASSERT_TRUE(admin.Create(n.project, n.topic, {n.sub}));
  auto w = std::make_shared<MemoryLogWriter>();
  auto counts = std::make_shared<Counts>();
  // Time stands still unless the test advances it, so receipt times can be compared exactly and
  // the measured silence stays far below StaleAfter.
  FakeClock clock(SysTime(std::chrono::seconds(1'800'000'000)));
  auto o = Options(host, w);
  o.Factory = CountingFactory(counts);
  o.clock = &clock;
  auto s = NewPubSubSignalSubscriber(Context::Background(), PubSubConfig(n, "p1"), o);
  ASSERT_TRUE(s) << s.error().Text();
  Running run;
  run.sub = std::move(*s);
  auto& sub = *run.sub;
  run.Start();

  // Another project: acknowledged and dropped, but a receipt.
  ASSERT_TRUE(Eventually([&] { return sub.Health().LastReceivedAt != SysTime{}; }));
  // Run marks a receipt when it starts. Waiting for that mark at 1,800,000,000 s before stepping
  // to 1,800,000,001 s makes sure the later time can only come from the message.
  clock.Advance(1s);
  ASSERT_TRUE(admin.Publish(n.project, n.topic, "x", {{"projectId", "p2"}}));
  ASSERT_TRUE(Eventually([&] { return counts->handled == 1; }));
  EXPECT_EQ(sub.Health().LastReceivedAt, clock.Now());
  EXPECT_FALSE(sub.WorkAvailableCh().Pending());

  ASSERT_TRUE(admin.Publish(n.project, n.topic, "x", {{"projectId", "p1"}}));
  ASSERT_TRUE(sub.WorkAvailableCh().Wait(WithTimeout(Context::Background(), 20s).first));
  ASSERT_TRUE(admin.Publish(n.project, n.topic, "no attributes"));
  ASSERT_TRUE(sub.WorkAvailableCh().Wait(WithTimeout(Context::Background(), 20s).first));
  ASSERT_TRUE(Eventually([&] { return counts->handled == 3; }));

  // Ten signals while the loop is busy: one pending wake-up.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(admin.Publish(n.project, n.topic, "burst"));
  // 3 earlier messages plus 10. The handlers must have finished before the queue is looked at, or
  // a late Notify could add a second wake-up between the two TryConsume calls.
  ASSERT_TRUE(Eventually([&] { return counts->handled == 13; }));
  EXPECT_TRUE(sub.WorkAvailableCh().TryConsume());
  EXPECT_FALSE(sub.WorkAvailableCh().TryConsume());
  EXPECT_EQ(counts->acked.load(), 13);
  EXPECT_TRUE(sub.Health().Connected);
  EXPECT_EQ(sub.Health().ReconnectCount, 0u);
  // Stopped first, so that the subscriber cannot take the control message published below.
  run.Stop();
  ASSERT_TRUE(run.result && !*run.result && IsCanceled(run.result->error()));

  // Every message was acknowledged: when the unacknowledged ones are made deliverable again,
  // only a control message, pulled here and left unacknowledged, comes back.
  ASSERT_TRUE(admin.Publish(n.project, n.topic, "control"));
  auto control = admin.PullNow(n.project, n.sub);
  ASSERT_TRUE(control) << control.error().Text();
  ASSERT_EQ(*control, 1u);
  ASSERT_TRUE(admin.RedeliverUnacknowledged(n.project, n.sub));
  auto left = admin.PullNow(n.project, n.sub);
  ASSERT_TRUE(left) << left.error().Text();
  // Zero would mean that seeking redelivered nothing and the check proves nothing; more than one
  // would mean that some of the 13 messages were not acknowledged.
  EXPECT_EQ(*left, 1u);
  EXPECT_TRUE(LogRecords(*w, "pubsub acknowledge failed").empty());
}

TEST(PubSubEmulator, CancelsReachTheWatchedAttempt) {
  PELLORA_REQUIRE_PUBSUB_EMULATOR();
  const std::string host = testsupport::PubSubEmulatorHost();
  Admin admin(host);
  Names n;
  ASSERT_TRUE(admin.Create(n.project, n.topic, {n.sub}));
  ASSERT_TRUE(admin.Create(n.project, n.cancelTopic, {n.cancelSub}));
  auto w = std::make_shared<MemoryLogWriter>();
  Config cfg = PubSubConfig(n);
  cfg.CancelPubSubSubscriptionID = n.cancelSub;
  auto s = NewPubSubSignalSubscriber(Context::Background(), cfg, Options(host, w));
  ASSERT_TRUE(s) << s.error().Text();
  Running run;
  run.sub = std::move(*s);
  // Watched before Run starts: a cancel for an unwatched attempt is acknowledged and ignored, so
  // it would be lost to this queue.
  auto q = run.sub->WatchAttempt("att-1");
  run.Start();

  // Three cases: a valid cancel for an unwatched attempt raises Ignored, text that does not parse
  // is logged without counting, and " att-1 " matches the watched "att-1" after trimming and
  // raises Received.
  ASSERT_TRUE(admin.Publish(n.project, n.cancelTopic, R"({"messageType":"attempt_canceled","attemptId":"not-here","runnerId":"r","publishedAt":"x"})"));
  ASSERT_TRUE(admin.Publish(n.project, n.cancelTopic, "this is not JSON"));
  ASSERT_TRUE(admin.Publish(n.project, n.cancelTopic, R"({"messageType":"attempt_canceled","attemptId":" att-1 ","reason":"user asked"})"));
  auto got = q->Recv(WithTimeout(Context::Background(), 20s).first);
  EXPECT_EQ(got, std::optional<std::string>("CANCELED"));
  // Pub/Sub may deliver the three in another order, and Received rises only after routing has
  // returned, so the counters need a wait of their own.
  ASSERT_TRUE(Eventually([&] {
    auto st = run.sub->CancelReceiver()->Stats();
    return st.Received == 1 && st.Ignored == 1 && !LogRecords(*w, "attempt-cancel subscriber: invalid message").empty();
  }));
  EXPECT_FALSE(run.sub->WorkAvailableCh().Pending());  // cancels are not work signals
  run.Stop();
  EXPECT_TRUE(run.sub->Close());
  auto closing = LogRecords(*w, "attempt-cancel subscriber closing");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(JsonString(closing[0], "subscription"), "projects/" + n.project + "/subscriptions/" + n.cancelSub);
}

TEST(PubSubEmulator, WatchdogRestartsASilentReceiveWhichThenStillReceives) {
  PELLORA_REQUIRE_PUBSUB_EMULATOR();
  const std::string host = testsupport::PubSubEmulatorHost();
  Admin admin(host);
  Names n;
  ASSERT_TRUE(admin.Create(n.project, n.topic, {n.sub}));
  auto w = std::make_shared<MemoryLogWriter>();
  auto o = Options(host, w);
  // Looks come every 50 ms and the silence must exceed 300 ms, so on a quiet subscription the
  // first restart is due at around 350 ms.
  o.WatchdogEvery = 50ms;
  o.StaleAfter = 300ms;
  auto s = NewPubSubSignalSubscriber(Context::Background(), PubSubConfig(n), o);
  ASSERT_TRUE(s);
  Running run;
  run.sub = std::move(*s);
  run.Start();
  ASSERT_TRUE(Eventually([&] { return run.sub->Health().ReconnectCount >= 1; }));
  auto rec = LogRecords(*w, "pubsub signal subscriber reconnecting");
  ASSERT_FALSE(rec.empty());
  EXPECT_TRUE(JsonBool(rec[0], "watchdog_triggered"));
  // The restart asks for a poll, right after it counts and logs the reconnect.
  ASSERT_TRUE(run.sub->WorkAvailableCh().Wait(WithTimeout(Context::Background(), 20s).first));

  ASSERT_TRUE(admin.Publish(n.project, n.topic, "after restart"));
  ASSERT_TRUE(run.sub->WorkAvailableCh().Wait(WithTimeout(Context::Background(), 20s).first));
}

// ---------------------------------------------------------------------------------------------
// Restarting the emulator: one of our own, behind a gate that refuses connections until the new
// instance has its topic and subscription again (the emulator keeps no state across restarts).

int FreePort() {
  // sin_port stays 0, which makes bind take a port the kernel chooses; getsockname reads it back.
  // The socket is closed before returning so that the emulator can bind the same number.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs the emulator as a child process on a fixed port, so Stop followed by Start gives a new,
// empty instance at the same address. Start returns true once the HTTP root answers 200, or false
// when that takes longer than 60 s.
class Emulator {
 public:
  explicit Emulator(int port) : port_(port) {}
  ~Emulator() { Stop(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Start() {
    // Each start needs a fresh context, since Stop ended the one before. The task captures its own
    // copy and so does not read a member that a later Start assigns.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    tg_.Go("emulator", [this, ctx = ctx_] {
      ProcessOptions p;
      p.argv = {"gcloud", "beta", "emulators", "pubsub", "start", "--host-port=" + Host(), "--quiet"};
      p.on_stdout_line = [](std::string_view) {};
      p.on_stderr_line = [](std::string_view) {};
      RunProcess(ctx, p);
    });
    HttpClient http(HttpClientOptions{.timeout = Duration(1s)});
    return Eventually(
        [&] {
          auto r = http.Do(Context::Background(), HttpRequest{.url = "http://" + Host() + "/"});
          return r && r->status == 200;
        },
        60s);
  }
  void Stop() {
    if (cancel_) cancel_();
    // The old RunProcess must have returned before Start is called again, as both instances would
    // claim the same port.
    tg_.Wait();
  }

 private:
  int port_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  TaskGroup tg_;
};

// Forwards loopback connections to the emulator while open; while closed, it accepts and hangs up.
class Gate {
 public:
  explicit Gate(int upstream) : upstream_(upstream) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 32);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    tg_.Go("gate", [this] { loop(); });
  }
  ~Gate() {
    // The tasks check stop_ again after each poll of at most 20 ms. The listener is closed after
    // the join, so no task polls a descriptor that is already gone.
    stop_ = true;
    tg_.Wait();
    ::close(lfd_);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Affects new connections only; one already forwarded lives until either side closes it or the
  // gate is destroyed.
  void SetOpen(bool open) { open_ = open; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // While closed, the client connects but gets no answer, so its request fails instead of
      // waiting in the backlog.
      if (!open_) {
        ::close(c);
        continue;
      }
      tg_.Go("gate-conn", [this, c] { forward(c); });
    }
  }
  // Owns c and closes it on both ways out. Bytes are copied in both directions until one side
  // ends, with no knowledge of HTTP.
  void forward(int c) {
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(upstream_));
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(u);
      ::close(c);
      return;
    }
    char buf[16384];
    while (!stop_) {
      // p[0] is the client and p[1] the emulator, so p[1 - i] is the opposite end of p[i].
      pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      if (::poll(p, 2, 20) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-up and error also go on to recv, whose result of 0 or -1 then ends the connection;
        // after a hang-up, buffered data is still read first.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // A short send ends the connection too, as the rest would be lost. MSG_NOSIGNAL turns a
        // write to a closed peer into an error where SIGPIPE would kill the test process.
        if (n <= 0 || ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(u);
    ::close(c);
  }

  int upstream_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, open_{true};
  TaskGroup tg_;
};

TEST(PubSubEmulator, KeepsReceivingAfterTheEmulatorRestarts) {
  PELLORA_REQUIRE_PUBSUB_EMULATOR();
  int port = FreePort();
  Emulator emu(port);
  ASSERT_TRUE(emu.Start()) << "the emulator did not start on " << emu.Host();
  // Goes straight to the emulator, past the gate, so the topic can be created again while the
  // subscriber is still shut out.
  Admin admin(emu.Host());
  Names n;
  ASSERT_TRUE(admin.Create(n.project, n.topic, {n.sub}));

  // Declared after the emulator and before run, so teardown stops the subscriber first, then the
  // gate, then the emulator.
  Gate gate(port);
  auto w = std::make_shared<MemoryLogWriter>();
  auto s = NewPubSubSignalSubscriber(Context::Background(), PubSubConfig(n), Options(gate.Host(), w));
  ASSERT_TRUE(s);
  Running run;
  run.sub = std::move(*s);
  run.Start();
  ASSERT_TRUE(admin.Publish(n.project, n.topic, "before"));
  ASSERT_TRUE(run.sub->WorkAvailableCh().Wait(WithTimeout(Context::Background(), 20s).first));

  // Closed before the emulator stops, so no new connection can reach the next instance while its
  // subscription does not exist yet.
  gate.SetOpen(false);
  emu.Stop();
  // Proves that the subscriber met the outage; otherwise the restart could pass between two pulls
  // unnoticed.
  ASSERT_TRUE(Eventually([&] { return !LogRecords(*w, "pubsub pull failed, retrying").empty(); }));
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(admin.Create(n.project, n.topic, {n.sub}));
  gate.SetOpen(true);

  ASSERT_TRUE(admin.Publish(n.project, n.topic, "after"));
  ASSERT_TRUE(run.sub->WorkAvailableCh().Wait(WithTimeout(Context::Background(), 30s).first));
  // The outage did not come out of Receive as a failure, which would have ended Run.
  EXPECT_FALSE(run.result.has_value());  // Run is still going
  run.Stop();
  EXPECT_TRUE(run.result && IsCanceled(run.result->error()));
}

}  // namespace
}  // namespace pellora::runner
