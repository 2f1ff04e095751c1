/*
 * Drives the agent supervisor at two levels. The first group of tests swaps a whole run for a
 * lambda, so that restarts, drains, stops and switches are tested without a port or a work loop.
 * The second group runs the real thing against an in-process development control plane with a fake
 * executor. State is mostly read through Snapshot and ConfigSnapshot, polled with Eventually
 * because the run loop works on its own thread. Counters and flags that a run lambda captures by
 * reference are declared before the supervisor, whose destructor waits for the run loop, so they
 * outlive the last run.
 */
#include "agent/desktop/supervisor.h"
#include "agent/desktop/supervisor_test_settings.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "runner/core/client.h"
#include "support/engine_env.h"
#include "support/fake_executor.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora::agent {

// Reaches the supervisor's private parts through its friend declaration: the token persistence
// path, the run generation and the task group that holds the threads.
class SupervisorTestPeer {
 public:
  static void SetRuntimeControlPlaneToken(AgentSupervisor& s, const std::string& t, uint64_t gen) {
    s.SetRuntimeControlPlaneToken(t, gen);
  }
  // Takes the lock shared, as run loops may be at work meanwhile. The number is a copy and can be
  // outdated as soon as the lock is released.
  static uint64_t Generation(AgentSupervisor& s) {
    std::shared_lock l(s.mu_);
    return s.generation_;
  }
  // A reference to the live group, so later calls on it see current counts. It must not be used
  // after the supervisor is gone.
  static const TaskGroup& Tasks(AgentSupervisor& s) { return s.tasks_; }
};

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Eventually;
using testsupport::LogRecords;
using testsupport::TempDir;

// Carries the status 429 as a typed detail as well as in the message. The table below also has
// plain errors that are recognised by their text alone.
Error RateLimited() {
  runner::HTTPStatusError h{"poll", 429, Duration(0), ""};
  return Error::WithDetail(h, h.Message());
}

// Attempt 4 of a rate-limited streak waits 30 s doubled three times, 240 s. Attempt 9 would come
// to 7680 s and is cut to 300 s, and attempt 0 counts like attempt 1.
TEST(RestartBackoffForError, PlainAndRateLimited) {
  struct Case {
    Error err;
    Duration fallback;
    int64_t attempt;
    Duration want;
  };
  const Case cases[] = {
      {Error("boom"), 3s, 1, 3s},
      {Error("boom"), 0s, 2, 3s},  // not positive: 3 s
      {RateLimited(), 3s, 0, 30s},
      {RateLimited(), 3s, 1, 30s},
      {RateLimited(), 3s, 2, 60s},
      {RateLimited(), 3s, 3, 120s},
      {RateLimited(), 3s, 4, 240s},
      {RateLimited(), 3s, 9, 300s},
      {Error("poll: status=429"), 3s, 2, 60s},
      {Error("Rate Exceeded "), 3s, 1, 30s},
      {RateLimited(), 400s, 1, 400s},  // a larger fallback wins
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure prints the error text and the attempt to tell them
    // apart.
    EXPECT_EQ(RestartBackoffForError(c.err, c.fallback, c.attempt), c.want) << c.err.Text() << " " << c.attempt;
  }
  EXPECT_TRUE(IsPortBindError(Error("listen: address already in use")));
  EXPECT_TRUE(IsSignalAuthError(Error("signal subscriber init failed: token expired; re-login may be required")));
  // Shares its prefix with the auth failure above but is a plain timeout, so the prefix alone must
  // not make an error final.
  EXPECT_FALSE(IsSignalAuthError(Error("signal subscriber init failed: timeout")));
}

// The logger's initializer uses `logs`, so the writer has to stay declared first. Tests read the
// captured records back to check what was logged.
struct Fixture {
  std::shared_ptr<MemoryLogWriter> logs = std::make_shared<MemoryLogWriter>();
  Logger logger{logs, LogLevel::kDebug};
};

// Options for a run loop whose runs are the given function. The plain restart delay shrinks to 1
// ms; the budget of three restarts and the rate-limit delays keep their defaults.
SupervisorOptions FastRunLoop(std::function<Status(const Context&)> run_once) {
  SupervisorOptions o;
  o.restart_backoff = 1ms;
  o.run_once = std::move(run_once);
  return o;
}

// One first run and three restarts make four runs. The budget counts restarts, so it ends at 3
// used and 0 left.
TEST(AgentSupervisorRunLoop, RestartsFailingRunsAndStopsAtTheBudget) {
  Fixture f;
  std::atomic<int> runs{0};
  runner::Config cfg;
  cfg.ControlPlaneURL = "http://cp";
  cfg.Capabilities = {"docker", "gpu"};
  AgentSupervisor s(f.logger, nullptr, cfg, FastRunLoop([&](const Context&) -> Status {
                      runs++;
                      return Fail("boom");
                    }));
  auto before = s.Snapshot();
  EXPECT_EQ(before.phase, "stopped");
  EXPECT_EQ(before.auto_restart_remaining, 3);
  EXPECT_EQ(before.runner_capabilities_csv, "docker,gpu");

  ASSERT_TRUE(s.Start());
  // This wait means something only if Start has set `running` before it returns; otherwise it
  // could pass before the first run.
  ASSERT_TRUE(Eventually([&] { return !s.Snapshot().running; }));
  auto snap = s.Snapshot();
  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(snap.phase, "retry_exhausted");
  // Counts failed runs, including the last one that gets no restart, so it is one more than the
  // attempts.
  EXPECT_EQ(snap.restart_count, 4);
  EXPECT_EQ(snap.auto_restart_attempts, 3);
  EXPECT_EQ(snap.auto_restart_remaining, 0);
  EXPECT_TRUE(snap.auto_restart_exhausted);
  EXPECT_EQ(snap.last_error, "boom");
  EXPECT_TRUE(snap.last_stopped_at.has_value());

  auto scheduled = LogRecords(*f.logs, "agent runtime failed; scheduling automatic restart");
  ASSERT_EQ(scheduled.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The first failure logs attempt 1 with 2 left, the third logs attempt 3 with 0 left. The
    // fourth has its own message, checked below.
    EXPECT_EQ(scheduled[i]["retry_attempt"], i + 1);
    EXPECT_EQ(scheduled[i]["retry_remaining"], 2 - i);
    EXPECT_EQ(scheduled[i]["retry_in"], "1ms");
  }
  EXPECT_EQ(LogRecords(*f.logs, "agent runtime failed; automatic restart budget exhausted").size(), 1u);

  // A new Start resets the budget and runs again.
  ASSERT_TRUE(s.Start());
  // Four more runs bring the total to 8. The budget starts afresh, but restart_count goes on from
  // 4, as it belongs to the supervisor and not to one run loop.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 8 && !s.Snapshot().running; }));
  EXPECT_EQ(s.Snapshot().restart_count, 8);
  EXPECT_TRUE(s.Stop(1s));  // nothing owned: at once
}

TEST(AgentSupervisorRunLoop, DrainEndsTheRunLoopWithoutRestartOrTimesOut) {
  Fixture f;
  std::atomic<int> runs{0};
  // A failed run waiting for its restart: the drain ends the loop at once.
  SupervisorOptions o = FastRunLoop([&](const Context&) -> Status {
    runs++;
    return Fail("boom");
  });
  // Long enough that the loop sits in its restart delay for the whole test. A drain that did not
  // interrupt this delay would hit its 10 s limit.
  o.restart_backoff = 1h;
  AgentSupervisor s(f.logger, nullptr, {}, o);
  EXPECT_TRUE(s.Drain(Context::Background(), 1s));  // nothing owned
  ASSERT_TRUE(s.Start());
  // In this phase the run has failed but the run loop is still owned and waiting, so there is
  // something to drain.
  ASSERT_TRUE(Eventually([&] { return s.Snapshot().phase == "error"; }));
  ASSERT_TRUE(s.Drain(Context::Background(), 10s));
  EXPECT_FALSE(s.Snapshot().running);
  EXPECT_EQ(s.Snapshot().phase, "stopped");
  EXPECT_EQ(runs.load(), 1);

  // A run that does not finish: the drain gives up after its limit, or when its context ends,
  // and leaves the run for Stop.
  std::atomic<bool> started{false}, stop_seen{false};
  AgentSupervisor busy(f.logger, nullptr, {}, FastRunLoop([&](const Context& ctx) -> Status {
                         started = true;
                         // Waits for cancellation alone. A drain does not cancel this context, so
                         // the run goes on until Stop, and `stop_seen` tells the two apart.
                         ctx.Wait();
                         stop_seen = true;
                         return Fail(ErrCanceled());
                       }));
  ASSERT_TRUE(busy.Start());
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  auto st = busy.Drain(Context::Background(), 30ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "drain timed out after 30ms");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // With a limit of an hour, the cancelled context is what ends this wait, and its error is the
  // one returned.
  auto interrupted = busy.Drain(ctx, 1h);
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(IsCanceled(interrupted.error()));
  EXPECT_TRUE(busy.Snapshot().running);
  // Neither failed drain may cancel the run, since real attempts could still be working. Stop does
  // that next.
  EXPECT_FALSE(stop_seen.load());
  EXPECT_TRUE(busy.Stop(10s));
  EXPECT_TRUE(stop_seen.load());
}

// A run that ends on its own without an error: a long-lived agent restarts it, a one-job agent's
// run loop ends there (a restart would lease a second job). A failing one-job run is retried, as
// it has leased nothing.
TEST(AgentSupervisorRunLoop, OneJobRunEndsTheRunLoopOnceItEndsWithoutError) {
  const struct {
    bool one_job;
    // With {true, true} runs 0 and 1 fail and run 2 succeeds, which makes three runs.
    std::vector<bool> fails;  // per run, in order; later runs succeed
    int want_runs;
  } cases[] = {
      {true, {}, 1},
      // Two failures, each restarted, then the run that ends it.
      {true, {true, true}, 3},
      // A long-lived agent: one run and the three restarts of its budget.
      {false, {}, 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "one_job " << tc.one_job << " failures " << tc.fails.size());
    Fixture f;
    std::atomic<int> runs{0};
    runner::Config cfg;
    cfg.Ephemeral = tc.one_job;
    AgentSupervisor s(f.logger, nullptr, cfg, FastRunLoop([&](const Context&) -> Status {
                        // The old value of the counter is this run's index from zero. An index
                        // past the end of the list means success.
                        const size_t i = static_cast<size_t>(runs++);
                        if (i < tc.fails.size() && tc.fails[i]) return Fail("boom");
                        return {};
                      }));
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(Eventually([&] { return !s.Snapshot().running; }));
    EXPECT_EQ(runs.load(), tc.want_runs);
    // A clean end is the normal finish for a one-job agent. For a long-lived one each clean end
    // uses up a restart, so it finishes with its budget spent.
    EXPECT_EQ(s.Snapshot().phase, tc.one_job ? "stopped" : "retry_exhausted");
  }
}

// Both errors are recognised by their text and end the loop after one run, as trying again would
// meet the same port or the same rejected login.
TEST(AgentSupervisorRunLoop, PortConflictAndAuthFailureAreNotRetried) {
  for (const char* text : {"agent port unavailable (is another agent running?): bind: address already in use",
                           "signal subscriber init failed: refresh rejected; re-login may be required"}) {
    Fixture f;
    std::atomic<int> runs{0};
    AgentSupervisor s(f.logger, nullptr, {}, FastRunLoop([&](const Context&) -> Status {
                        runs++;
                        return Fail(text);
                      }));
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(Eventually([&] { return !s.Snapshot().running; }));
    auto snap = s.Snapshot();
    EXPECT_EQ(runs.load(), 1) << text;
    EXPECT_EQ(snap.phase, "retry_exhausted");
    // Nothing was restarted, yet the whole budget is reported as used, so the snapshot reads the
    // same as after three failed restarts.
    EXPECT_EQ(snap.auto_restart_attempts, 3);
    EXPECT_EQ(snap.auto_restart_remaining, 0);
    EXPECT_TRUE(snap.auto_restart_exhausted);
  }
}

TEST(AgentSupervisorRunLoop, StartStopAndTheChangeNotificationCoalesces) {
  Fixture f;
  std::atomic<int> runs{0};
  // While set, a run outlasts its cancellation, which is how the Stop below is made to time out.
  std::atomic<bool> ignore_cancel{false};
  AgentSupervisor s(f.logger, nullptr, {}, FastRunLoop([&](const Context& ctx) -> Status {
                      runs++;
                      ctx.Wait();
                      while (ignore_cancel.load()) std::this_thread::sleep_for(1ms);
                      return Fail(ErrCanceled());
                    }));
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Start());  // already running: nothing changes
  // Start only launches the loop. Waiting for the run to begin makes sure that Stop meets a run in
  // progress, and that the second Start added none.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  EXPECT_EQ(s.Snapshot().phase, "starting");
  EXPECT_FALSE(s.StateChangedCh().Pending());  // Start and markStarting do not notify

  ASSERT_TRUE(s.Stop(5s));
  auto snap = s.Snapshot();
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.phase, "stopped");
  EXPECT_EQ(snap.restart_count, 0);  // a cancelled run is no failure
  // Two more changes while the first is pending still make a single wake-up.
  s.StateChangedCh().Notify();
  s.StateChangedCh().Notify();
  // The stop has already left one notification pending. With the two calls above that makes three,
  // and one consume empties the queue.
  EXPECT_TRUE(s.StateChangedCh().TryConsume());
  EXPECT_FALSE(s.StateChangedCh().TryConsume());

  ignore_cancel = true;
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  auto st = s.Stop(20ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agent stop timeout after 20ms");
  // Has to be cleared before the test ends, because the supervisor's destructor waits for this
  // run. No newer run loop has started, so its late end still sets `running` to false.
  ignore_cancel = false;
  ASSERT_TRUE(Eventually([&] { return !s.Snapshot().running; }));
}

// A supervisor that lives for weeks and is started and stopped often keeps no thread (and its
// stack) of every run it ever had.
TEST(AgentSupervisorRunLoop, StartStopCyclesLeaveNoEndedThreadsBehind) {
  Fixture f;
  std::atomic<int> runs{0};
  AgentSupervisor s(f.logger, nullptr, {}, FastRunLoop([&](const Context& ctx) -> Status {
                      runs++;
                      ctx.Wait();
                      return Fail(ErrCanceled());
                    }));
  const TaskGroup& tasks = SupervisorTestPeer::Tasks(s);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(s.Start());
    // Each run must have begun before it is stopped. A stop that came earlier could keep the run
    // from happening, and the count would fall behind.
    ASSERT_TRUE(Eventually([&] { return runs.load() == i + 1; }));
    ASSERT_TRUE(s.Stop(5s));
  }
  // Once the last run loop's thread has ended, the next Start joins every ended one.
  ASSERT_TRUE(Eventually([&] { return tasks.Running() == 0; }));
  ASSERT_TRUE(s.Start());
  // Of the 201 run loops started so far, only the new one's thread is still held.
  EXPECT_EQ(tasks.Held(), 1u);
  ASSERT_TRUE(s.Stop(5s));
}

// A run that a Stop gave up waiting for still holds the agent port. The next Start waits for it
// instead of failing against its port, and the old run's end is not reported as the new one's.
TEST(AgentSupervisorRunLoop, StartAfterATimedOutStopWaitsForTheOldRun) {
  Fixture f;
  std::atomic<int> runs{0};
  std::atomic<bool> port_held{false};
  // A context of its own, independent of the one Stop cancels, so the test decides when the first
  // run ends.
  auto [hold, release] = WithCancel(Context::Background());
  AgentSupervisor s(f.logger, nullptr, {}, FastRunLoop([&, hold = hold](const Context& ctx) -> Status {
                      // Stands in for the agent port: the exchange takes it and tells whether
                      // another run still had it. A second run that started too early would fail
                      // here with an error that is not retried, and `runs` would stay at 1.
                      if (port_held.exchange(true)) {
                        return Fail("agent port unavailable (is another agent running?): bind: address already in use");
                      }
                      const int n = ++runs;
                      ctx.Wait();
                      if (n == 1) hold.Wait();  // the first run outlasts its Stop
                      port_held = false;
                      return Fail(ErrCanceled());
                    }));
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  auto st = s.Stop(20ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agent stop timeout after 20ms");

  // Succeeds at once, since the wait for the old run happens inside the new run loop and not in
  // Start.
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(
      Eventually([&] { return !LogRecords(*f.logs, "waiting for the previous agent runtime to stop").empty(); }));
  // The log record above proves that the new loop has reached its wait, so this snapshot shows the
  // waiting state and not merely the moment after Start.
  auto waiting = s.Snapshot();
  EXPECT_TRUE(waiting.running);
  EXPECT_EQ(waiting.phase, "starting");
  EXPECT_EQ(runs.load(), 1);

  release();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  auto snap = s.Snapshot();
  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.phase, "starting");
  // The old loop ended under an older epoch, so its stop mark was ignored. Without that check the
  // live run would show as stopped.
  EXPECT_FALSE(snap.last_stopped_at.has_value());  // the old run's end left the new run's record alone
  EXPECT_EQ(snap.restart_count, 0);
  EXPECT_EQ(snap.last_error, "");

  ASSERT_TRUE(s.Stop(5s));
  EXPECT_FALSE(s.Snapshot().running);
  EXPECT_EQ(s.Snapshot().phase, "stopped");
}

// A switch under way has taken the run out and waits for it; shutdown begins meanwhile. The
// switch must not start the agent again, and Shutdown waits for the run the switch took out.
TEST(AgentSupervisor, ShutdownRefusesStartsAndWaitsForEveryRunStillEnding) {
  Fixture f;
  std::atomic<int> runs{0};
  std::atomic<bool> cancel_seen{false};
  // Keeps the run alive after its cancellation until the test calls `release`, so that the switch
  // and Shutdown overlap.
  auto [hold, release] = WithCancel(Context::Background());
  AgentSupervisor s(f.logger, nullptr, {}, FastRunLoop([&, hold = hold](const Context& ctx) -> Status {
                      runs++;
                      ctx.Wait();
                      cancel_seen = true;
                      hold.Wait();
                      return Fail(ErrCanceled());
                    }));
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  // Written on the switch thread and read only after `g.Wait()`, so it needs no lock.
  Status switched;
  TaskGroup g;
  g.Go("switch", [&] { switched = s.UpdateControlPlaneURL("http://b", 10s); });
  // Once the run has seen its cancellation, the switch has already taken the handles. Shutdown
  // then finds no owned run and has to wait through the list of runs still ending.
  ASSERT_TRUE(Eventually([&] { return cancel_seen.load(); }));

  auto st = s.Shutdown(20ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "agent stop timeout after 20ms");
  release();
  g.Wait();
  ASSERT_FALSE(switched);
  // The prefix shows that the switch got past its own wait and was refused at the restart.
  EXPECT_EQ(switched.error().Text(), "restart after control plane switch: agent is shutting down");
  // Shutdown may be called again after a timeout, and succeeds once the last run has ended.
  ASSERT_TRUE(s.Shutdown(5s));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(s.Snapshot().running);
  auto again = s.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "agent is shutting down");
  EXPECT_FALSE(s.Snapshot().running);
}

TEST(AgentSupervisor, ApplyJoinBootstrapPersistsAndStarts) {
  Fixture f;
  TempDir dir;
  auto store = std::make_shared<AgentDesktopStateStore>((dir / "state.json").string());
  runner::Config cfg;
  cfg.ControlPlaneURL = "http://old";
  // This code, the refresh token and the label belong to the old identity, and each must be gone
  // after the join.
  cfg.RunnerJoinCode = "spent";
  cfg.FirebaseRefreshToken = "old-identity-refresh";
  cfg.Labels = {{"keep", "me"}};
  std::atomic<int> runs{0};
  AgentSupervisor s(f.logger, store, cfg, FastRunLoop([&](const Context& ctx) -> Status {
                      runs++;
                      ctx.Wait();
                      return Fail(ErrCanceled());
                    }));

  runner::AgentJoinBootstrap b;
  b.RunnerToken = " new-token ";
  b.ProjectID = "p-2";
  b.ControlPlaneURL = "http://new/ ";
  b.FirebaseCustomToken = "custom";
  // Entries are trimmed and lowercased, then blanks and duplicates dropped: the four values become
  // "docker" and "gpu".
  b.RunnerDefaults.Capabilities = {" Docker", "docker", "", "GPU"};
  b.RunnerDefaults.Labels = runner::StringMap{};
  // The agent was not running before, and a join starts it all the same. A control-plane switch on
  // a stopped agent does not.
  ASSERT_TRUE(s.ApplyJoinBootstrap(b, 1s));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));

  auto c = s.ConfigSnapshot();
  EXPECT_EQ(c.ControlPlaneToken, "new-token");
  EXPECT_EQ(c.RunnerJoinCode, "");
  EXPECT_EQ(c.ControlPlaneURL, "http://new");
  EXPECT_EQ(c.Capabilities, (std::vector<std::string>{"docker", "gpu"}));
  EXPECT_TRUE(c.Labels.empty());  // an empty map replaces the labels
  EXPECT_EQ(c.FirebaseCustomToken, "custom");
  EXPECT_EQ(c.FirebaseRefreshToken, "");  // the old identity's refresh token must not win
  auto st = store->Load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->control_plane_token, "new-token");
  EXPECT_EQ(st->runner_project_id, "p-2");
  EXPECT_EQ(st->firebase_refresh_token, "");
  EXPECT_EQ(s.Snapshot().control_plane_url, "http://new");

  // A late token update of the replaced run changes nothing; the current run's does.
  uint64_t old_gen = SupervisorTestPeer::Generation(s) - 1;
  // One below the current generation names the run that the join replaced. Both memory and disk
  // must ignore its token, or the old identity would come back at the next start.
  SupervisorTestPeer::SetRuntimeControlPlaneToken(s, "stale-token", old_gen);
  EXPECT_EQ(s.ConfigSnapshot().ControlPlaneToken, "new-token");
  EXPECT_EQ(store->Load()->control_plane_token, "new-token");
  SupervisorTestPeer::SetRuntimeControlPlaneToken(s, "rotated", SupervisorTestPeer::Generation(s));
  EXPECT_EQ(store->Load()->control_plane_token, "rotated");

  // Validation and a failed save leave everything as it was.
  b.RunnerToken = " ";
  // A token of blanks counts as missing. This check fails before anything is stopped or saved.
  EXPECT_EQ(s.ApplyJoinBootstrap(b, 1s).error().Text(), "runner token is required");
  b.RunnerToken = "t";
  b.ProjectID = "";
  EXPECT_EQ(s.ApplyJoinBootstrap(b, 1s).error().Text(), "project id is required");
  // Stopped first, so that the last check can show that a failed join does not start the agent.
  ASSERT_TRUE(s.Stop(1s));
  std::filesystem::remove(dir / "state.json");
  // A file cannot be renamed over a directory, so the last step of the save fails.
  std::filesystem::create_directories(dir / "state.json" / "blocked");
  b.ProjectID = "p-3";
  auto r = s.ApplyJoinBootstrap(b, 1s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("persist desktop agent state: rename desktop state: "));
  // Still the project of the last successful join. A configuration that could not be saved must
  // not be used, or a restart of the program would bring back a different identity.
  EXPECT_EQ(s.ConfigSnapshot().RunnerProjectID, "p-2");
  EXPECT_FALSE(s.Snapshot().running);
}

TEST(AgentSupervisor, UpdateControlPlaneURL) {
  Fixture f;
  std::atomic<int> runs{0};
  AgentSupervisor s(f.logger, nullptr, {}, FastRunLoop([&](const Context& ctx) -> Status {
                      runs++;
                      ctx.Wait();
                      return Fail(ErrCanceled());
                    }));
  EXPECT_EQ(s.UpdateControlPlaneURL("  ", 1s).error().Text(), "control plane URL cannot be empty");
  ASSERT_TRUE(s.UpdateControlPlaneURL(" http://a ", 1s));
  EXPECT_EQ(s.ConfigSnapshot().ControlPlaneURL, "http://a");
  // Switching a stopped agent changes the configuration for its next start and nothing else.
  EXPECT_EQ(runs.load(), 0);  // stopped: nothing starts
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  ASSERT_TRUE(s.UpdateControlPlaneURL("http://a", 1s));  // the same URL still restarts
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  EXPECT_TRUE(s.Snapshot().running);
}

// ---- Whole runs against the development control plane ----

int FreePort() {
  // The address below keeps port 0, which lets the kernel pick a free one, and getsockname reads
  // it back. The socket is closed so that the supervisor can bind the port itself.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// SetUp fills `cfg` and `opts`, a test may adjust them, and Make then builds the supervisor. It
// receives copies, so changes after Make reach only the next supervisor.
class SupervisorDevcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devcp::Options o;
    o.sweep_interval = 100ms;
    cp = std::make_unique<devcp::DevControlPlane>(o);
    ASSERT_TRUE(cp->Start());
    // Each command returns a default outcome at once, so no container engine is needed.
    exec =
        std::make_shared<testsupport::FakeExecutor>([](const Context&, std::string_view, std::string_view,
                                                       const runner::ExecOptions&) { return runner::ExecOutcome{}; });
    UseQuickSupervisorSettings(cfg, opts, cp->BaseURL(), state.str(), FreePort(), f.logger, exec);
  }
  void TearDown() override {
    // The supervisor goes first, as its work loop deregisters on the way out and needs a control
    // plane that still answers.
    sup.reset();
    if (cp) {
      EXPECT_TRUE(cp->Shutdown(5s));
    }
  }
  AgentSupervisor& Make(std::shared_ptr<AgentDesktopStateStore> store = nullptr) {
    // The new supervisor is built before the assignment destroys an old one. A test that needs the
    // old one's port free resets `sup` itself first.
    sup = std::make_unique<AgentSupervisor>(f.logger, std::move(store), cfg, opts);
    return *sup;
  }
  bool WaitPhase(const std::string& phase) {
    return Eventually([&] { return sup->Snapshot().phase == phase; });
  }
  // Asks the agent's own HTTP server. With nothing listening the result is an error, which one
  // test uses as proof that the server is gone.
  Result<HttpResponse> Get(const std::string& path) {
    HttpClient c(HttpClientOptions{.timeout = 5s});
    HttpRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(cfg.Port) + path;
    return c.Do(Context::Background(), req);
  }

  Fixture f;
  TempDir state;
  std::unique_ptr<devcp::DevControlPlane> cp;
  runner::Config cfg;
  SupervisorOptions opts;
  std::shared_ptr<testsupport::FakeExecutor> exec;
  std::unique_ptr<AgentSupervisor> sup;
};

TEST_F(SupervisorDevcpTest, JoinCodeIsUsedOnceAndTheTokenPersisted) {
  devcp::JoinCodeDef def;
  def.project_id = "p-join";
  def.pool_name = "pool-j";
  def.capabilities = {"docker", "arm64"};
  // Must be set before Make, which copies the configuration.
  cfg.RunnerJoinCode = cp->CreateJoinCode(def);
  TempDir dir;
  auto store = std::make_shared<AgentDesktopStateStore>((dir / "state.json").string());
  auto& s = Make(store);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitPhase("running")) << f.logs->Text();

  auto c = s.ConfigSnapshot();
  EXPECT_EQ(c.RunnerJoinCode, "");
  EXPECT_EQ(c.RunnerProjectID, "p-join");
  EXPECT_EQ(c.RunnerPoolName, "pool-j");
  EXPECT_FALSE(c.ControlPlaneToken.empty());
  auto st = store->Load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->control_plane_token, c.ControlPlaneToken);
  EXPECT_EQ(st->runner_project_id, "p-join");
  EXPECT_EQ(st->capabilities, (std::vector<std::string>{"docker", "arm64"}));
  // Tokens must not reach the log, not even at debug level, which the fixture records.
  EXPECT_THAT(f.logs->Text(), ::testing::Not(HasSubstr(c.ControlPlaneToken)));

  // A restart registers again with the stored token instead of the spent code.
  ASSERT_TRUE(s.UpdateControlPlaneURL(cfg.ControlPlaneURL, 10s));
  // A deregistered runner stays listed, so a count of 2 means that the restarted run has
  // registered anew. The phase alone could not show that.
  ASSERT_TRUE(Eventually([&] { return cp->Runners().size() == 2; }));
  ASSERT_TRUE(WaitPhase("running"));
  EXPECT_EQ(cp->Requests("POST", "/api/agents/join").size(), 1u);
  // A restart asked for by a switch is not a failure and uses none of the budget.
  EXPECT_EQ(s.Snapshot().restart_count, 0);
}

TEST_F(SupervisorDevcpTest, ServesMetricsAndReadinessAndStopDeregisters) {
  auto& s = Make();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(WaitPhase("running")) << f.logs->Text();
  auto snap = s.Snapshot();
  ASSERT_FALSE(snap.runner_id.empty());
  EXPECT_EQ(snap.container_runtime, "Fake");
  EXPECT_TRUE(snap.last_registration_at.has_value());
  EXPECT_TRUE(s.StateChangedCh().TryConsume());  // markRunning notified
  // Polled, because the driver is filled in some time after the phase turns to running.
  ASSERT_TRUE(Eventually([&] { return s.Snapshot().signal_driver == "sse"; }));

  auto ready = Get("/readyz");
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(ready->status, 200);
  auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics) << metrics.error().Text();
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->body, HasSubstr("active_leases"));

  ASSERT_TRUE(s.Stop(10s));
  auto runner = cp->Runner(snap.runner_id);
  ASSERT_TRUE(runner);
  EXPECT_TRUE(runner->deregistered);  // done before Stop returned
  EXPECT_EQ(s.Snapshot().phase, "stopped");
  // A failed request converts to false: the port no longer answers once Stop has returned.
  EXPECT_FALSE(Get("/healthz"));                // the server is gone
  EXPECT_EQ(s.WorkLoopStats().concurrency, 1);  // still the last loop's figures
}

// Whole runs, each with its work loop's thread: the ended ones are joined as new runs start.
TEST_F(SupervisorDevcpTest, RestartedRunsLeaveNoEndedThreadsBehind) {
  auto& s = Make();
  const TaskGroup& tasks = SupervisorTestPeer::Tasks(s);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(WaitPhase("running")) << f.logs->Text();
    ASSERT_TRUE(s.Stop(10s));
  }
  // Stop can return slightly before the threads have exited, and a Start in that gap would leave
  // some of them unjoined.
  ASSERT_TRUE(Eventually([&] { return tasks.Running() == 0; }));
  ASSERT_TRUE(s.Start());
  EXPECT_LE(tasks.Held(), 2u);  // the new run loop, and perhaps already its work loop
  ASSERT_TRUE(WaitPhase("running"));
  ASSERT_TRUE(s.Stop(10s));
}

TEST_F(SupervisorDevcpTest, NotReadyBeforeRegistrationAndPortConflictIsFinal) {
  // Registration never answers in time: the readiness probe says so, and the run fails.
  cp->InjectFault({.method = "POST", .path = "/api/agents/register", .times = 0, .delay = 2s});
  opts.registration_timeout = 300ms;
  // With no restarts the first failure ends the loop, so the wait for `running` to turn false
  // stays short.
  opts.max_auto_restart_retries = 0;
  auto& s = Make();
  ASSERT_TRUE(s.Start());
  // The server answers before registration is done. The poll also covers the moments before it
  // listens, when the request itself fails.
  ASSERT_TRUE(Eventually([&] {
    auto r = Get("/readyz");
    return r && r->status == 503 && r->body.find("runner not registered") != std::string::npos;
  }));
  ASSERT_TRUE(Eventually([&] { return !s.Snapshot().running; }, 10s));
  EXPECT_THAT(s.Snapshot().last_error, StartsWith("agent registration failed: "));
  // Ends the first supervisor and frees its port for the socket below.
  sup.reset();
  cp->ClearFaults();
  // Drops the recorded registrations of the first supervisor, so that the check for none at the
  // end speaks for the second one alone.
  cp->ClearRequests();

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed while connections of the earlier probes linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(cfg.Port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // The same wildcard address as the socket above, so that the two binds collide.
  opts.server.host = "0.0.0.0";
  opts.max_auto_restart_retries = 3;
  auto& s2 = Make();
  ASSERT_TRUE(s2.Start());
  ASSERT_TRUE(Eventually([&] { return !s2.Snapshot().running; }));
  auto snap = s2.Snapshot();
  EXPECT_EQ(snap.phase, "retry_exhausted");
  EXPECT_THAT(snap.last_error, StartsWith("agent port unavailable (is another agent running?): "));
  // The full budget of three was available, so a count of 1 shows that the conflict was not
  // retried.
  EXPECT_EQ(snap.restart_count, 1);
  // The port is claimed before registration, so a second agent on the same machine leaves no
  // runner behind at the control plane.
  EXPECT_TRUE(cp->Requests("POST", "/api/agents/register").empty());
  close(fd);
}

}  // namespace
}  // namespace pellora::agent
