/*
 * Checks the heartbeat, metrics and clean-up tasks, the gate between clean-up and attempts, and
 * the volume record, without a real control plane or container engine. A client that answers from
 * memory counts what it receives, and a shell script takes the engine's place and writes down its
 * command lines. Fixture ties client, log and options together, and CleanupFixture adds the
 * engine, volumes and gate. Loops run on their own threads, so tests poll with Eventually, then
 * call the stop function, which waits for the task, before they read the final state.
 */
#include "runner/runtime/background.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/engine_env.h"
#include "support/wait.h"

namespace pellora::runner {
namespace {

using testsupport::Eventually;
using testsupport::LogRecords;

// The status sits in the error's detail, not just its text, so the delay code can find both the
// 429 and the Retry-After. Zero means that the server named no delay, which leaves the choice to
// the doubling back-off.
Error RateLimited(Duration retry_after) {
  HTTPStatusError h;
  h.Operation = "report runner metrics";
  h.StatusCode = 429;
  h.RetryAfter = retry_after;
  return Error::WithDetail(h, h.Message());
}

Error ServerError() {
  HTTPStatusError h;
  h.Operation = "report runner metrics";
  h.StatusCode = 500;
  return Error::WithDetail(h, h.Message());
}

// Answers heartbeats and metrics reports from queues of canned results; everything else unused.
class FakeClient final : public ControlPlaneClient {
 public:
  Result<std::string> RegisterRunner(const Context&) override { return Fail("unused"); }
  Status Heartbeat(const Context& ctx, std::string_view runnerID) override {
    std::lock_guard l(mu);
    heartbeats++;
    last_runner = runnerID;
    // Stores the time left rather than the deadline, so a call limited to 1 s records slightly
    // under 1 s. Tests therefore compare against a range or a lower bound.
    if (auto d = ctx.Deadline()) heartbeat_limit = *d - SteadyNow();
    if (heartbeat_fails) return Fail("connection refused");
    return {};
  }
  Result<std::optional<Lease>> Poll(const Context&, std::string_view, int64_t) override { return Fail("unused"); }
  Status DeregisterRunner(const Context&, std::string_view) override { return Fail("unused"); }
  Status ReportAttempt(const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
                       std::string_view, std::string_view, const std::vector<Artifact>&,
                       const ContainerResourceUsage*) override {
    return Fail("unused");
  }
  Status FlushAttemptLog(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Fail("unused");
  }
  Result<std::vector<PresignedUpload>> PresignUploadArtifacts(const Context&, std::string_view, std::string_view,
                                                              const std::optional<std::vector<ArtifactUpload>>&) override {
    return Fail("unused");
  }
  Status PushLogLines(const Context&, std::string_view, std::string_view, const std::vector<LogLine>&, bool) override {
    return Fail("unused");
  }
  Status ReportRunnerMetrics(const Context&, std::string_view runnerID, const StringMap& resource,
                             const std::vector<RunnerMetric>& metrics) override {
    std::lock_guard l(mu);
    reports++;
    last_runner = runnerID;
    last_resource = resource;
    last_metric_count = metrics.size();
    // An exhausted queue means success, so a test queues results only as far as the last one it
    // cares about. Results are taken from the front, one per report.
    if (metric_results.empty()) return {};
    auto r = metric_results.front();
    metric_results.erase(metric_results.begin());
    if (r) return Fail(*r);
    return {};
  }

  int Heartbeats() {
    std::lock_guard l(mu);
    return heartbeats;
  }
  int Reports() {
    std::lock_guard l(mu);
    return reports;
  }

  // Guards the fields below while a loop is running. Tests read some of them without it, but only
  // after stop() has waited for the task, or after Heartbeats() took the lock and saw the beat
  // that wrote them.
  std::mutex mu;
  int heartbeats = 0;
  int reports = 0;
  bool heartbeat_fails = false;
  Duration heartbeat_limit{0};
  std::string last_runner;
  StringMap last_resource;
  size_t last_metric_count = 0;
  std::vector<std::optional<Error>> metric_results;  // nullopt: success
};

// One metric is enough to make the snapshot non-empty; with an empty one no report would reach the
// client.
RunnerMetricSnapshot OneMetric(Duration) {
  RunnerMetricSnapshot s;
  s.Resource = {{"service.name", "pellora-agent"}};
  s.Metrics.push_back(RunnerMetric{"agent.process.goroutines", "count", "gauge", 3, SysTime{}, {}});
  return s;
}

// Each Opts() call returns fresh options that share this fixture's client and log, so a test can
// run several BackgroundTasks and still read the totals in one place.
struct Fixture {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<MemoryLogWriter> logs = std::make_shared<MemoryLogWriter>();
  BackgroundOptions Opts() {
    BackgroundOptions o;
    o.client = client;
    o.runner_id = "r1";
    o.snapshot = OneMetric;
    o.log = Logger(logs, LogLevel::kDebug);
    return o;
  }
};

TEST(MetricsRetryDelayTest, BackOffAndServerDelays) {
  // 429 without a delay on every report: 60 s doubling to 600 s.
  Duration backoff = 60s;
  std::vector<Duration> delays;
  for (int i = 0; i < 6; ++i) {
    auto d = MetricsRetryDelayForError(RateLimited(0s), backoff, 30s);
    EXPECT_TRUE(d.rate_limited);
    delays.push_back(d.delay);
    // Feeds the result back as the loop does. The fifth delay shows the bound: 480 s doubled is
    // 960 s, cut to 600 s, and it stays there.
    backoff = d.next_backoff;
  }
  EXPECT_EQ(delays, (std::vector<Duration>{60s, 120s, 240s, 480s, 600s, 600s}));

  struct Case {
    std::string name;
    Error err;
    Duration want_delay, want_next;
    bool want_limited;
  };
  // Every case starts from a 60 s back-off and a 30 s interval. A server delay replaces the
  // back-off, and the next one doubles the delay actually used: 3 s becomes 10 s, then 20 s, not
  // 120 s. 2000 s is cut to 600 s, and so is its double. The "Rate Exceeded" case has no HTTP
  // detail, so the text alone marks it as rate limited and it waits the 60 s back-off.
  const std::vector<Case> cases = {
      {"retry-after 3 is raised to 10 s", RateLimited(3s), 10s, 20s, true},
      {"retry-after above the bound", RateLimited(2000s), 600s, 600s, true},
      {"server error: regular interval", ServerError(), 30s, 60s, false},
      {"rate exceeded in the text", Error("quota: Rate Exceeded"), 60s, 120s, true},
      {"plain failure", Error("connection refused"), 30s, 60s, false},
  };
  for (const auto& c : cases) {
    auto d = MetricsRetryDelayForError(c.err, 60s, 30s);
    EXPECT_EQ(d.delay, c.want_delay) << c.name;
    EXPECT_EQ(d.next_backoff, c.want_next) << c.name;
    EXPECT_EQ(d.rate_limited, c.want_limited) << c.name;
  }
}

TEST(HeartbeatTest, IntervalAndPerCallLimit) {
  EXPECT_EQ(heartbeatInterval(0s), 300s);
  EXPECT_EQ(heartbeatInterval(-1s), 300s);
  EXPECT_EQ(heartbeatInterval(500ms), 500ms);
  EXPECT_EQ(heartbeatCallTimeout(500ms), 1s);
  // Zero is first read as the 300 s default and then cut to 10 s; clamping the raw zero would have
  // given 1 s.
  EXPECT_EQ(heartbeatCallTimeout(0s), 10s);
  EXPECT_EQ(heartbeatCallTimeout(5s), 5s);
  EXPECT_EQ(heartbeatCallTimeout(600s), 10s);
}

TEST(HeartbeatTest, BeatsAtOnceThenEveryIntervalAndLogsFailures) {
  Fixture f;
  f.client->heartbeat_fails = true;
  BackgroundTasks bg(f.Opts());
  StopFunc stop = bg.StartHeartbeatLoop(Context::Background(), 20ms);
  ASSERT_TRUE(Eventually([&] { return f.client->Heartbeats() >= 3; }));
  stop();
  stop();
  const int after_stop = f.client->Heartbeats();
  // The 20 ms interval is raised to the 1 s minimum for the call limit. The lower bound of 500 ms
  // leaves room for a slow machine while still ruling out a limit of 20 ms.
  EXPECT_LE(f.client->heartbeat_limit, 1s);
  EXPECT_GT(f.client->heartbeat_limit, 500ms);
  auto warn = LogRecords(*f.logs, "runner heartbeat failed");
  ASSERT_FALSE(warn.empty());
  EXPECT_EQ(warn[0]["runner_id"], "r1");
  EXPECT_EQ(warn[0]["error"], "connection refused");
  // More than two intervals pass, enough for a task that survived stop() to show itself by another
  // beat.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.client->Heartbeats(), after_stop);
}

// Zero turns into an interval of 300 s, so the first beat is the only one within the test, and its
// limit is the 10 s maximum, of which more than 9 s must be left on arrival.
TEST(HeartbeatTest, ZeroIntervalBeatsOnceAndEndsWithTheContext) {
  Fixture f;
  BackgroundTasks bg(f.Opts());
  auto [ctx, cancel] = WithCancel(Context::Background());
  StopFunc stop = bg.StartHeartbeatLoop(ctx, 0s);
  ASSERT_TRUE(Eventually([&] { return f.client->Heartbeats() == 1; }));
  EXPECT_EQ(f.client->heartbeat_limit > 9s, true);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.client->Heartbeats(), 1);
  cancel();
  stop();  // returns at once: the task already ended with its context
}

// Runs the metrics loop with recorded instead of real waits, until `reports` reports were made.
std::vector<Duration> RunMetricsLoop(Fixture& f, Duration interval, int reports) {
  BackgroundTasks bg(f.Opts());
  std::mutex mu;
  std::vector<Duration> delays;
  bg.SetMetricsSleeper([&](const Context& ctx, Duration d) {
    std::lock_guard l(mu);
    delays.push_back(d);
    // The sleeper is asked for a wait after each report, so returning false at the last wanted
    // delay ends the loop with exactly `reports` reports made.
    return static_cast<int>(delays.size()) < reports && !ctx.Done();
  });
  StopFunc stop = bg.StartMetricsLoop(Context::Background(), interval);
  // Expects rather than asserts: a fatal assertion cannot be used in a function that returns a
  // value, and stop() below has to run even when the wait fails.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return static_cast<int>(delays.size()) >= reports;
  }));
  // Must precede the return. The sleeper refers to mu and delays, which are destroyed before bg,
  // so the task has to be over by then; it also makes reading delays without the lock sound.
  stop();
  return delays;
}

TEST(MetricsLoopTest, RateLimitBackOffThenRegularInterval) {
  Fixture f;
  for (int i = 0; i < 6; ++i) f.client->metric_results.push_back(RateLimited(0s));
  f.client->metric_results.push_back(std::nullopt);
  f.client->metric_results.push_back(RateLimited(3s));
  f.client->metric_results.push_back(ServerError());
  auto delays = RunMetricsLoop(f, 45s, 9);
  // Six limited reports climb to the bound, the success returns to the 45 s interval, Retry-After
  // 3 s is raised to 10 s, and the server error waits the plain interval again.
  EXPECT_EQ(delays, (std::vector<Duration>{60s, 120s, 240s, 480s, 600s, 600s, 45s, 10s, 45s}));
  EXPECT_EQ(f.client->Reports(), 9);
  EXPECT_EQ(f.client->last_runner, "r1");
  EXPECT_EQ(f.client->last_metric_count, 1u);

  auto limited = LogRecords(*f.logs, "runner metrics rate limited; backing off");
  // Six reports without a server delay and the one with 3 s make seven; the last record shows the
  // raised 10 s. The server error is logged under the other message.
  ASSERT_EQ(limited.size(), 7u);
  EXPECT_EQ(limited[0]["level"], "WARN");
  EXPECT_EQ(limited[0]["delay"], "1m0s");
  EXPECT_EQ(limited[6]["delay"], "10s");
  auto failed = LogRecords(*f.logs, "runner metrics report failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["runner_id"], "r1");
}

TEST(MetricsLoopTest, NothingIsSentWithoutRunnerIDOrMetrics) {
  Fixture f;
  auto opts = f.Opts();
  opts.runner_id = "  ";
  {
    BackgroundTasks bg(opts);
    EXPECT_TRUE(bg.reportRunnerMetrics(Context::Background()));
  }
  opts = f.Opts();
  opts.snapshot = [](Duration) { return RunnerMetricSnapshot{}; };
  {
    BackgroundTasks bg(opts);
    EXPECT_TRUE(bg.reportRunnerMetrics(Context::Background()));
  }
  // Has to come before the loop run below, which uses the same client and does send a report.
  EXPECT_EQ(f.client->Reports(), 0);
  // A non-positive interval means 30 s.
  auto delays = RunMetricsLoop(f, 0s, 1);
  EXPECT_EQ(delays, (std::vector<Duration>{30s}));
}

TEST(AttemptGateTest, CleanupSkipsWhileAttemptsHoldAndAttemptsWaitForCleanup) {
  AttemptGate gate;
  {
    auto hold = gate.Enter(Context::Background());
    ASSERT_TRUE(hold);
    auto second = gate.Enter(Context::Background());  // attempts share the gate
    ASSERT_TRUE(second);
    EXPECT_EQ(gate.Holders(), 2u);
    // The attempt to take the gate returns at once instead of queueing behind the two holds, which
    // end with this block.
    EXPECT_FALSE(gate.TryExclusive());
  }
  EXPECT_EQ(gate.Holders(), 0u);

  auto exclusive = gate.TryExclusive();
  ASSERT_TRUE(exclusive);
  EXPECT_FALSE(gate.TryExclusive());
  // An attempt arriving during the pass waits for it, or for its own context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto timed_out = gate.Enter(ctx);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(IsDeadlineExceeded(timed_out.error()));

  std::atomic<bool> entered{false};
  std::thread attempt([&] {
    auto h = gate.Enter(Context::Background());
    // The hold lives only as long as this lambda, which is why the gate has no holders again after
    // the join.
    entered = h.has_value();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(entered.load());
  // Ends the pass and wakes the waiting attempt. It must come before the join: the attempt's
  // context has no end, so joining first would wait forever.
  exclusive.reset();
  attempt.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(gate.Holders(), 0u);
}

// A stand-in engine: records each command line and answers like the engine would.
class FakeEngine {
 public:
  FakeEngine() {
    record_ = (dir_ / "calls.txt").string();
    bin_ = (dir_ / "engine").string();
    std::ofstream f(bin_);
    // Each call appends its arguments as one line, then picks an answer. The busy volume's pattern
    // stands before the general 'volume rm ' one because the shell takes the first match. Busy
    // removal and image prune exit with 1, the container prune reclaims 0B, and only the volume
    // prune reports space gained, so one pass meets each outcome.
    f << "#!/bin/sh\n"
      << "echo \"$*\" >> '" << record_ << "'\n"
      << "case \"$*\" in\n"
      << "  'volume rm px-ws-busy') echo 'Error: volume is being used' >&2; exit 1 ;;\n"
      << "  'volume rm '*) echo \"$3\" ;;\n"
      << "  'container prune -f'*) echo 'Total reclaimed space: 0B' ;;\n"
      << "  'volume prune -f'*) printf 'Deleted Volumes:\\nv1\\n\\nTotal reclaimed space: 1.2kB\\n' ;;\n"
      << "  'image prune'*) echo 'boom' >&2; exit 1 ;;\n"
      << "esac\n";
    // Closed before the script is first run: the text must be flushed, and Linux refuses to
    // execute a file that is still open for writing.
    f.close();
    ::chmod(bin_.c_str(), 0755);
  }
  const std::string& Bin() const { return bin_; }
  std::vector<std::string> Calls() const {
    // The record file does not exist until the engine is first called; opening it then fails and
    // the list comes back empty, which is what tests for "no command" rely on.
    std::ifstream f(record_);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

 private:
  testsupport::TempDir dir_;
  std::string record_;
  std::string bin_;
};

// Volumes and gate are shared with the tasks under test, so a test can record volumes or hold the
// gate from outside and look at what a pass left behind.
struct CleanupFixture : Fixture {
  FakeEngine engine;
  std::shared_ptr<WorkspaceVolumes> volumes = std::make_shared<WorkspaceVolumes>();
  std::shared_ptr<AttemptGate> gate = std::make_shared<AttemptGate>();
  BackgroundOptions CleanupOpts(std::string runtime) {
    auto o = Opts();
    o.runtime_type = std::move(runtime);
    o.engine_bin = engine.Bin();
    o.agent_identity = "0123456789ab";
    o.workspace_volumes = volumes;
    o.gate = gate;
    return o;
  }
};

TEST(VolumeCleanupTest, SweepKeepsBusyVolumesAndPruneLogsOnlyWhatReclaimedSpace) {
  CleanupFixture f;
  f.volumes->Record("run-1", "px-ws-free");
  f.volumes->Record("run-2", "px-ws-busy");
  BackgroundTasks bg(f.CleanupOpts("docker"));
  EXPECT_TRUE(bg.cleanupPass(Context::Background()));
  // The prunes take only what carries the agent's label; cache volumes lack the prunable one.
  EXPECT_EQ(f.engine.Calls(),
            (std::vector<std::string>{"volume rm px-ws-free", "volume rm px-ws-busy",
                                      "container prune -f --filter label=io.pellora.agent=0123456789ab",
                                      "volume prune -f --filter label=io.pellora.agent.prunable=0123456789ab",
                                      "image prune -f --filter until=4h"}));
  // The entry goes only when the engine removed the volume. The busy one stays recorded, so a
  // later pass can try it again.
  EXPECT_EQ(f.volumes->Snapshot(), (std::map<std::string, std::string>{{"run-2", "px-ws-busy"}}));
  auto swept = LogRecords(*f.logs, "volume sweep cleaned up orphaned volumes");
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0]["count"], 1);
  EXPECT_TRUE(LogRecords(*f.logs, "docker container prune").empty());  // 0B reclaimed
  EXPECT_TRUE(LogRecords(*f.logs, "docker image prune").empty());      // failed
  auto pruned = LogRecords(*f.logs, "docker volume prune");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0]["output"], "Deleted Volumes:\nv1\n\nTotal reclaimed space: 1.2kB");
}

// Without an identity nothing on the engine is known to be the agent's: only the dangling-image
// prune runs, never an unfiltered container or volume prune.
TEST(VolumeCleanupTest, WithoutAnIdentityOnlyImagesArePruned) {
  CleanupFixture f;
  auto o = f.CleanupOpts("docker");
  o.agent_identity.clear();
  BackgroundTasks bg(o);
  // Called directly, without the sweep, so the list holds prune commands only.
  bg.pruneDockerResources(Context::Background());
  EXPECT_EQ(f.engine.Calls(), (std::vector<std::string>{"image prune -f --filter until=4h"}));
}

TEST(VolumeCleanupTest, PodmanRunsNoCommand) {
  CleanupFixture f;
  f.volumes->Record("run-1", "px-ws-free");
  BackgroundTasks bg(f.CleanupOpts("podman"));
  // True means that the gate was free and the pass was not skipped, not that anything was removed:
  // the volume stays recorded.
  EXPECT_TRUE(bg.cleanupPass(Context::Background()));
  EXPECT_EQ(bg.sweepOrphanedVolumes(Context::Background()), 0);
  bg.pruneDockerResources(Context::Background());
  EXPECT_TRUE(f.engine.Calls().empty());
  EXPECT_EQ(f.volumes->Size(), 1u);
}

TEST(VolumeCleanupTest, PassIsSkippedWhileAnAttemptHoldsTheGate) {
  CleanupFixture f;
  f.volumes->Record("run-1", "px-ws-free");
  BackgroundTasks bg(f.CleanupOpts("docker"));
  {
    auto hold = f.gate->Enter(Context::Background());
    ASSERT_TRUE(hold);
    EXPECT_FALSE(bg.cleanupPass(Context::Background()));
    EXPECT_TRUE(f.engine.Calls().empty());
    auto skipped = LogRecords(*f.logs, "volume cleanup skipped; attempts in progress");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["attempts"], 1);
  }
  // The hold ended with the block above, so the same object now gets its turn and sweeps the
  // volume.
  EXPECT_TRUE(bg.cleanupPass(Context::Background()));
  EXPECT_EQ(f.volumes->Size(), 0u);
}

TEST(VolumeCleanupTest, LoopRunsAfterOnePeriodAndStops) {
  CleanupFixture f;
  f.volumes->Record("run-1", "px-ws-free");
  BackgroundTasks bg(f.CleanupOpts("docker"));
  StopFunc stop = bg.StartVolumeCleanupLoop(Context::Background(), 300ms);
  EXPECT_TRUE(f.engine.Calls().empty());  // not at once
  // Four calls make up one full pass here: one volume removal and three prunes. Since the removal
  // comes first, it is already done when the fourth call appears.
  ASSERT_TRUE(Eventually([&] { return f.engine.Calls().size() >= 4; }));
  stop();
  EXPECT_EQ(f.engine.Calls().front(), "volume rm px-ws-free");
  EXPECT_EQ(f.volumes->Size(), 0u);
}

TEST(WorkspaceVolumesTest, RemoveIfOnlyForTheSameVolume) {
  WorkspaceVolumes v;
  v.Record("run", "a");
  // The second record for a run replaces the first, so removal by the old name "a" must fail and
  // leave "b" in place. This protects a newer lease's volume from a sweep working on an older
  // snapshot.
  v.Record("run", "b");
  EXPECT_FALSE(v.RemoveIf("run", "a"));
  EXPECT_TRUE(v.RemoveIf("run", "b"));
  EXPECT_EQ(v.Size(), 0u);
}

}  // namespace
}  // namespace pellora::runner
