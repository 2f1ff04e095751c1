/*
 * Runs the agent runtime, a local server plus a work loop, in a background task, and restarts it
 * after failures until a retry budget is spent. Start creates the contexts for cancel, drain and
 * done and launches RunLoop, which calls RunOnce again and again; RunOnce claims the port, builds
 * the work loop, waits for registration and then waits for the loop to end. The config, the
 * snapshot and the handles of the current run are shared under mu_, while save_mu_ puts saves in
 * order and is taken before mu_ wherever both are needed. Two counters keep replaced runs from
 * writing: the epoch changes with each Start and guards the state marks, and the generation
 * changes with each run or join and guards token updates. Stop, Shutdown and the two switches take
 * the run handles out under the lock, then cancel and wait with the lock released.
 */
#include "agent/desktop/supervisor.h"

#include <algorithm>
#include <exception>

#include "base/text.h"
#include "runner/core/client.h"
#include "runner/core/metrics.h"
#include "runner/core/prometheus.h"

namespace pellora::agent {

namespace {

// Written for a time that was never set, so the time keys in the snapshot JSON are present as
// strings even before the first start.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string TimeText(const std::optional<SysTime>& t) { return t ? FormatRFC3339Nano(*t) : kZeroTime; }

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Trims first, then drops every trailing slash, so "a/b// " becomes "a/b". Input made up of
// slashes alone becomes empty, which ApplyBootstrapToConfig takes as a reason to keep the current
// URL.
std::string DefaultNormalizeJoinURL(const std::string& raw) {
  std::string u = Trimmed(raw);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// The work-signal notifier the server gets before the work loop exists; the loop is put in once
// built, so the port is claimed before anything talks to the control plane.
class NotifierSlot final : public runner::WorkSignalNotifier {
 public:
  void Set(std::shared_ptr<runner::WorkLoop> loop) {
    std::lock_guard l(mu_);
    loop_ = std::move(loop);
  }
  // Hands out a shared pointer so that callers use the loop with mu_ released, and the loop stays
  // alive for the length of their call.
  std::shared_ptr<runner::WorkLoop> Get() const {
    std::lock_guard l(mu_);
    return loop_;
  }
  void NotifyWorkAvailable() override {
    // A signal that comes before Set is dropped, as there is no loop yet to wake.
    if (auto loop = Get()) loop->NotifyWorkAvailable();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<runner::WorkLoop> loop_;
};

// Runs fn on scope exit.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Deferred objects in one scope run in reverse order of declaration, and RunOnce depends on
  // that. An exception leaving fn_ here would end the process, because destructors are noexcept by
  // default.
  ~Deferred() { fn_(); }
  // A copy would run fn_ a second time.
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

OrderedJson AgentSnapshotJson(const AgentSnapshot& s) {
  OrderedJson j = OrderedJson::object();
  // Keys written through opt are left out when the value is empty; the keys assigned directly are
  // present in every snapshot.
  auto opt = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["running"] = s.running;
  j["phase"] = s.phase;
  opt("runnerId", s.runner_id);
  opt("lastError", s.last_error);
  j["lastStartedAt"] = TimeText(s.last_started_at);
  j["lastStoppedAt"] = TimeText(s.last_stopped_at);
  j["lastRegistrationAt"] = TimeText(s.last_registration_at);
  j["restartCount"] = s.restart_count;
  j["autoRestartMax"] = s.auto_restart_max;
  j["autoRestartAttempts"] = s.auto_restart_attempts;
  j["autoRestartRemaining"] = s.auto_restart_remaining;
  j["autoRestartExhausted"] = s.auto_restart_exhausted;
  j["lastCrashAt"] = TimeText(s.last_crash_at);
  opt("lastCrashReason", s.last_crash_reason);
  opt("signalDriver", s.signal_driver);
  opt("signalSubscriptionId", s.signal_subscription_id);
  j["controlPlaneUrl"] = s.control_plane_url;
  j["runnerProjectId"] = s.runner_project_id;
  j["runnerPoolName"] = s.runner_pool_name;
  j["runnerExecutionMode"] = s.runner_execution_mode;
  j["runnerCapabilitiesCsv"] = s.runner_capabilities_csv;
  j["containerRuntime"] = s.container_runtime;
  return j;
}

// Errors other than rate limits wait for the plain fallback. Rate limits double from the initial
// delay: with 10s initial, 60s maximum and a 3s fallback, attempt 1 waits 10s, attempt 3 waits
// 40s, and attempt 4 reaches 80s and is cut to 60s. The fallback is also a floor, so it wins if it
// is longer than the capped delay.
Duration RestartBackoffForError(const Error& err, Duration fallback, int64_t attempt, Duration rate_limit_initial,
                                Duration rate_limit_max) {
  if (fallback <= Duration::zero()) fallback = 3s;
  if (!runner::IsRateLimited(err)) return fallback;
  Duration d = rate_limit_initial;
  // Doubling stops once the maximum is reached, so a high attempt number cannot overflow the
  // duration. An attempt of 0 or less counts as 1 and doubles nothing.
  for (int64_t i = 1; i < std::max<int64_t>(attempt, 1) && d < rate_limit_max; ++i) d *= 2;
  d = std::min(d, rate_limit_max);
  return std::max(d, fallback);
}

// Matches on message text. The second phrase is the one RunOnce wraps around a failed Listen, so
// the two must be changed together or RunLoop will start retrying port conflicts.
bool IsPortBindError(const Error& err) {
  return Contains(err.Text(), "address already in use") || Contains(err.Text(), "agent port unavailable");
}

// Both phrases must be present: a subscriber that fails to start for another reason still goes
// through the normal restart path.
bool IsSignalAuthError(const Error& err) {
  return Contains(err.Text(), "signal subscriber init failed") && Contains(err.Text(), "re-login may be required");
}

AgentSupervisor::AgentSupervisor(Logger logger, std::shared_ptr<AgentDesktopStateStore> store, runner::Config cfg,
                                 SupervisorOptions opts)
    : logger_(std::move(logger)),
      store_(std::move(store)),
      opts_(std::move(opts)),
      log_registry_(std::make_shared<runner::LogRegistry>()),
      cfg_(std::move(cfg)) {
  // A negative budget becomes 0, which means the first failure already counts as exhausted.
  if (opts_.max_auto_restart_retries < 0) opts_.max_auto_restart_retries = 0;
  if (!opts_.normalize_join_url) opts_.normalize_join_url = DefaultNormalizeJoinURL;
  state_.phase = kPhaseStopped;
  state_.auto_restart_max = opts_.max_auto_restart_retries;
  state_.auto_restart_remaining = opts_.max_auto_restart_retries;
  // Needs no lock here, since no other thread can hold this object during construction.
  RefreshSnapshotConfigLocked();
}

// Refuses further starts, cancels the current run and then waits without a time limit, because the
// background tasks hold a pointer to this object. The wait comes after mu_ is released, as a run
// loop takes mu_ on its way out.
AgentSupervisor::~AgentSupervisor() {
  std::optional<RunHandles> h;
  {
    std::unique_lock l(mu_);
    closed_ = true;
    h = TakeRunHandlesLocked();
  }
  if (h) h->cancel();
  tasks_.Wait();
}

// The caller holds mu_. Used by Start and MarkRunning, so a run that registers shows a full budget
// again; last_error is not touched, and both callers clear it themselves.
void AgentSupervisor::ResetBudgetAndCrashLocked() {
  state_.auto_restart_max = opts_.max_auto_restart_retries;
  state_.auto_restart_remaining = opts_.max_auto_restart_retries;
  state_.auto_restart_attempts = 0;
  state_.auto_restart_exhausted = false;
  state_.last_crash_at.reset();
  state_.last_crash_reason.clear();
}

// Call under mu_ after changing cfg_ as a whole, or the snapshot goes on showing the earlier
// project, pool and capabilities.
void AgentSupervisor::RefreshSnapshotConfigLocked() {
  state_.control_plane_url = cfg_.ControlPlaneURL;
  state_.runner_project_id = cfg_.RunnerProjectID;
  state_.runner_pool_name = cfg_.RunnerPoolName;
  state_.runner_execution_mode = cfg_.ExecutionMode;
  state_.runner_capabilities_csv = Join(cfg_.Capabilities, ",");
}

// Empties handles_ under the caller's lock, so just one caller gets to cancel a given run. From
// then on Start sees no current run and may launch a new one while the old is still winding down.
std::optional<AgentSupervisor::RunHandles> AgentSupervisor::TakeRunHandlesLocked() {
  std::optional<RunHandles> h;
  h.swap(handles_);
  return h;
}

// True means the run has ended or there was none. After a false answer the run may still be
// stopping; it remains in live_runs_, where the next Start or Shutdown finds it.
bool AgentSupervisor::CancelAndWait(const std::optional<RunHandles>& h, Duration limit) {
  if (!h) return true;
  h->cancel();
  // Sleep ends early, answering false, when the done signal fires first.
  return !h->done->ctx.Sleep(limit);
}

bool AgentSupervisor::WaitForRunEnd(const Context& ctx, const DoneSignal& done) {
  auto [either, cancel] = WithCancel(ctx);
  CancelOnExit guard(cancel);
  auto on_done = done.ctx.OnDone(cancel);
  either.Wait();
  // The answer comes from the run's own signal and not from what woke the wait, so a run that ends
  // right at the deadline still counts as ended.
  return done.ctx.Done();
}

// Returns success without doing anything when a run is already current. It does not wait for the
// runtime to come up: failures after this point show in the snapshot, not in the returned status.
Status AgentSupervisor::Start() {
  std::unique_lock l(mu_);
  if (closed_) return Fail("agent is shutting down");
  if (handles_) return {};
  // Finished runs are dropped here so the list does not grow with each start. The copy below is
  // taken before this run's own signal is added, or the run would wait for itself.
  std::erase_if(live_runs_, [](const auto& d) { return d->ctx.Done(); });
  std::vector<std::shared_ptr<DoneSignal>> earlier = live_runs_;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A child of ctx: cancelling the run also ends drain_ctx, while draining alone stops restarts
  // and leaves the work in progress running.
  auto [drain_ctx, drain] = WithCancel(ctx);
  // Built on the background context so that cancelling a run is not mistaken for the run having
  // ended; only RunLoop's exit step fires it.
  auto [done_ctx, fire] = WithCancel(Context::Background());
  auto done = std::make_shared<DoneSignal>(DoneSignal{done_ctx, fire});
  handles_ = RunHandles{cancel, drain, done};
  live_runs_.push_back(done);
  // From here on the state marks of earlier runs, which compare their own epoch, do nothing.
  const uint64_t epoch = ++run_epoch_;
  draining_ = false;
  SysTime now = opts_.clock->Now();
  state_.running = true;
  state_.phase = kPhaseStarting;
  state_.last_started_at = now;
  state_.last_stopped_at.reset();
  state_.last_error.clear();
  state_.runner_id.clear();
  ResetBudgetAndCrashLocked();
  tasks_.Go("run-loop", [this, ctx = ctx, drain_ctx = drain_ctx, done, epoch, earlier = std::move(earlier)]() mutable {
    RunLoop(ctx, drain_ctx, done, epoch, std::move(earlier));
  });
  return {};
}

// Lets the current work finish, allows no restart, and waits for the run to end. With no current
// run it succeeds at once. On a timeout the handles stay in place, so the run goes on draining and
// a later Stop can still cancel it.
Status AgentSupervisor::Drain(const Context& ctx, Duration timeout) {
  std::shared_ptr<DoneSignal> done;
  std::shared_ptr<runner::WorkLoop> loop;
  {
    std::unique_lock l(mu_);
    if (!handles_) return {};
    // Set in the same locked section that reads work_loop_. RunOnce likewise publishes its loop
    // and reads this flag in one locked section, so whichever comes second sees the other and the
    // loop gets drained.
    draining_ = true;
    handles_->drain();
    done = handles_->done;
    loop = work_loop_;
  }
  // A run that builds its work loop after this point drains it itself (RunOnce checks draining_).
  if (loop) loop->Drain();
  auto [wait_ctx, cancel] = WithTimeout(ctx, timeout);
  CancelOnExit guard(cancel);
  auto on_done = done->ctx.OnDone(cancel);
  wait_ctx.Wait();
  // Checked before ctx, so a run that ended just as the caller gave up is still reported as
  // drained.
  if (done->ctx.Done()) return {};
  if (ctx.Done()) return Fail(*ctx.Err());
  return Fail(Errorf("drain timed out after {}", FormatDuration(timeout)));
}

// Succeeds when nothing is running. After a timeout the handles are already gone, so a second Stop
// has nothing to wait for; Shutdown still covers that run.
Status AgentSupervisor::Stop(Duration timeout) {
  std::optional<RunHandles> h;
  {
    std::unique_lock l(mu_);
    h = TakeRunHandlesLocked();
  }
  if (!CancelAndWait(h, timeout)) return Fail(Errorf("agent stop timeout after {}", FormatDuration(timeout)));
  return {};
}

// Only blocks later starts, including those made by the switches; a run in progress carries on
// until Shutdown or Stop.
void AgentSupervisor::BeginShutdown() {
  std::unique_lock l(mu_);
  closed_ = true;
}

// Waits for each run still alive, also those an earlier Stop gave up on. The limit is shared: with
// 10s, a first run that takes 7s leaves 3s for the next.
Status AgentSupervisor::Shutdown(Duration timeout) {
  std::optional<RunHandles> h;
  std::vector<std::shared_ptr<DoneSignal>> live;
  {
    std::unique_lock l(mu_);
    closed_ = true;
    h = TakeRunHandlesLocked();
    // Copied under the lock that sets closed_, so no later Start can add a run this wait would
    // miss.
    live = live_runs_;
  }
  if (h) h->cancel();
  std::erase_if(live, [](const auto& d) { return d->ctx.Done(); });
  if (live.empty()) return {};
  logger_.Info("waiting for the agent runtime to stop", {{"timeout", timeout}});
  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), timeout);
  CancelOnExit guard(cancel);
  for (const auto& done : live) {
    if (!WaitForRunEnd(wait_ctx, *done)) {
      return Fail(Errorf("agent stop timeout after {}", FormatDuration(timeout)));
    }
  }
  return {};
}

AgentSnapshot AgentSupervisor::Snapshot() const {
  std::shared_lock l(mu_);
  return state_;
}

runner::Config AgentSupervisor::ConfigSnapshot() const {
  std::shared_lock l(mu_);
  runner::Config c = cfg_;
  // A token received at run time takes precedence over the configured one.
  if (!TrimSpace(runtime_control_plane_token_).empty()) c.ControlPlaneToken = Trimmed(runtime_control_plane_token_);
  return c;
}

runner::WorkLoopStats AgentSupervisor::WorkLoopStats() const {
  std::shared_ptr<runner::WorkLoop> loop;
  int64_t concurrency = 0;
  {
    std::shared_lock l(mu_);
    loop = work_loop_;
    concurrency = cfg_.Concurrency;
  }
  // Asked with mu_ released. work_loop_ is not cleared when a run ends, so these figures can come
  // from the last loop; before the first loop is built, only the configured concurrency is filled
  // in.
  if (loop) return loop->Stats();
  runner::WorkLoopStats s;
  s.concurrency = concurrency;
  s.concurrency_max = concurrency;
  return s;
}

std::shared_ptr<runner::WorkLoop> AgentSupervisor::CurrentWorkLoop() const {
  std::shared_lock l(mu_);
  return work_loop_;
}

// ---- Run loop ----

bool AgentSupervisor::WaitForEarlierRuns(const Context& ctx, const std::vector<std::shared_ptr<DoneSignal>>& earlier) {
  // One limit covers all earlier runs together. Running out of time still answers true, and the
  // new run goes ahead; false means ctx itself ended and the new run must not start.
  auto [limit_ctx, cancel] = WithTimeout(ctx, opts_.earlier_run_wait);
  CancelOnExit guard(cancel);
  bool logged = false;
  for (const auto& done : earlier) {
    if (done->ctx.Done()) continue;
    if (!logged) {
      logger_.Info("waiting for the previous agent runtime to stop");
      logged = true;
    }
    if (WaitForRunEnd(limit_ctx, *done)) continue;
    if (ctx.Done()) return false;
    logger_.Warn("previous agent runtime still stopping; starting anyway", {{"waited", opts_.earlier_run_wait}});
    return true;
  }
  return true;
}

// Repeats the run until it is cancelled, drained, finished as a one-job run, failed in a way
// retrying cannot cure, or out of budget. Each of these paths leaves through OnExit.
void AgentSupervisor::RunLoop(const Context& ctx, const Context& drain, std::shared_ptr<DoneSignal> done,
                              uint64_t epoch, std::vector<std::shared_ptr<DoneSignal>> earlier) {
  // The done signal fires last, so whoever was waiting on it finds the stopped state in the
  // snapshot and this run's handles already released.
  Deferred OnExit([this, done, epoch] {
    MarkStopped(epoch);
    {
      std::unique_lock l(mu_);
      // A newer Start may already own the handles: leave those alone.
      if (handles_ && handles_->done == done) handles_.reset();
    }
    done->fire();
  });
  // An earlier run loop that a Stop gave up waiting for still holds the agent port and its work
  // loop: starting beside it would fail as a port conflict.
  if (!WaitForEarlierRuns(drain, earlier)) return;
  earlier.clear();
  const int64_t budget = std::max(opts_.max_auto_restart_retries, 0);
  const Duration base = opts_.restart_backoff > Duration::zero() ? opts_.restart_backoff : Duration(3s);
  int64_t failures = 0;
  while (!drain.Done()) {
    std::optional<SysTime> registered_before;
    {
      std::shared_lock l(mu_);
      // Kept to compare after the run, which shows whether this run got as far as registering.
      registered_before = state_.last_registration_at;
    }
    MarkStarting(epoch);
    auto run = RunOnceWrapped(ctx, epoch);
    // A drained run ends the loop, whatever it returned: nothing is restarted during a drain.
    if ((!run && IsCanceled(run.error())) || drain.Done()) return;
    bool one_job = false;
    {
      std::shared_lock l(mu_);
      one_job = cfg_.Ephemeral;
    }
    // A one-job run ends on its own once its attempt has reported (or it was idle too long):
    // a restart would lease a second job.
    if (run && one_job) return;
    // An end without an error still counts as a failure here, because drains, cancels and one-job
    // runs have already returned above.
    Error err = run ? Error("agent runtime exited unexpectedly") : run.error();
    if (IsPortBindError(err) || IsSignalAuthError(err)) {
      // Reports the whole budget as used, so the snapshot shows retries as exhausted although none
      // were made for this error.
      MarkError(epoch, err, budget, 0, true);
      if (IsPortBindError(err)) {
        logger_.Error("agent port already in use; not retrying (is another agent running?)", {{"error", err}});
      } else {
        logger_.Error("signal subscriber authentication failed; re-login required", {{"error", err}});
      }
      return;
    }
    std::optional<SysTime> registered_after;
    {
      std::shared_lock l(mu_);
      registered_after = state_.last_registration_at;
    }
    bool registered = registered_after && (!registered_before || *registered_after > *registered_before);
    // A run that registered starts the count afresh at 1, so only failures in a row without a
    // registration use up the budget. With a budget of 3, failures 1 to 3 give attempts 1, 2, 3
    // and remaining 2, 1, 0, each followed by a restart; the fourth exceeds the budget and ends
    // the loop.
    failures = registered ? 1 : failures + 1;
    int64_t attempt = std::min(budget, failures);
    int64_t remaining = std::max<int64_t>(budget - attempt, 0);
    bool exhausted = failures > budget;
    MarkError(epoch, err, attempt, remaining, exhausted);
    if (exhausted) {
      logger_.Error("agent runtime failed; automatic restart budget exhausted",
                    {{"error", err}, {"retry_limit", budget}});
      return;
    }
    Duration delay =
        RestartBackoffForError(err, base, attempt, opts_.rate_limit_backoff_initial, opts_.rate_limit_backoff_max);
    logger_.Error("agent runtime failed; scheduling automatic restart", {{"error", err},
                                                                         {"retry_attempt", attempt},
                                                                         {"retry_limit", budget},
                                                                         {"retry_remaining", remaining},
                                                                         {"retry_in", delay}});
    // Sleeps on the drain context, so both a drain and a cancel cut the delay short and prevent
    // the restart.
    if (!drain.Sleep(delay)) return;
  }
}

Status AgentSupervisor::RunOnceWrapped(const Context& ctx, uint64_t epoch) {
  // A supplied run_once replaces the whole run, including the server, the work loop and the
  // registration steps in RunOnce.
  if (opts_.run_once) return opts_.run_once(ctx);
  return RunOnce(ctx, epoch);
}

// One life of the runtime. The order matters: claim the port, build the loop and its hooks, start
// serving, run the loop, wait for registration, then wait for the end. Clean-up is left to the
// Deferred objects, so each return below goes through those declared before it.
Status AgentSupervisor::RunOnce(const Context& loop_ctx, uint64_t epoch) {
  runner::Config cfg;
  uint64_t generation = 0;
  {
    std::unique_lock l(mu_);
    cfg = cfg_;
    // Raised together with the config copy, so the number stands for exactly this config. The
    // hooks below carry it, and their updates are dropped once a newer run or a join has raised
    // it.
    generation = ++generation_;
  }

  auto slot = std::make_shared<NotifierSlot>();
  runner::ServerOptions server_opts = opts_.server;
  Duration collect_timeout = opts_.metrics_collect_timeout;
  server_opts.metricsText = [slot, collect_timeout] {
    runner::AgentRuntimeGauges gauges;
    // Until the loop is in the slot, metrics are rendered with default gauges.
    if (auto loop = slot->Get()) gauges = loop->RuntimeGauges();
    return runner::RenderPrometheusMetrics(runner::CollectRunnerMetricSnapshot(collect_timeout), gauges);
  };
  auto server = runner::Server::NewServerWithNotifier(slot, cfg, server_opts, logger_);
  if (!server) return Fail(Wrap(server.error(), "new server"));
  // The port is claimed before anything registers, so a second agent fails here.
  if (auto st = (*server)->Listen(); !st)
    return Fail(Wrap(st.error(), "agent port unavailable (is another agent running?)"));
  // Declared before the Deferred that stops the loop, so it runs after it: the server stays up
  // while the loop shuts down. It also shuts the server down when building the work loop fails.
  Deferred ShutdownServer([this, &server] {
    if (auto st = (*server)->Shutdown(opts_.server_shutdown_timeout); !st) {
      logger_.Error("shutdown error", {{"error", st.error()}});
    }
  });

  auto built = opts_.new_work_loop ? opts_.new_work_loop(cfg) : runner::NewWorkLoop(cfg, opts_.work_loop);
  if (!built) return Fail(Wrap(built.error(), "new work loop"));
  std::shared_ptr<runner::WorkLoop> loop = *built;
  // The hooks are set before Run begins, so a join or token change during registration is not
  // missed.
  loop->SetOnAttemptDone([this] { NotifyStateChanged(); });
  loop->SetLogRegistry(log_registry_);
  loop->SetFirebaseRefreshTokenHook(
      [this, generation](const std::string& t) { OnFirebaseRefreshTokenChange(t, generation); });
  loop->SetJoinHook([this, generation](const runner::AgentJoinBootstrap& b) { OnJoin(b, generation); });
  bool drain_now = false;
  {
    std::unique_lock l(mu_);
    // A run that was told to stop can still reach this point after a newer Start; it must not put
    // its loop in place of the newer one.
    if (epoch == run_epoch_) {
      work_loop_ = loop;
      drain_now = draining_;
    }
  }
  if (drain_now) loop->Drain();
  slot->Set(loop);

  // Ready only once this run has registered, and while the control plane answers.
  auto registered = std::make_shared<std::atomic<bool>>(false);
  auto& checks = (*server)->Checks();
  // The capture copies the existing probe before the assignment replaces it, so the new check
  // calls the old one and not itself. This happens before the server starts serving.
  checks.ControlPlane = [registered, probe = checks.ControlPlane](const Context& ctx) -> Status {
    if (!registered->load()) return Fail("runner not registered");
    return probe(ctx);
  };

  logger_.Info("agent starting", {{"addr", (*server)->Addr()}});
  (*server)->Start();

  // A child context, so this run can stop its own loop, for example after a failed registration,
  // without ending the restart loop around it.
  auto [run_ctx, run_cancel] = WithCancel(loop_ctx);
  // The loop's outcome: nullopt for a clean or cancelled end.
  auto loop_result = std::make_shared<Chan<std::optional<Error>>>(1);
  // Kept apart from loop_result because a result can be received only once, while both the
  // registration failure path and the exit step may need to wait for the end.
  auto [loop_done_ctx, loop_done] = WithCancel(Context::Background());
  // Runs in tasks_ and not in run_tasks because it may outlive RunOnce when the drain limit
  // passes. For that reason it captures shared pointers and contexts by value, and no locals by
  // reference.
  tasks_.Go("work-loop", [this, loop, run_ctx = run_ctx, loop_result, loop_done = loop_done] {
    auto st = loop->Run(run_ctx);
    std::optional<Error> err;
    if (!st && !IsCanceled(st.error())) {
      logger_.Error("agent work loop error", {{"error", st.error()}});
      err = st.error();
    }
    // Sent before loop_done, so anyone who sees the loop as done also finds its result. The
    // channel has room for the single value, so the send needs no receiver.
    loop_result->TrySend(err);
    loop_done();
  });

  // Declared before the Deferred that uses it by reference, so it still exists when that step
  // waits on it.
  TaskGroup run_tasks;
  // On every way out: cancel the loop and wait (bounded) for it to drain, clean up and
  // deregister, so a restart never overlaps the old loop's shutdown clean-up.
  Deferred drain([this, run_cancel = run_cancel, loop_done_ctx = loop_done_ctx, &run_tasks] {
    // Must come before the wait: the watchdog and the signal-driver task sleep on run_ctx, and the
    // watchdog returns only once it is cancelled.
    run_cancel();
    run_tasks.Wait();
    if (loop_done_ctx.Sleep(opts_.loop_drain_timeout)) {
      logger_.Warn("agent work loop still shutting down", {{"waited", opts_.loop_drain_timeout}});
    }
  });

  // Gives nullopt both when the loop has not reported yet and when it ended without an error.
  auto take_loop_error = [&]() -> std::optional<Error> {
    if (auto r = loop_result->TryRecv()) return *r;
    return std::nullopt;
  };

  runner::RegistrationInfo info;
  {
    auto [reg_ctx, reg_cancel] = WithTimeout(loop_ctx, opts_.registration_timeout);
    CancelOnExit guard(reg_cancel);
    auto reg = loop->WaitForRegistration(reg_ctx);
    if (!reg) {
      // The whole run was cancelled, so its context error is returned and RunLoop can treat it as
      // a requested end instead of a failed registration.
      if (loop_ctx.Done()) return Fail(*loop_ctx.Err());
      // The loop's own error tells more than the wait's: let it finish and take it.
      run_cancel();
      // Bounded, so a loop that is slow to stop cannot hold up the failure report; the error of
      // the wait itself is then used instead.
      loop_done_ctx.Sleep(opts_.loop_drain_timeout);
      if (auto e = take_loop_error()) return Fail(Wrap(*e, "agent registration failed"));
      return Fail(Wrap(reg.error(), "agent registration failed"));
    }
    info = *reg;
  }
  registered->store(true);
  std::string runtime_name = loop->ContainerRuntimeName();
  MarkRunning(epoch, info, runtime_name);
  // The token in use after registration may differ from the configured one, so it is stored for
  // the next run.
  if (std::string token = loop->ControlPlaneToken(); !token.empty()) SetRuntimeControlPlaneToken(token, generation);
  logger_.Info(
      "agent registration handshake",
      {{"runner_id", info.runner_id}, {"signal_driver", info.work_signal_driver}, {"container_runtime", runtime_name}});

  run_tasks.Go("watchdog", [this, run_ctx = run_ctx, loop] { RunLocalHealthWatchdog(run_ctx, loop); });
  run_tasks.Go("signal-driver", [this, run_ctx = run_ctx, loop, configured = info.work_signal_driver] {
    // MarkRunning has already shown the configured driver; after this delay the name the loop
    // really uses replaces it. If the run is cancelled first, nothing is written.
    if (!run_ctx.Sleep(opts_.signal_driver_resolve_after)) return;
    std::string actual = loop->SignalDriverName();
    {
      std::unique_lock l(mu_);
      state_.signal_driver = actual;
    }
    logger_.Info("signal driver resolved", {{"actual", actual}, {"configured", configured}});
  });

  std::optional<Error> got;
  Chan<std::optional<Error>>::RecvCase got_case(loop_result.get(), &got);
  // Wakes on either the end of the context or the loop's result. A cancel returns at once, and the
  // Deferred steps then stop the loop and the server.
  int which = WaitFirst(loop_ctx, {&got_case});
  if (which == kWaitDone) return Fail(*loop_ctx.Err());
  if (got) return Fail(Wrap(*got, "work loop error"));
  // RunLoop takes this as an unexpected exit unless the run was draining or set to one job.
  return {};  // the loop ended on its own without an error
}

// Only logs what it finds: an unhealthy loop is neither cancelled nor restarted from here. It ends
// when the run context is cancelled.
void AgentSupervisor::RunLocalHealthWatchdog(const Context& ctx, std::shared_ptr<runner::WorkLoop> loop) {
  while (ctx.Sleep(opts_.watchdog_every)) {
    auto h = loop->Health();
    SysTime now = opts_.clock->Now();
    if (!h.Healthy(now)) {
      logger_.Warn("workloop health check failed: loop appears stuck",
                   {{"last_poll_at", h.last_poll_at}, {"active_leases", static_cast<int64_t>(h.active_leases)}});
    }
    if (!h.SignalHealthy(now) && h.signal_subscriber) {
      logger_.Warn("signal subscriber health check failed", {{"driver", h.signal_subscriber->Driver},
                                                             {"last_received_at", h.signal_subscriber->LastReceivedAt},
                                                             {"reconnect_count", h.signal_subscriber->ReconnectCount}});
    }
  }
}

// ---- State marks ----

void AgentSupervisor::MarkStarting(uint64_t epoch) {
  std::unique_lock l(mu_);
  // A run replaced by a newer Start must not overwrite its state. last_error is left alone, so the
  // reason for the previous failure stays visible during a restart.
  if (epoch != run_epoch_) return;
  state_.phase = kPhaseStarting;
  state_.runner_id.clear();
}

void AgentSupervisor::MarkRunning(uint64_t epoch, const runner::RegistrationInfo& info,
                                  const std::string& container_runtime) {
  {
    std::unique_lock l(mu_);
    if (epoch != run_epoch_) return;
    state_.phase = kPhaseRunning;
    state_.runner_id = info.runner_id;
    state_.signal_driver = info.work_signal_driver;
    state_.signal_subscription_id = info.work_signal_pubsub_subscription;
    state_.container_runtime = container_runtime;
    state_.last_error.clear();
    // RunLoop compares this time before and after a run to decide whether the failure count starts
    // afresh.
    state_.last_registration_at = opts_.clock->Now();
    ResetBudgetAndCrashLocked();
  }
  NotifyStateChanged();
}

// Records a failure and the budget figures that RunLoop worked out. The running flag stays true,
// since the run loop is still alive during the restart delay.
void AgentSupervisor::MarkError(uint64_t epoch, const Error& err, int64_t attempt, int64_t remaining, bool exhausted) {
  {
    std::unique_lock l(mu_);
    if (epoch != run_epoch_) return;
    int64_t budget = opts_.max_auto_restart_retries;
    state_.phase = exhausted ? kPhaseRetryExhausted : kPhaseError;
    state_.last_error = err.Text();
    state_.last_crash_reason = err.Text();
    state_.last_crash_at = opts_.clock->Now();
    state_.runner_id.clear();
    // Counts each recorded failure, also the last one that leads to no restart, and is not reset
    // by a successful registration.
    state_.restart_count++;
    state_.auto_restart_max = budget;
    state_.auto_restart_attempts = std::min(budget, std::max<int64_t>(attempt, 0));
    state_.auto_restart_remaining = std::max<int64_t>(remaining, 0);
    state_.auto_restart_exhausted = exhausted;
  }
  NotifyStateChanged();
}

void AgentSupervisor::MarkStopped(uint64_t epoch) {
  {
    std::unique_lock l(mu_);
    if (epoch != run_epoch_) return;
    // Keeps the exhausted phase, so the snapshot still tells a run that gave up from one that was
    // stopped on request.
    if (state_.phase != kPhaseRetryExhausted) state_.phase = kPhaseStopped;
    state_.running = false;
    state_.last_stopped_at = opts_.clock->Now();
  }
  NotifyStateChanged();
}

// ---- Switches ----

Status AgentSupervisor::UpdateControlPlaneURL(const std::string& raw, Duration stop_limit) {
  // Changes the URL in memory without saving it, and restarts a current run even if the URL is the
  // same. With no current run it stores the URL and starts nothing.
  std::string url = Trimmed(raw);
  if (url.empty()) return Fail("control plane URL cannot be empty");
  std::optional<RunHandles> h;
  {
    std::unique_lock l(mu_);
    if (url != Trimmed(cfg_.ControlPlaneURL)) {
      cfg_.ControlPlaneURL = url;
      state_.control_plane_url = url;
    }
    state_.auto_restart_attempts = 0;
    state_.auto_restart_remaining = opts_.max_auto_restart_retries;
    state_.auto_restart_exhausted = false;
    state_.last_error.clear();
    // Taken in the same locked section as the URL change, so the run started below copies a config
    // that already has the new URL.
    h = TakeRunHandlesLocked();
  }
  if (!h) return {};
  if (!CancelAndWait(h, stop_limit)) return Fail(Errorf("agent stop timeout after {}", FormatDuration(stop_limit)));
  if (auto st = Start(); !st) return Fail(Wrap(st.error(), "restart after control plane switch"));
  return {};
}

// The token and project are overwritten outright, while a blank URL, pool name or execution mode
// keeps the current value. The caller decides whether c is a private copy or cfg_ itself under
// mu_.
void AgentSupervisor::ApplyBootstrapToConfig(runner::Config& c, const runner::AgentJoinBootstrap& b) const {
  c.ControlPlaneToken = Trimmed(b.RunnerToken);
  c.RunnerJoinCode.clear();
  c.RunnerProjectID = Trimmed(b.ProjectID);
  if (std::string custom = Trimmed(b.FirebaseCustomToken); !custom.empty()) {
    c.FirebaseCustomToken = custom;
    // A refresh token belongs to the previous identity; kept, it would win over the new sign-in.
    c.FirebaseRefreshToken.clear();
  }
  if (!TrimSpace(b.ControlPlaneURL).empty()) {
    if (std::string u = opts_.normalize_join_url(b.ControlPlaneURL); !u.empty()) c.ControlPlaneURL = u;
  }
  const auto& d = b.RunnerDefaults;
  if (!TrimSpace(d.PoolName).empty()) c.RunnerPoolName = Trimmed(d.PoolName);
  if (!TrimSpace(d.ExecutionMode).empty()) c.ExecutionMode = Trimmed(d.ExecutionMode);
  // A list with nothing left after normalizing keeps the present capabilities.
  if (auto caps = NormalizeDesktopCapabilities(d.Capabilities); !caps.empty()) c.Capabilities = std::move(caps);
  // Labels that are given replace the current ones, even when the set is empty; only absent labels
  // keep them.
  if (d.Labels) {
    std::map<std::string, std::string> labels(d.Labels->begin(), d.Labels->end());
    c.Labels = NormalizeDesktopLabels(labels);
  }
}

// The lock meant here is save_mu_. Callers pass a copy so that the store is written with mu_
// released and snapshot readers are not held up. Without a store this succeeds and does nothing.
Status AgentSupervisor::PersistLocked(const runner::Config& copy) {
  if (!store_) return {};
  return store_->SaveConfig(copy);
}

// Saves the new identity, swaps it in, stops the old run and starts a new one. Unlike the URL
// switch, it starts the agent even if none was running.
Status AgentSupervisor::ApplyJoinBootstrap(const runner::AgentJoinBootstrap& b, Duration stop_limit) {
  if (TrimSpace(b.RunnerToken).empty()) return Fail("runner token is required");
  if (TrimSpace(b.ProjectID).empty()) return Fail("project id is required");
  std::optional<RunHandles> h;
  {
    // Held until the new config is in place, so a token save from the running loop cannot land
    // between this save and the swap.
    std::lock_guard save(save_mu_);
    runner::Config copy;
    {
      std::shared_lock l(mu_);
      copy = cfg_;
    }
    ApplyBootstrapToConfig(copy, b);
    // Saved before anything in memory changes: if this fails, the current config and the current
    // run stay as they were.
    if (auto st = PersistLocked(copy); !st) return Fail(Wrap(st.error(), "persist desktop agent state"));
    std::unique_lock l(mu_);
    cfg_ = std::move(copy);
    runtime_control_plane_token_ = Trimmed(b.RunnerToken);
    ++generation_;  // late token updates of the replaced run are dropped from here on
    RefreshSnapshotConfigLocked();
    h = TakeRunHandlesLocked();
  }
  bool was_running = h.has_value();
  if (!CancelAndWait(h, stop_limit)) return Fail(Errorf("agent stop timeout after {}", FormatDuration(stop_limit)));
  if (auto st = Start(); !st) {
    return Fail(Wrap(st.error(), was_running ? "restart after join bootstrap" : "start after join bootstrap"));
  }
  return {};
}

// ---- Persistence from the runtime ----

void AgentSupervisor::OnJoin(const runner::AgentJoinBootstrap& b, uint64_t generation) {
  // Called by the loop when it joins with a code. The run keeps going under the same generation,
  // so its later token updates are still accepted.
  std::lock_guard save(save_mu_);
  runner::Config copy;
  {
    std::unique_lock l(mu_);
    if (generation != generation_) return;
    ApplyBootstrapToConfig(cfg_, b);  // the join code is spent: a restart must not use it again
    runtime_control_plane_token_ = Trimmed(b.RunnerToken);
    RefreshSnapshotConfigLocked();
    copy = cfg_;
  }
  // A failed save is only logged: the new values are already in memory, and restarts within this
  // process use them.
  if (auto st = PersistLocked(copy); !st) logger_.Warn("persist desktop agent state failed", {{"error", st.error()}});
}

void AgentSupervisor::SetRuntimeControlPlaneToken(const std::string& raw, uint64_t generation) {
  std::string token = Trimmed(raw);
  if (token.empty()) return;
  std::lock_guard save(save_mu_);
  runner::Config copy;
  {
    std::unique_lock l(mu_);
    if (generation != generation_) return;
    // Skips the write only when both the runtime token and the configured one already match, so a
    // config that lags behind is still brought up to date.
    if (token == runtime_control_plane_token_ && token == Trimmed(cfg_.ControlPlaneToken)) return;
    runtime_control_plane_token_ = token;
    cfg_.ControlPlaneToken = token;
    copy = cfg_;
  }
  if (auto st = PersistLocked(copy); !st) logger_.Warn("persist desktop agent state failed", {{"error", st.error()}});
}

// Catches everything because it is called from inside the work loop, where a thrown exception
// would otherwise travel up into the caller. Without a store it returns early and leaves the
// config in memory as it was.
void AgentSupervisor::OnFirebaseRefreshTokenChange(const std::string& raw, uint64_t generation) {
  try {
    std::string token = Trimmed(raw);
    if (token.empty() || !store_) return;
    std::lock_guard save(save_mu_);
    runner::Config copy;
    {
      std::unique_lock l(mu_);
      if (generation != generation_) return;
      // A repeated token is still handled while a custom token is present, because that one has to
      // be cleared.
      if (token == cfg_.FirebaseRefreshToken && cfg_.FirebaseCustomToken.empty()) return;
      cfg_.FirebaseRefreshToken = token;
      cfg_.FirebaseCustomToken.clear();
      copy = cfg_;
    }
    if (auto st = PersistLocked(copy); !st) {
      logger_.Warn("persist firebase refresh token failed", {{"error", st.error()}});
      return;
    }
    // Logs the length only, which keeps the token itself out of the logs.
    logger_.Info("firebase refresh token persisted", {{"length", static_cast<int64_t>(token.size())}});
  } catch (const std::exception& e) {
    logger_.Error("onFirebaseRefreshTokenChange panic", {{"recover", e.what()}});
  } catch (...) {
    logger_.Error("onFirebaseRefreshTokenChange panic", {{"recover", "unknown exception"}});
  }
}

}  // namespace pellora::agent
