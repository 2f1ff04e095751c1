/*
 * Checks the parts of the work loop that can be tested without a control plane: the wait after a
 * failed poll, the test for a local host, the health judgements, construction, and waiting for a
 * registration. Run is never called, so nothing here joins, registers or polls. The first three
 * call free functions or a plain struct with fixed inputs. The last two build loops through
 * NewWorkLoop with an injected runtime factory and an in-memory log.
 */
#include "runner/runtime/work_loop.h"

#include <gtest/gtest.h>

#include "support/fake_executor.h"

namespace pellora::runner {
namespace {

// A retryAfter of zero stands for a response without a server delay, so the function under test
// falls back to its own back-off.
Error HTTPError(int status, Duration retryAfter = Duration(0), std::string body = "") {
  HTTPStatusError h{"poll", status, retryAfter, body};
  return Error::WithDetail(h, h.Message());
}

// With a server delay, the wait is that delay held between 5 s and 300 s, and the next back-off is
// twice the wait, capped at 300 s: 1 s gives 5 s then 10 s, 900 s gives 300 s then 300 s. Without
// one, the back-off passed in is held between 30 s and 300 s instead. An error that is not rate
// limiting waits the fallback and resets the next back-off to 30 s, even from 120 s.
TEST(LeaseRetryDelay, RateLimitsAndPlainErrors) {
  struct Case {
    std::string name;
    Error err;
    Duration backoff, delay, next;
    bool limited;
  };
  std::vector<Case> cases{
      {"retry-after 1 raised to 5s", HTTPError(429, 1s), 30s, 5s, 10s, true},
      {"retry-after 900 lowered to 300s", HTTPError(429, 900s), 30s, 300s, 300s, true},
      {"retry-after 60", HTTPError(429, 60s), 30s, 60s, 120s, true},
      {"no header: the back-off", HTTPError(429), 30s, 30s, 60s, true},
      {"no header: doubled", HTTPError(429), 240s, 240s, 300s, true},
      {"no header: capped", HTTPError(429), 300s, 300s, 300s, true},
      {"no header: raised to the start", HTTPError(429), 1s, 30s, 60s, true},
      {"500 waits 2s", HTTPError(500), 120s, 2s, 30s, false},
      {"503 saying rate exceeded is not rate limiting", HTTPError(503, 0s, "Rate exceeded"), 60s, 2s, 30s, false},
      {"transport text, any case", Error("pull: RATE EXCEEDED for quota"), 60s, 60s, 120s, true},
      {"text status=429", Error("x: status=429"), 30s, 30s, 60s, true},
      {"plain error", Error("connection refused"), 30s, 2s, 30s, false},
  };
  for (const auto& c : cases) {
    auto d = LeaseRetryDelayForError(c.err, c.backoff, 2s);
    EXPECT_EQ(d.delay, c.delay) << c.name;
    EXPECT_EQ(d.next_backoff, c.next) << c.name;
    EXPECT_EQ(d.rate_limited, c.limited) << c.name;
  }
  // The whole back-off sequence without a server delay, reset by nothing in between.
  Duration b = 30s;
  std::vector<Duration> seen;
  // Feeds next_backoff into the following call, as a caller must for the wait to grow; the fifth
  // step would be 480 s and stops at 300 s.
  for (int i = 0; i < 6; ++i) {
    auto d = LeaseRetryDelayForError(HTTPError(429), b, 2s);
    seen.push_back(d.delay);
    b = d.next_backoff;
  }
  EXPECT_EQ(seen, (std::vector<Duration>{30s, 60s, 120s, 240s, 300s, 300s}));
  // A zero fallback does not mean an immediate retry: the wait becomes 2 s.
  EXPECT_EQ(LeaseRetryDelayForError(Error("x"), 30s, Duration(0)).delay, Duration(2s));
}

TEST(LocalControlPlane, Hosts) {
  struct Case {
    const char* url;
    bool local;
  };
  for (auto c : std::vector<Case>{{"http://localhost:8080", true},
                                  {"localhost:4444", true},
                                  {"http://127.0.1.1", true},
                                  {"https://build.local/api", true},
                                  {"http://controlplane:8080", true},
                                  {"http://host.docker.internal", true},
                                  {"http://[::1]:80", true},
                                  {"http://0.0.0.0", true},
                                  {"http://10.0.0.5", false},
                                  {"https://api.pellora.example", false},
                                  {"", false},
                                  {"   ", false}}) {
    EXPECT_EQ(isLikelyLocalControlPlane(c.url), c.local) << c.url;
  }
}

TEST(WorkLoopHealth, Judgements) {
  // A fixed time is passed to the judgements, so the results do not depend on the system clock.
  const SysTime now = SysTime(std::chrono::hours(500000));
  WorkLoopHealth h;
  h.alive = true;
  EXPECT_TRUE(h.Healthy(now));  // never polled
  // 11 minutes is 660 s, past the 600 s limit; the 9 minutes used further down are 540 s and
  // within it.
  h.last_poll_at = now - 11min;
  EXPECT_FALSE(h.Healthy(now));
  h.active_leases = 1;
  EXPECT_TRUE(h.Healthy(now));  // working
  h.active_leases = 0;
  h.last_poll_at = now - 9min;
  EXPECT_TRUE(h.Healthy(now));
  // A loop that is not alive is unhealthy however recent its last poll.
  h.alive = false;
  EXPECT_FALSE(h.Healthy(now));

  // alive is still false here, which shows that signal health is judged apart from the loop's own
  // health.
  EXPECT_TRUE(h.SignalHealthy(now));  // no subscriber
  h.signal_subscriber = SignalHealth{};
  EXPECT_TRUE(h.SignalHealthy(now));  // nothing received yet
  h.signal_subscriber->LastReceivedAt = now - 11min;
  EXPECT_FALSE(h.SignalHealthy(now));
  h.signal_subscriber->LastReceivedAt = now - 1min;
  EXPECT_TRUE(h.SignalHealthy(now));

  // The zero time is written out as year 1 rather than left out, whereas an absent subscriber
  // drops its key.
  auto j = WorkLoopHealthJson(WorkLoopHealth{true, SysTime{}, 2, std::nullopt});
  EXPECT_EQ(j.dump(), R"({"alive":true,"lastPollAt":"0001-01-01T00:00:00Z","activeLeases":2})");
}

// A runtime that the work loop cannot hand to the disk and cache managers.
class OtherRuntime final : public ContainerRuntime {
 public:
  ExecOutcome Execute(const Context&, std::string_view, std::string_view) const override { return {}; }
  ExecOutcome ExecuteWithOptions(const Context&, std::string_view, std::string_view,
                                 const ExecOptions&) const override {
    return {};
  }
  std::string Name() const override { return "Other"; }
  ContainerRuntimeType Type() const override { return "other"; }
};

TEST(NewWorkLoop, ConstructionErrorsAndSettings) {
  WorkLoopOptions o;
  o.logger = Logger(std::make_shared<MemoryLogWriter>());
  Config cfg;
  // Blanks count as not set. The URL has to be checked before the runtime is built, or a machine
  // without Docker or Podman would give another error.
  cfg.ControlPlaneURL = "  ";
  auto w = NewWorkLoop(cfg, o);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "CONTROLPLANE_URL not set");

  cfg.ControlPlaneURL = "http://127.0.0.1:1";
  o.runtime_factory = [](bool, bool) -> Result<std::shared_ptr<ContainerRuntime>> {
    return std::make_shared<OtherRuntime>();
  };
  w = NewWorkLoop(cfg, o);
  ASSERT_FALSE(w);
  // The text holds the qualified C++ type name, so renaming the class or moving it to another
  // namespace changes this expectation.
  EXPECT_EQ(w.error().Text(), "unsupported runtime type: pellora::runner::(anonymous namespace)::OtherRuntime");

  // Starts as true so that the later false proves the factory ran and was told not to pull.
  bool pullSeen = true;
  o.runtime_factory = [&](bool, bool pull) -> Result<std::shared_ptr<ContainerRuntime>> {
    pullSeen = pull;
    return std::make_shared<testsupport::FakeExecutor>(nullptr);
  };
  o.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "RUNNER_DOCKER_PULL") return std::string("true");  // only exactly "1" pulls
    return std::nullopt;
  };
  // Surrounding blanks are trimmed and "default" becomes "*", while the empty id used further down
  // stays empty.
  cfg.RunnerProjectID = " default ";
  cfg.Concurrency = 0;
  cfg.RunnerCapacity = 4;
  cfg.ControlPlaneToken = "  tok  ";
  w = NewWorkLoop(cfg, o);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_FALSE(pullSeen);
  EXPECT_EQ((*w)->client()->ProjectID(), "*");
  EXPECT_EQ((*w)->client()->Capacity(), 4);
  EXPECT_EQ((*w)->ControlPlaneToken(), "tok");
  EXPECT_EQ((*w)->ContainerRuntimeName(), "Fake");
  EXPECT_EQ((*w)->SignalDriverName(), "none");
  auto stats = (*w)->Stats();
  EXPECT_EQ(stats.concurrency, 0);  // as configured, though one attempt runs at a time
  EXPECT_EQ(WorkLoopStatsJson(stats).dump(), R"({"concurrency":0,"concurrencyMax":0,"activeWorkers":0,"activeTasks":[]})");

  // RunnerCapacity is still 4, so the capacity of 3 shows that a positive Concurrency takes
  // precedence; with 0 above, RunnerCapacity was used.
  cfg.Concurrency = 3;
  cfg.RunnerProjectID = "";
  w = NewWorkLoop(cfg, o);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->client()->Capacity(), 3);
  EXPECT_EQ((*w)->client()->ProjectID(), "");
}

// Since Run is not called, no result is ever published, and only the 20 ms deadline can end the
// wait.
TEST(WorkLoop, WaitForRegistrationEndsWithItsContext) {
  WorkLoopOptions o;
  o.logger = Logger(std::make_shared<MemoryLogWriter>());
  o.runtime_factory = [](bool, bool) -> Result<std::shared_ptr<ContainerRuntime>> {
    return std::make_shared<testsupport::FakeExecutor>(nullptr);
  };
  Config cfg;
  cfg.ControlPlaneURL = "http://127.0.0.1:1";
  auto w = NewWorkLoop(cfg, o);
  ASSERT_TRUE(w);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = (*w)->WaitForRegistration(ctx);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));
}

}  // namespace
}  // namespace pellora::runner
