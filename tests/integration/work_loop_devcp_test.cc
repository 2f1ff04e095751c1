// The work loop and lease execution against the development control plane, with an executor that
// runs a function instead of a container.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/task_group.h"
#include "runner/container/engine_cli.h"
#include "runner/container/executor.h"
#include "runner/runtime/log_pipeline.h"
#include "runner/runtime/work_loop.h"
#include "support/engine_env.h"
#include "support/fake_executor.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

using runner::ExecOptions;
using runner::ExecOutcome;
using testsupport::Eventually;
using testsupport::LogRecords;

// Intervals shrink to milliseconds so that retries, back-offs and clean-ups finish within a test's
// waits. Both loggers write to the same `logs`, which tests search with LogRecords() and
// TearDown() prints on failure.
runner::WorkLoopOptions FastOptions(std::shared_ptr<MemoryLogWriter> logs) {
  runner::WorkLoopOptions o;
  // With no signal arriving, the loop still polls about this often. Tests that claim "no poll goes
  // out" sleep longer than this, so a watchdog poll would have shown up.
  o.signal_watchdog = 200ms;
  o.poll_error_delay = 20ms;
  // These limits fix the delays that the rate-limit test compares exactly: 50 ms doubling to 100
  // and 200 ms. A server delay of 1 s lies between the server minimum of 10 ms and the maximum of
  // 2 s, so neither bound changes it.
  o.rate_limit_initial = 50ms;
  o.rate_limit_max = 2s;
  o.rate_limit_server_min = 10ms;
  o.deregister_timeout = 2s;
  o.shutdown_cleanup_timeout = 2s;
  o.lease.report_retry_delay = 5ms;
  o.lease.report_retry_max_delay = 20ms;
  o.lease.log_flush_waits = {5ms, 10ms};
  o.lease.log_forward_interval = 20ms;
  o.sse.InitialBackoff = 20ms;
  o.sse.MaxBackoff = 100ms;
  o.sse.InstantThreshold = 50ms;
  o.sse.logger = Logger(logs, LogLevel::kDebug);
  // The lookup finds no variable, so settings on the host that runs the test do not reach the loop
  // through it.
  o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  o.logger = Logger(logs, LogLevel::kDebug);
  return o;
}

// Runs one work loop on a background task against an in-process control plane. A test sets `cfg`,
// `opts` and `handler`, then calls Start(), enqueues work, and compares what devcp recorded with
// what the handler returned. Changes to `cfg` and `opts` must come before Build(), which passes
// them to the loop.
class WorkLoopDevcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devcp::Options o;
    o.sweep_interval = 100ms;
    cp = std::make_unique<devcp::DevControlPlane>(o);
    ASSERT_TRUE(cp->Start());
    // The URL is read after Start() has succeeded, since the loop needs the address of a running
    // server.
    cfg.ControlPlaneURL = cp->BaseURL();
    cfg.RunnerProjectID = "p1";
    cfg.RunnerPoolName = "default";
    cfg.Concurrency = 1;
    cfg.AcceptingWork = true;
    // An hour keeps heartbeats and metrics reports out of the request log for the length of a
    // test. The metrics test shortens both.
    cfg.HeartbeatEvery = 1h;
    cfg.MetricsReportEvery = 1h;
    cfg.StateDir = state.str();
    opts = FastOptions(logs);
  }
  // The loop stops first, while the control plane still answers, so that it can deregister. The
  // log is printed after that, so it includes the shutdown.
  void TearDown() override {
    Stop();
    if (HasFailure()) std::cerr << logs->Text();
    if (cp) {
      EXPECT_TRUE(cp->Shutdown(5s));
    }
  }

  // Builds the loop with the fake executor running `handler`.
  void Build() {
    exec = std::make_shared<testsupport::FakeExecutor>(
        [this](const Context& ctx, std::string_view image, std::string_view inputs, const ExecOptions& o) {
          // The handler is looked up at each call, not when the executor is built, so a test may
          // assign it after Build(). Assign it before work is queued, because the call comes from
          // the loop's side.
          return handler(ctx, image, inputs, o);
        });
    // Both flags are ignored and the same executor is returned each time, so `exec` stays the one
    // the loop uses.
    opts.runtime_factory = [e = exec](bool, bool) -> Result<std::shared_ptr<runner::ContainerRuntime>> { return e; };
    auto w = runner::NewWorkLoop(cfg, opts);
    ASSERT_TRUE(w) << w.error().Text();
    loop = *w;
    loop->SetLogRegistry(registry);
    loop->SetOnAttemptDone([this] { attempts_done.fetch_add(1); });
  }
  void Start() {
    // A loop that exists already is kept. Tests that need it before it runs, to set a hook or ask
    // for a drain, call Build() themselves first, and UseFakeEngine() relies on this to keep its
    // own loop.
    if (!loop) Build();
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    // `result` is written on the background task, so read it after tg.Wait() or Stop(), not while
    // the loop may still run.
    tg.Go("work-loop", [this] { result = loop->Run(ctx); });
  }
  // Cancels the loop and waits for Run() to return. Tests may call it and TearDown() calls it
  // again; `cancel` is empty when Start() was never reached.
  void Stop() {
    if (cancel) cancel();
    tg.Wait();
  }
  // Waits up to 10 s for the loop to register. A failure is recorded but does not end the test,
  // and the caller then gets an empty id. Tests that expect registration to fail must call
  // WaitForRegistration() directly.
  std::string Registered() {
    auto [wctx, wcancel] = WithTimeout(Context::Background(), 10s);
    CancelOnExit g(wcancel);
    auto r = loop->WaitForRegistration(wctx);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? r->runner_id : "";
  }
  // The latest attempt of the run once it has been reported.
  Result<devcp::AttemptView> Report(const std::string& run_id, Duration limit = 20s) {
    std::optional<devcp::AttemptView> got;
    Eventually(
        [&] {
          auto run = cp->Run(run_id);
          // A run has no attempt until the loop has leased it, so an empty list means "not yet"
          // and not an error.
          if (!run || run->attempt_ids.empty()) return false;
          auto a = cp->Attempt(run->attempt_ids.back());
          // The view is a snapshot from the moment the report was seen. Anything that arrives
          // later, such as the end of the live log, needs a fresh cp->Attempt() call.
          if (a && a->report) got = std::move(*a);
          return got.has_value();
        },
        limit);
    if (!got) return Fail("no report for run " + run_id);
    return *got;
  }
  // Builds the result of a finished container. The clean-up adds one to `cleanups`, so a test can
  // tell that it ran, and that it ran once.
  static ExecOutcome Exited(int code, std::string outputs, std::shared_ptr<std::atomic<int>> cleanups) {
    ExecOutcome out;
    out.Result.ExitCode = code;
    out.Result.Outputs = std::move(outputs);
    // This text differs from what handlers send through LogSink, so a test can tell the log
    // flushed at the end from the lines streamed live.
    out.Result.Logs = "[2026-01-01T00:00:00Z stdout] hello\n";
    out.Result.Cleanup = testsupport::CountingCleanup(std::move(cleanups));
    return out;
  }

  std::shared_ptr<MemoryLogWriter> logs = std::make_shared<MemoryLogWriter>();
  std::unique_ptr<devcp::DevControlPlane> cp;
  testsupport::TempDir state;
  runner::Config cfg;
  runner::WorkLoopOptions opts;
  // Unless a test replaces it, a task succeeds at once with an empty output object. The lambda
  // reads `cleanups` when it is called, so it does not matter that the member is declared further
  // down.
  testsupport::FakeExecutor::Handler handler = [this](const Context&, std::string_view, std::string_view,
                                                      const ExecOptions&) { return Exited(0, "{}", cleanups); };
  std::shared_ptr<testsupport::FakeExecutor> exec;
  std::shared_ptr<runner::LogRegistry> registry = std::make_shared<runner::LogRegistry>();
  std::shared_ptr<runner::WorkLoop> loop;
  // Shared, because each outcome's clean-up function holds its own reference to the counter.
  std::shared_ptr<std::atomic<int>> cleanups = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> attempts_done{0};
  Context ctx = Context::Background();
  CancelFunc cancel;
  TaskGroup tg;
  // Empty until Run() returns, which lets a test tell "still running" from "ended with an error".
  std::optional<Status> result;
};

// Follows one attempt both ways: inputs and secrets into the executor, then outputs, artifact,
// logs and resource figures back to the control plane.
TEST_F(WorkLoopDevcpTest, SuccessWithOutputsArtifactLiveLogAndFigures) {
  testsupport::TempDir artifacts;
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the handler names its directory.
  std::ofstream(artifacts / "report.txt") << "artifact body";
  std::map<std::string, std::string> secretsSeen;
  handler = [&](const Context&, std::string_view, std::string_view inputs, const ExecOptions& o) {
    secretsSeen = o.SecretEnv;
    EXPECT_EQ(inputs, R"({"n":1})");
    // These two lines take the live path and show up in `log_lines`; the flushed log comes from
    // Result.Logs instead.
    o.LogSink(runner::LogLine{SystemClock::Instance().Now(), "stdout", "first"});
    o.LogSink(runner::LogLine{SystemClock::Instance().Now(), "stderr", "second"});
    auto out = Exited(0, R"({"answer":42})", cleanups);
    out.Result.ArtifactsDir = artifacts.str();
    out.Result.ResourceUsage.Samples = 1;
    // 5u << 20 is 5242880 bytes. The report carries that number unchanged, while the "attempt
    // finished" log record gives it as 5 in `peak_memory_mb`.
    out.Result.ResourceUsage.PeakMemoryBytes = 5u << 20;
    out.Result.ResourceUsage.CPUSamples = {3.5};
    return out;
  };
  Start();
  auto rid = Registered();
  auto task = cp->Enqueue({.inputs_json = R"({"n":1})", .secrets = {{"API_KEY", "abcd1234"}}});
  auto a = Report(task.run_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "SUCCEEDED");
  ASSERT_TRUE(a->report);
  const auto& r = *a->report;
  EXPECT_EQ(r["outputs"]["answer"], 42);
  // The CPU samples travel inside the outputs, under `_resourceUsage`, and are left out of the
  // report's own `resourceUsage`.
  EXPECT_EQ(r["outputs"]["_resourceUsage"]["cpuSamples"].size(), 1u);
  EXPECT_FALSE(r["resourceUsage"].contains("cpuSamples"));
  EXPECT_EQ(r["resourceUsage"]["peakMemoryBytes"], 5u << 20);
  ASSERT_EQ(a->artifacts.size(), 1u);
  EXPECT_TRUE(a->artifacts[0].uploaded);
  EXPECT_EQ(a->artifacts[0].data, "artifact body");
  ASSERT_EQ(r["artifacts"].size(), 1u);
  EXPECT_EQ(r["artifacts"][0]["sha256"], a->artifacts[0].sha256);
  EXPECT_EQ(r["artifacts"][0]["path"], "report.txt");
  EXPECT_EQ(secretsSeen, (std::map<std::string, std::string>{{"API_KEY", "abcd1234"}}));
  // The live log may be closed after the report arrives, so wait for it and then take a new view;
  // the one in `a` may be too early.
  ASSERT_TRUE(Eventually([&] { return cp->Attempt(a->attempt_id)->log_done; }));
  auto view = *cp->Attempt(a->attempt_id);
  ASSERT_EQ(view.log_lines.size(), 2u);
  EXPECT_EQ(view.log_lines[1].text, "second");
  EXPECT_EQ(view.flushed_log, std::optional<std::string>("[2026-01-01T00:00:00Z stdout] hello\n"));

  // The hook and the clean-up can come after the report has been received, so both counters are
  // waited for before the idle state is checked.
  ASSERT_TRUE(Eventually([&] { return attempts_done.load() == 1 && cleanups->load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return loop->Stats().active_workers == 0; }));
  auto g = loop->RuntimeGauges();
  EXPECT_EQ(g.attemptsFinishedByStatus["SUCCEEDED"], 1u);
  EXPECT_EQ(g.signalDriver, "sse");
  // A finished attempt must leave the registry, or its live log would stay reachable after the
  // work is over.
  EXPECT_EQ(registry->Get(a->attempt_id), nullptr);
  auto fin = LogRecords(*logs, "attempt finished");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0]["peak_memory_mb"], 5);
  EXPECT_EQ(fin[0]["artifact_count"], 1);
  EXPECT_EQ(loop->RunnerID(), rid);
}

TEST_F(WorkLoopDevcpTest, OutcomesOfExitCodeAndNonObjectOutputs) {
  handler = [&](const Context&, std::string_view, std::string_view inputs, const ExecOptions&) {
    // The input picks the case: {"exit":2} gives a failing exit code with valid outputs, anything
    // else gives exit code 0 with text that does not parse as JSON.
    return inputs == R"({"exit":2})" ? Exited(2, "{}", cleanups) : Exited(0, "plain text, not JSON", cleanups);
  };
  Start();
  Registered();
  auto failing = cp->Enqueue({.inputs_json = R"({"exit":2})"});
  auto a = Report(failing.run_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "FAILED");
  EXPECT_EQ((*a->report)["error"], "task exit code 2");

  // The default inputs do not match {"exit":2}, so this run takes the plain-text branch.
  // Unparsable output does not fail the attempt; it is wrapped under `_raw`.
  auto text = cp->Enqueue({});
  auto b = Report(text.run_id);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->state, "SUCCEEDED");
  EXPECT_EQ((*b->report)["outputs"]["_raw"], "plain text, not JSON");
  EXPECT_EQ(b->report_count, 1);  // accepted at the first try
}

TEST_F(WorkLoopDevcpTest, CancelFromTheControlPlaneAndLeaseRenewal) {
  opts.lease.renew_every = 30ms;
  std::atomic<bool> running{false};
  // The handler returns exit code 0 once its context ends, yet the attempt must be CANCELED: the
  // control plane's cancel outweighs the exit code.
  handler = [&](const Context& c, std::string_view, std::string_view, const ExecOptions&) {
    running = true;
    c.Wait();
    return Exited(0, "{}", cleanups);
  };
  Start();
  Registered();
  auto task = cp->Enqueue({});
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit g(wcancel);
  auto leased = cp->WaitForLease(wctx, task.run_id);
  ASSERT_TRUE(leased);
  // Two renewals at 30 ms apart show that the lease is kept alive while the task runs. Waiting for
  // `running` as well makes sure the cancel reaches a task that has started.
  ASSERT_TRUE(Eventually([&] { return running.load() && cp->Attempt(leased->attempt_id)->renewals >= 2; }));
  ASSERT_TRUE(cp->CancelAttempt(leased->attempt_id));
  auto a = cp->WaitForReport(wctx, leased->attempt_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "CANCELED");
  EXPECT_EQ((*a->report)["error"], "attempt canceled by control plane");
  ASSERT_TRUE(Eventually([&] { return cleanups->load() == 1; }));
}

TEST_F(WorkLoopDevcpTest, RateLimitedPollsBackOffAndHonourRetryAfter) {
  cfg.RunnerProjectID = "default";  // registers as "*"
  Start();
  Registered();
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 20s);
  CancelOnExit g(wcancel);
  // Collects the delays in the order they were logged, so the final comparison checks the sequence
  // as well as the values.
  auto delays = [&] {
    std::vector<std::string> out;
    for (const auto& w : LogRecords(*logs, "lease rate limited; backing off")) out.push_back(w["delay"]);
    return out;
  };
  // Waits for a poll newer than the call that was answered with 200, stepping over refused ones by
  // their sequence number. It returns false if the wait itself fails. The test needs such a poll
  // between the two faults, because a success is what resets the back-off.
  auto pollAnswered = [&] {
    auto seq = cp->Requests().back().seq;
    while (true) {
      auto r = cp->WaitForRequest(wctx, "POST", "/api/runners/*/poll", seq);
      if (!r || r->status == 200) return bool(r);
      seq = r->seq;
    }
  };
  ASSERT_TRUE(cp->WaitForRequest(wctx, "POST", "/api/runners/*/poll"));
  // Without a server delay the back-off starts at its first value and doubles.
  cp->InjectFault({.path = "/api/runners/*/poll", .times = 3, .status = 429});
  // Three refusals give 50, 100 and 200 ms. The second fault adds two more entries, hence the wait
  // for five below.
  ASSERT_TRUE(Eventually([&] { return delays().size() >= 3; }, 15s));
  ASSERT_TRUE(pollAnswered());
  // A successful poll reset it; the server's Retry-After of 1 s is honoured as it is.
  cp->InjectFault({.path = "/api/runners/*/poll", .times = 2, .status = 429, .retry_after_seconds = 1});
  ASSERT_TRUE(Eventually([&] { return delays().size() >= 5; }, 15s));
  ASSERT_TRUE(pollAnswered());
  // Had the back-off not been reset or the server's delay not been used, the last two entries
  // would differ from 1s.
  EXPECT_EQ(delays(), (std::vector<std::string>{"50ms", "100ms", "200ms", "1s", "1s"}));
  // "default" goes out as "*" (the token's project), which devcp serves as its default project.
  auto reg = cp->Requests("POST", "/api/agents/register");
  ASSERT_FALSE(reg.empty());
  EXPECT_NE(reg[0].body.find(R"("projectId":"*")"), std::string::npos) << reg[0].body;
  EXPECT_EQ(cp->Runners()[0].project_id, "default");
}

TEST_F(WorkLoopDevcpTest, RegistrationFallsBackAfter404AndNotifyWakesThePoll) {
  opts.signal_watchdog = 1h;  // only signals make it poll
  // The first registration request gets a 404, which sends the loop to /api/runners/register; the
  // count below shows that it was asked once.
  cp->InjectFault({.method = "POST", .path = "/api/agents/register", .times = 1, .status = 404});
  Start();
  auto rid = Registered();
  ASSERT_FALSE(rid.empty());
  EXPECT_EQ(cp->Requests("POST", "/api/runners/register").size(), 1u);
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit g(wcancel);
  // The stream must be open and the first poll finished before the marker is taken. Otherwise a
  // start-up poll could pass for the one that NotifyWorkAvailable() brings.
  ASSERT_TRUE(cp->WaitForStream(wctx, rid));
  ASSERT_TRUE(Eventually([&] { return !cp->Requests("POST", "/api/runners/*/poll").empty(); }));
  // The first poll found nothing; the loop now waits for a signal.
  ASSERT_TRUE(Eventually([&] { return loop->Health().last_poll_at != SysTime{}; }));
  std::this_thread::sleep_for(50ms);
  // Requests after this sequence number are the ones that count. With the watchdog at an hour, a
  // new poll must come from the notification.
  auto seq = cp->Requests().back().seq;
  loop->NotifyWorkAvailable();
  ASSERT_TRUE(cp->WaitForRequest(wctx, "POST", "/api/runners/*/poll", seq));
}

TEST_F(WorkLoopDevcpTest, ReportRetriesThroughServerErrors) {
  // Three refusals mean the fourth report request goes through, so three retry warnings are
  // expected, the last numbered 3.
  cp->InjectFault({.method = "POST", .path = "/api/runners/*/report", .times = 3, .status = 500});
  Start();
  Registered();
  auto task = cp->Enqueue({});
  auto a = Report(task.run_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "SUCCEEDED");
  auto warns = LogRecords(*logs, "report attempt retry");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[2]["retry"], 3);
  // The control plane can hold the report before the loop has logged its success, so this record
  // is waited for.
  EXPECT_TRUE(Eventually([&] { return LogRecords(*logs, "attempt reported via HTTP").size() == 1; }));
}

TEST_F(WorkLoopDevcpTest, LargeLogIsFlushedAsItsFirstTenMiBAndReportedWhole) {
  // 12u << 20 is 12582912 bytes. The flushed log stops at 10485760, which is 10 MiB, while the
  // report carries the full length.
  const std::string big(12u << 20, 'x');
  handler = [&](const Context&, std::string_view, std::string_view, const ExecOptions&) {
    auto out = Exited(0, "{}", cleanups);
    out.Result.Logs = big;
    return out;
  };
  // Twelve MiB through JSON encoding and decoding is slow under the sanitizers.
  opts.client_http.timeout = 180s;
  Start();
  Registered();
  auto task = cp->Enqueue({});
  auto a = Report(task.run_id, 180s);
  ASSERT_TRUE(a) << a.error().Text();
  // The view was taken when the report appeared, so this also checks that the log is flushed
  // before the attempt is reported.
  ASSERT_TRUE(a->flushed_log);
  EXPECT_EQ(a->flushed_log->size(), 10485760u);
  EXPECT_EQ((*a->report)["logs"].get<std::string>().size(), big.size());
}

TEST_F(WorkLoopDevcpTest, TwoAttemptsRunAtOnceWithConcurrencyTwo) {
  cfg.Concurrency = 2;
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  handler = [&](const Context&, std::string_view, std::string_view, const ExecOptions&) {
    running.fetch_add(1);
    // Holds both slots until the test releases them. The limit lets the handlers return even if
    // `release` is never set.
    Eventually([&] { return release.load(); }, 20s);
    return Exited(0, "{}", cleanups);
  };
  Start();
  Registered();
  auto t1 = cp->Enqueue({});
  auto t2 = cp->Enqueue({});
  ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
  auto stats = loop->Stats();
  EXPECT_EQ(stats.active_workers, 2);
  EXPECT_EQ(stats.active_tasks.size(), 2u);
  // Every slot is taken: no poll goes out while both run.
  auto polls = cp->Requests("POST", "/api/runners/*/poll").size();
  // 300 ms is longer than the 200 ms watchdog, so a loop that polled with no free slot would be
  // caught here.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cp->Requests("POST", "/api/runners/*/poll").size(), polls);
  release = true;
  auto a = Report(t1.run_id);
  auto b = Report(t2.run_id);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->state, "SUCCEEDED");
  EXPECT_EQ(b->state, "SUCCEEDED");
}

// Cancelling the loop is not an outcome of the task: the container is cleaned up and the runner
// deregisters, but no report, log flush or attempt-done call is made.
TEST_F(WorkLoopDevcpTest, ShutdownMidAttemptCleansUpDeregistersAndReportsNothing) {
  std::atomic<bool> running{false};
  handler = [&](const Context& c, std::string_view, std::string_view, const ExecOptions&) {
    running = true;
    c.Wait();
    std::this_thread::sleep_for(20ms);  // the engine stops the container
    // 137 is 128 + 9, the usual exit status of a process ended by SIGKILL.
    return Exited(137, "{}", cleanups);
  };
  Start();
  auto rid = Registered();
  auto task = cp->Enqueue({});
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  // Stop() returns after Run() has ended, so most checks below can read their values directly,
  // without waiting.
  Stop();
  ASSERT_TRUE(result);
  EXPECT_TRUE(!*result && IsCanceled(result->error()));
  EXPECT_EQ(cleanups->load(), 1);
  auto runner = cp->Runner(rid);
  ASSERT_TRUE(runner);
  EXPECT_TRUE(runner->deregistered);
  auto attempts = cp->Attempts();
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].report_count, 0);
  EXPECT_FALSE(attempts[0].flushed_log);
  EXPECT_EQ(attempts_done.load(), 0);
  // The event stream was closed with the loop.
  EXPECT_TRUE(Eventually([&] { return cp->Runner(rid)->open_streams == 0; }));
  EXPECT_EQ(LogRecords(*logs, "SSE signal subscriber closing").size(), 1u);
}

TEST_F(WorkLoopDevcpTest, DrainLetsTheRunningAttemptReportThenDeregisters) {
  std::atomic<bool> running{false}, release{false};
  // The wait also ends on cancellation, so TearDown() can stop the loop if the test fails before
  // it sets `release`.
  handler = [&](const Context& c, std::string_view, std::string_view, const ExecOptions&) {
    running = true;
    while (!release.load() && !c.Done()) std::this_thread::sleep_for(5ms);
    return Exited(0, R"({"drained":true})", cleanups);
  };
  Start();
  auto rid = Registered();
  auto first = cp->Enqueue({});
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  // Drain() asks for the drain and does not wait for the attempt, which cannot finish until
  // `release` is set. The log record shows that the loop has taken the request up.
  loop->Drain();
  ASSERT_TRUE(Eventually([&] { return !LogRecords(*logs, "drain started").empty(); }));
  EXPECT_EQ(LogRecords(*logs, "drain started")[0]["attempts"], 1);
  // Work that arrives during the drain is left for other runners.
  size_t polls = cp->Requests("POST", "/api/runners/*/poll").size();
  auto second = cp->Enqueue({});
  // Three watchdog periods, 600 ms here, give a loop that ignored the drain several chances to
  // poll for the second run.
  std::this_thread::sleep_for(3 * opts.signal_watchdog);
  EXPECT_EQ(cp->Requests("POST", "/api/runners/*/poll").size(), polls);
  EXPECT_FALSE(cp->Runner(rid)->deregistered);

  release = true;
  // Nothing cancels the context: Run() must return by itself once the attempt has reported, and
  // with success instead of a cancellation error.
  tg.Wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().Text();
  auto a = Report(first.run_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "SUCCEEDED");
  EXPECT_EQ((*a->report)["outputs"]["drained"], true);
  EXPECT_EQ(cp->Run(second.run_id)->status, "RUN_PENDING");
  EXPECT_TRUE(cp->Runner(rid)->deregistered);
  EXPECT_EQ(cleanups->load(), 1);
  EXPECT_EQ(LogRecords(*logs, "drain finished").size(), 1u);
}

TEST_F(WorkLoopDevcpTest, DrainAskedBeforeRunRegistersNoPollAndDeregisters) {
  // The loop has to exist before Drain() can be called on it. Start() then runs this same loop
  // instead of building another.
  Build();
  loop->Drain();
  Start();
  auto rid = Registered();
  tg.Wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().Text();
  EXPECT_TRUE(cp->Runner(rid)->deregistered);
  EXPECT_TRUE(cp->Requests("POST", "/api/runners/*/poll").empty());
}

// A one-job runner with free slots: neither the queued work, nor work signals, nor the watchdog
// brings another poll once it has its lease; it reports, deregisters and ends without error.
TEST_F(WorkLoopDevcpTest, OneJobRunnerLeasesOnceWhateverItsFreeSlotsAndSignals) {
  cfg.Ephemeral = true;
  // Three slots leave two free during the attempt, so the missing polls come from the one-job rule
  // and not from a full runner.
  cfg.Concurrency = 3;
  std::atomic<bool> running{false}, release{false};
  handler = [&](const Context& c, std::string_view, std::string_view, const ExecOptions&) {
    running = true;
    while (!release.load() && !c.Done()) std::this_thread::sleep_for(5ms);
    return Exited(0, "{}", cleanups);
  };
  Start();
  auto rid = Registered();
  auto first = cp->Enqueue({});
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  size_t polls = cp->Requests("POST", "/api/runners/*/poll").size();
  auto second = cp->Enqueue({});
  auto third = cp->Enqueue({});
  cp->SignalWork();
  std::this_thread::sleep_for(3 * opts.signal_watchdog);
  EXPECT_EQ(cp->Requests("POST", "/api/runners/*/poll").size(), polls);
  EXPECT_FALSE(cp->Runner(rid)->deregistered);

  release = true;
  // This bounded wait comes before tg.Wait(), which has no limit, so a runner that fails to end
  // shows up as a test failure.
  ASSERT_TRUE(Eventually([&] { return cp->Runner(rid)->deregistered; }, 10s));
  tg.Wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().Text();
  auto a = Report(first.run_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "SUCCEEDED");
  EXPECT_EQ(cp->Attempts().size(), 1u);
  EXPECT_EQ(cp->Run(second.run_id)->status, "RUN_PENDING");
  EXPECT_EQ(cp->Run(third.run_id)->status, "RUN_PENDING");
  EXPECT_EQ(LogRecords(*logs, "one-job runner finished").size(), 1u);
  // The one-job runner ends by a path of its own and does not log a drain.
  EXPECT_TRUE(LogRecords(*logs, "drain started").empty());
}

TEST_F(WorkLoopDevcpTest, OneJobRunnerIdlePastItsLimitEndsWithoutWork) {
  cfg.Ephemeral = true;
  // No work is enqueued, so the idle limit is what ends the runner. It finishes without an error
  // and without a single attempt.
  cfg.EphemeralIdleTimeout = 300ms;
  Start();
  auto rid = Registered();
  ASSERT_TRUE(Eventually([&] { return cp->Runner(rid)->deregistered; }, 10s));
  tg.Wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().Text();
  EXPECT_TRUE(cp->Attempts().empty());
  auto idle = LogRecords(*logs, "one-job runner idle; ending");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0]["idle_timeout"], "300ms");
}

// Cancelling during a drain behaves like a plain shutdown: the attempt is cleaned up but not
// reported, Run() returns a cancellation error, and the runner still deregisters.
TEST_F(WorkLoopDevcpTest, CancellationCutsADrainShort) {
  std::atomic<bool> running{false};
  handler = [&](const Context& c, std::string_view, std::string_view, const ExecOptions&) {
    running = true;
    c.Wait();
    return Exited(137, "{}", cleanups);
  };
  Start();
  auto rid = Registered();
  cp->Enqueue({});
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  loop->Drain();
  // The cancel must arrive once the drain is under way, or the test would repeat the plain
  // shutdown case.
  ASSERT_TRUE(Eventually([&] { return !LogRecords(*logs, "drain started").empty(); }));
  Stop();
  ASSERT_TRUE(result);
  EXPECT_TRUE(!*result && IsCanceled(result->error()));
  EXPECT_EQ(cleanups->load(), 1);
  EXPECT_EQ(cp->Attempts().back().report_count, 0);
  EXPECT_TRUE(cp->Runner(rid)->deregistered);
  EXPECT_TRUE(LogRecords(*logs, "drain finished").empty());
}

TEST_F(WorkLoopDevcpTest, EventStreamDroppedRepeatedlyKeepsPollingAndReconnects) {
  // Every stream is closed right after it opened, until the fault is cleared.
  cp->InjectFault({.method = "GET", .path = "/api/runners/*/work-signals", .times = 0, .drop_after_events = 0});
  Start();
  auto rid = Registered();
  auto streams = [&] { return cp->Requests("GET", "/api/runners/*/work-signals").size(); };
  auto polls = [&] { return cp->Requests("POST", "/api/runners/*/poll").size(); };
  // Five streams opened mean at least four reconnects, which is the number checked against the
  // subscriber's own count below.
  ASSERT_TRUE(Eventually([&] { return streams() >= 5; }, 20s)) << streams();
  size_t polled = polls();
  ASSERT_TRUE(Eventually([&] { return polls() >= polled + 3; }, 20s)) << "the watchdog keeps polling";
  // Work still arrives without signals, through the watchdog's polls.
  auto task = cp->Enqueue({});
  auto a = Report(task.run_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "SUCCEEDED");
  auto h = loop->Health();
  ASSERT_TRUE(h.signal_subscriber);
  EXPECT_GE(h.signal_subscriber->ReconnectCount, 4u);

  // Once the fault is gone the stream holds again.
  cp->ClearFaults();
  ASSERT_TRUE(Eventually([&] { return cp->Runner(rid)->open_streams == 1; }, 20s));
}

TEST_F(WorkLoopDevcpTest, MetricsRateLimitStormBacksOffWithoutDisturbingWork) {
  // At 20 ms many reports would fall due during the three tasks, so a single metrics request at
  // the end shows that the back-off held.
  cfg.MetricsReportEvery = 20ms;
  cfg.HeartbeatEvery = 50ms;
  cp->InjectFault({.method = "POST", .path = "/api/runners/*/metrics", .times = 0, .status = 429});
  Start();
  Registered();
  ASSERT_TRUE(Eventually([&] { return !LogRecords(*logs, "runner metrics rate limited; backing off").empty(); }));
  // Attempts, polls and heartbeats go on while the metrics task waits out its back-off.
  size_t beats = cp->Requests("POST", "/api/runners/*/heartbeat").size();
  for (int i = 0; i < 3; ++i) {
    auto task = cp->Enqueue({});
    auto a = Report(task.run_id);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->state, "SUCCEEDED");
  }
  ASSERT_TRUE(Eventually([&] { return cp->Requests("POST", "/api/runners/*/heartbeat").size() >= beats + 3; }));
  // One report was refused and the next waits a minute: no hammering of a rate-limited server.
  auto limited = LogRecords(*logs, "runner metrics rate limited; backing off");
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0]["delay"], "1m0s");
  EXPECT_EQ(cp->Requests("POST", "/api/runners/*/metrics").size(), 1u);
}

// A stand-in engine command line for faults the real engine will not show on demand. Marker files
// beside it switch its behaviour: "hang" makes create hang, "gone" makes every command fail as
// with an engine that went away (and ends a running start), "quick" lets start finish at once.
class FakeEngine {
 public:
  FakeEngine() {
    path_ = (dir_ / "podman").string();
    std::ofstream out(path_);
    // The script finds its markers through its own path, so each FakeEngine has a separate set.
    // `exec` replaces the shell with the sleep, so ending that process leaves no child behind. A
    // running start looks for markers every 50 ms and ends with 0 for "quick" or 125 for "gone";
    // "quick" is tested first if both are there.
    out << "#!/bin/sh\n"
           "d=\"$(dirname \"$0\")\"\n"
           "if [ -e \"$d/gone\" ]; then echo 'Error: cannot connect to the engine: no such file' >&2; exit 125; fi\n"
           "case \"$1\" in\n"
           "  create) [ -e \"$d/hang\" ] && exec sleep 300; echo fake-container ;;\n"
           "  start) echo 'fake task running'\n"
           "    while [ ! -e \"$d/gone\" ] && [ ! -e \"$d/quick\" ]; do sleep 0.05; done\n"
           "    [ -e \"$d/quick\" ] && exit 0\n"
           "    echo 'Error: cannot connect to the engine: connection reset' >&2; exit 125 ;;\n"
           "  inspect) case \"$*\" in *OOMKilled*) echo false ;; *) echo 0 ;; esac ;;\n"
           "esac\n"
           "exit 0\n";
    // The file must be closed before it is run: Linux refuses to execute a file that is still open
    // for writing.
    out.close();
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  const std::string& Path() const { return path_; }
  // Creates an empty file, since the script tests for existence and not content. A command that is
  // already waiting in start notices it too.
  void Set(const char* marker) { std::ofstream((dir_ / marker).string()) << ""; }
  void Clear(const char* marker) { std::filesystem::remove(dir_ / marker); }

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

// Puts the real Podman executor in front of the scripted engine, so the command handling itself is
// under test. The base fixture's `handler` is not used here.
class WorkLoopEngineFaultTest : public WorkLoopDevcpTest {
 protected:
  // Sets `loop` directly so that Start() skips Build(), which would put the function-based
  // executor back. Call it before Start().
  void UseFakeEngine() {
    opts.runtime_factory = [bin = engine.Path()](bool, bool) -> Result<std::shared_ptr<runner::ContainerRuntime>> {
      return std::make_shared<runner::PodmanExecutor>(bin, false);
    };
    auto w = runner::NewWorkLoop(cfg, opts);
    ASSERT_TRUE(w) << w.error().Text();
    loop = *w;
  }
  // A next task succeeds: the loop survived the fault.
  void ExpectNextTaskSucceeds() {
    // Lets start exit with 0 at once. Clear "hang" or "gone" before calling this, because both are
    // tested ahead of it and would fail the new task as well.
    engine.Set("quick");
    auto task = cp->Enqueue({});
    auto a = Report(task.run_id);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->state, "SUCCEEDED") << (a->report ? a->report->dump() : "");
  }
  FakeEngine engine;
};

TEST_F(WorkLoopEngineFaultTest, HangingEngineCommandEndsAtItsLimitAndTheAttemptFails) {
  // The limit is shared by the whole process, so Restore puts the default back on each way out,
  // including an ASSERT that returns early. 500 ms is far below the script's 300 s sleep, so the
  // timeout is what ends create.
  runner::SetEngineCommandTimeout(500ms);
  struct Restore {
    ~Restore() { runner::SetEngineCommandTimeout(runner::kDefaultEngineCommandTimeout); }
  } restore;
  engine.Set("hang");
  UseFakeEngine();
  Start();
  Registered();
  auto task = cp->Enqueue({});
  auto a = Report(task.run_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "FAILED");
  EXPECT_THAT(JsonString(*a->report, "error"), ::testing::HasSubstr("podman create did not finish within 500ms"));
  engine.Clear("hang");
  ExpectNextTaskSucceeds();
}

TEST_F(WorkLoopEngineFaultTest, EngineGoneMidAttemptFailsTheAttemptAndTheLoopGoesOn) {
  UseFakeEngine();
  Start();
  Registered();
  auto task = cp->Enqueue({});
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 20s);
  CancelOnExit g(wcancel);
  auto leased = cp->WaitForLease(wctx, task.run_id);
  ASSERT_TRUE(leased);
  // The line that start prints shows that create is over and the task is running, so the engine
  // disappears in the middle of the attempt.
  ASSERT_TRUE(Eventually([&] { return !cp->Attempt(leased->attempt_id)->log_lines.empty(); }));
  engine.Set("gone");
  auto a = Report(task.run_id);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->state, "FAILED");
  // The engine's exit status names the failure; its own words are in the attempt's log, since
  // the attached start's standard error is also the task's.
  EXPECT_EQ(JsonString(*a->report, "error"), "podman start: exit status 125");
  EXPECT_THAT(JsonString(*a->report, "logs"), ::testing::HasSubstr("cannot connect to the engine"));
  engine.Clear("gone");
  ExpectNextTaskSucceeds();
}

TEST_F(WorkLoopDevcpTest, JoinCodeIsExchangedOnceAndHandedToTheHookBeforeRegistering) {
  cfg.RunnerJoinCode = cp->CreateJoinCode({.project_id = "joined-project", .pool_name = "pool-j"});
  // Built by hand because the hook must be set before the loop runs and joins.
  Build();
  std::optional<runner::AgentJoinBootstrap> joined;
  // A starting value other than the expected 0, so the check below fails if the hook did not run.
  size_t registersAtHook = 99;
  loop->SetJoinHook([&](const runner::AgentJoinBootstrap& b) {
    joined = b;
    registersAtHook = cp->Requests("POST", "/api/agents/register").size();
  });
  Start();
  auto rid = Registered();
  ASSERT_TRUE(joined);
  EXPECT_EQ(registersAtHook, 0u);
  EXPECT_FALSE(joined->RunnerToken.empty());
  EXPECT_EQ(joined->ProjectID, "joined-project");
  EXPECT_EQ(joined->RunnerDefaults.PoolName, "pool-j");
  // The token received by joining becomes the loop's own control plane token.
  EXPECT_EQ(loop->ControlPlaneToken(), joined->RunnerToken);
  auto runner = cp->Runner(rid);
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->project_id, "joined-project");
  EXPECT_TRUE(runner->has_token);
  Stop();
  // A second run of the same loop neither joins nor registers again.
  auto joins = cp->Requests("POST", "/api/agents/join").size();
  auto registers = cp->Requests("POST", "/api/agents/register").size();
  // The first context is already cancelled, so the same loop gets a new one. It keeps its identity
  // from the first run, and the join and register counts must not move.
  std::tie(ctx, cancel) = WithCancel(Context::Background());
  tg.Go("work-loop-2", [this] { result = loop->Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return cp->Requests("POST", "/api/runners/*/poll").size() >= 2; }));
  EXPECT_EQ(cp->Requests("POST", "/api/agents/join").size(), joins);
  EXPECT_EQ(cp->Requests("POST", "/api/agents/register").size(), registers);
}

TEST_F(WorkLoopDevcpTest, ConfiguredPubSubDriverWithTheEmulatorSkipsWorkloadIdentity) {
  cfg.WorkSignalDriver = "gcp_pubsub";
  cfg.WorkSignalPubSubProjectID = "proj";
  cfg.WorkSignalPubSubSubscription = "work-sub";
  // Answers for the emulator variable alone. The address has no listener, so the test covers the
  // choice of driver and the skipped credential exchange, not the delivery of messages.
  opts.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "PUBSUB_EMULATOR_HOST") return std::string("127.0.0.1:9");  // nothing answers
    return std::nullopt;
  };
  opts.pubsub.logger = Logger(logs, LogLevel::kDebug);
  Start();
  Registered();
  ASSERT_TRUE(Eventually([&] { return loop->SignalDriverName() == "gcp_pubsub"; }));
  EXPECT_EQ(LogRecords(*logs, "Pub/Sub emulator detected — skipping WIF credential exchange").size(), 1u);
  loop->NotifyWorkAvailable();  // a no-op for Pub/Sub
  // Shutdown and deregistration must work even though the subscriber never reached its server.
  Stop();
  EXPECT_TRUE(cp->Runners()[0].deregistered);
}

TEST_F(WorkLoopDevcpTest, FailedJoinIsPublishedAndSubscriberFailureStillDeregisters) {
  cfg.RunnerJoinCode = "no-such-code";
  Build();
  Start();
  auto [wctx, wcancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit g(wcancel);
  // Registered() would record a failure here, so the error is fetched directly. It must match the
  // one Run() returns, so that a waiter and the loop's owner see the same cause.
  auto reg = loop->WaitForRegistration(wctx);
  ASSERT_FALSE(reg);
  tg.Wait();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().Text(), reg.error().Text());
  EXPECT_TRUE(cp->Requests("POST", "/api/agents/register").empty());

  // Pub/Sub named without a project: set-up fails after registration.
  cfg.RunnerJoinCode = "";
  cfg.WorkSignalDriver = "gcp_pubsub";
  // The old loop was built with the join code and has already failed, so the new settings need a
  // new loop.
  loop.reset();
  Build();
  // Clears the join error, so the checks below cannot pass on the first run's result.
  result.reset();
  Start();
  // Registration succeeds this time and the failure comes after it, so the runner is known to the
  // control plane and has to be deregistered on the way out.
  auto rid = Registered();
  tg.Wait();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().Text().starts_with("signal subscriber init failed (re-login may be required): "))
      << result->error().Text();
  EXPECT_TRUE(cp->Runner(rid)->deregistered);
}

}  // namespace
}  // namespace pellora
