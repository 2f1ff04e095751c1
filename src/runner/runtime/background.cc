/*
 * Runs the runner's periodic side jobs: heartbeats, metrics reports and Docker cleanup. Each loop
 * is a named task on its own cancellable context, and can be ended by the stop function it returns
 * or by the destructor. AttemptGate keeps cleanup and attempts apart: attempts share the gate
 * through Holds, while a cleanup pass takes it exclusively or skips its turn. WorkspaceVolumes
 * maps runs to their volumes, and the sweep drops an entry once Docker has removed the volume.
 */
#include "runner/runtime/background.h"

#include <algorithm>
#include <utility>

#include "base/sync.h"
#include "base/text.h"
#include "runner/container/agent_label.h"
#include "runner/container/engine_cli.h"
#include "runner/core/prometheus.h"

namespace pellora::runner {

namespace {

constexpr Duration kDefaultHeartbeatInterval = 300s;
constexpr Duration kDefaultMetricsInterval = 30s;
constexpr Duration kDefaultCleanupPeriod = 300s;

// Waits until `at`; false when ctx ended first.
bool SleepUntil(const Context& ctx, SteadyTime at) {
  const SteadyTime now = SteadyNow();
  // A time already past becomes a zero wait. The context is checked again afterwards, so a stop
  // that coincides with the end of the wait still counts.
  return ctx.Sleep(at > now ? at - now : Duration::zero()) && !ctx.Done();
}

// The next tick of a ticker that drops the ticks missed while a call ran.
SteadyTime NextTick(SteadyTime tick, Duration period) {
  const SteadyTime now = SteadyNow();
  // Adds at least one period and stays on the original grid: tick 0 s, period 30 s and now 70 s
  // give 90 s. The period must be positive or the loop would not end, which is why the Start
  // functions replace zero and negative ones.
  do {
    tick += period;
  } while (tick <= now);
  return tick;
}

// Zero stands for "no wish from the server", both for errors that are not HTTP status errors and
// for answers without a positive RetryAfter.
Duration ServerDelay(const Error& err) {
  const auto* h = err.As<HTTPStatusError>();
  return h != nullptr && h->RetryAfter > Duration::zero() ? h->RetryAfter : Duration::zero();
}

}  // namespace

// ---- AttemptGate ----

AttemptGate::Hold& AttemptGate::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // Leaves the gate held so far before taking over the other one; otherwise its holder count
    // would stay too high and block cleanup for good.
    Release();
    gate_ = std::exchange(o.gate_, nullptr);
  }
  return *this;
}

void AttemptGate::Hold::Release() {
  // The pointer is cleared before leaving, so a second Release does nothing and the count drops
  // once per Hold.
  if (AttemptGate* g = std::exchange(gate_, nullptr)) g->leave();
}

AttemptGate::Exclusive::~Exclusive() {
  if (gate_ != nullptr) gate_->EndExclusive();
}

Result<AttemptGate::Hold> AttemptGate::Enter(const Context& ctx) {
  Waker w;
  // Subscribes before the first look at the gate, so an EndExclusive between that look and the
  // wait still reaches the waker. Both callbacks refer to the local w, so each way out removes
  // them before returning.
  const WakeSource::Id id = WakeSource::Subscribe([&w] { w.Wake(); });
  DoneCallback on_done = ctx.OnDone([&w] { w.Wake(); });
  while (true) {
    {
      std::lock_guard l(mu_);
      // The gate is tested before the context: an open gate lets a caller in even if its context
      // has ended, and cancellation matters only while cleanup holds the gate.
      if (!exclusive_) {
        ++holders_;
        break;
      }
    }
    if (auto err = ctx.Err()) {
      on_done.Reset();
      Unsubscribe(id);
      return Fail(*err);
    }
    // Waking up proves nothing by itself; the loop takes the lock and tests the gate again.
    w.WaitUntil(std::nullopt);
  }
  on_done.Reset();
  Unsubscribe(id);
  return Hold(this);
}

std::optional<AttemptGate::Exclusive> AttemptGate::TryExclusive() {
  std::lock_guard l(mu_);
  // Gives up at once instead of waiting for attempts to finish, so a long attempt delays cleanup
  // but cleanup does not queue up behind it.
  if (holders_ != 0 || exclusive_) return std::nullopt;
  exclusive_ = true;
  return Exclusive(this);
}

size_t AttemptGate::Holders() const {
  std::lock_guard l(mu_);
  return holders_;
}

void AttemptGate::leave() {
  std::lock_guard l(mu_);
  // No notification is needed: Enter waits only for the exclusive flag, and TryExclusive does not
  // wait for holders.
  --holders_;
}

void AttemptGate::EndExclusive() {
  {
    std::lock_guard l(mu_);
    exclusive_ = false;
  }
  // Notifies after the flag is cleared, or a woken Enter would find the gate still closed and go
  // back to waiting. The lock is released first because the woken callers want it.
  NotifySubscribers();
}

// ---- WorkspaceVolumes ----

void WorkspaceVolumes::Record(const std::string& run_id, const std::string& volume) {
  std::lock_guard l(mu_);
  volumes_[run_id] = volume;
}

bool WorkspaceVolumes::RemoveIf(const std::string& run_id, const std::string& volume) {
  std::lock_guard l(mu_);
  auto it = volumes_.find(run_id);
  // The volume is compared too, so that a run recorded again with another volume while the old one
  // was being removed keeps its new entry.
  if (it == volumes_.end() || it->second != volume) return false;
  volumes_.erase(it);
  return true;
}

std::map<std::string, std::string> WorkspaceVolumes::Snapshot() const {
  std::lock_guard l(mu_);
  return volumes_;
}

size_t WorkspaceVolumes::Size() const {
  std::lock_guard l(mu_);
  return volumes_.size();
}

// ---- pure pieces ----

MetricsRetryDecision MetricsRetryDelayForError(const Error& err, Duration backoff, Duration interval,
                                               const MetricsBackoffPolicy& policy) {
  // Other failures wait the normal interval and reset the backoff; only rate limiting lengthens
  // the wait.
  if (!IsRateLimited(err)) return {interval, policy.start, false};
  const Duration server = ServerDelay(err);
  const Duration delay =
      server > Duration::zero() ? std::clamp(server, policy.server_min, policy.max) : std::clamp(backoff, policy.min, policy.max);
  // The next backoff doubles the delay actually used, also when the server chose it. With a
  // maximum of 60 s, a delay of 20 s leads to 40 s, and 40 s leads to 60 s.
  return {delay, std::min(2 * delay, policy.max), true};
}

Duration heartbeatInterval(Duration interval) {
  return interval > Duration::zero() ? interval : kDefaultHeartbeatInterval;
}

Duration heartbeatCallTimeout(Duration interval) {
  // The limit follows the interval within 1 s and 10 s: 4 s stays 4 s, 200 ms becomes 1 s, and
  // zero takes the 300 s default and ends at 10 s.
  return std::clamp(heartbeatInterval(interval), Duration(1s), Duration(10s));
}

// ---- BackgroundTasks ----

struct BackgroundTasks::task {
  CancelFunc cancel;
  TaskGroup group;
};

BackgroundTasks::BackgroundTasks(BackgroundOptions opts)
    : opts_(std::move(opts)), sleeper_([](const Context& ctx, Duration d) { return ctx.Sleep(d) && !ctx.Done(); }) {}

BackgroundTasks::~BackgroundTasks() {
  std::vector<std::shared_ptr<task>> tasks;
  {
    std::lock_guard l(mu_);
    tasks.swap(tasks_);
  }
  // Cancels all tasks before waiting for the first, so they wind down side by side. The loop
  // bodies use this object's members, so they have to finish before those are destroyed.
  for (auto& t : tasks) t->cancel();
  for (auto& t : tasks) t->group.Wait();
}

void BackgroundTasks::SetMetricsSleeper(std::function<bool(const Context&, Duration)> sleeper) {
  // Set without a lock, so this belongs before StartMetricsLoop.
  sleeper_ = std::move(sleeper);
}

StopFunc BackgroundTasks::start(const Context& ctx, std::string name, std::function<void(const Context&)> body) {
  auto t = std::make_shared<task>();
  auto [task_ctx, cancel] = WithCancel(ctx);
  t->cancel = cancel;
  t->group.Go(std::move(name), [body = std::move(body), task_ctx] { body(task_ctx); });
  {
    std::lock_guard l(mu_);
    tasks_.push_back(t);
  }
  return [t] {
    t->cancel();
    t->group.Wait();
  };
}

StopFunc BackgroundTasks::StartHeartbeatLoop(const Context& ctx, Duration interval_in) {
  const Duration interval = heartbeatInterval(interval_in);
  const Duration limit = heartbeatCallTimeout(interval_in);
  return start(ctx, "heartbeat", [this, interval, limit](const Context& tctx) {
    SteadyTime tick = SteadyNow();
    while (true) {
      {
        // The inner block ends the call's context before the sleep, so its timeout covers one
        // heartbeat and not the pause after it.
        auto [call_ctx, cancel] = WithTimeout(tctx, limit);
        CancelOnExit guard(cancel);
        Status st = opts_.client->Heartbeat(call_ctx, opts_.runner_id);
        // A heartbeat interrupted by the stop is neither counted nor logged as a failure.
        if (!st && !tctx.Done()) {
          CountAdd(ProcessCounters().heartbeatFailures);
          opts_.log.Warn("runner heartbeat failed", {{"runner_id", opts_.runner_id}, {"error", st.error()}});
        }
      }
      tick = NextTick(tick, interval);
      if (!SleepUntil(tctx, tick)) return;
    }
  });
}

Status BackgroundTasks::reportRunnerMetrics(const Context& ctx) {
  // A blank runner ID, like an empty snapshot below, counts as success: nothing is sent, and
  // MetricsLoop resets its backoff.
  if (TrimSpace(opts_.runner_id).empty()) return {};
  RunnerMetricSnapshot snap = opts_.snapshot(opts_.snapshot_timeout);
  if (snap.Metrics.empty()) return {};
  // The timeout starts after the snapshot is taken, so slow readings do not use up the time for
  // the request.
  auto [call_ctx, cancel] = WithTimeout(ctx, opts_.metrics_call_timeout);
  CancelOnExit guard(cancel);
  return opts_.client->ReportRunnerMetrics(call_ctx, opts_.runner_id, snap.Resource, snap.Metrics);
}

void BackgroundTasks::MetricsLoop(const Context& ctx, Duration interval) {
  Duration backoff = opts_.metrics_backoff.start;
  while (true) {
    Status st = reportRunnerMetrics(ctx);
    // A report cut short by the stop is no failure worth logging.
    if (ctx.Done()) return;
    Duration delay = interval;
    if (st) {
      backoff = opts_.metrics_backoff.start;
    } else {
      CountAdd(ProcessCounters().metricsReportFailures);
      MetricsRetryDecision d = MetricsRetryDelayForError(st.error(), backoff, interval, opts_.metrics_backoff);
      delay = d.delay;
      backoff = d.next_backoff;
      if (d.rate_limited) {
        opts_.log.Warn("runner metrics rate limited; backing off",
                       {{"runner_id", opts_.runner_id}, {"delay", delay}, {"error", st.error()}});
      } else {
        opts_.log.Warn("runner metrics report failed", {{"runner_id", opts_.runner_id}, {"error", st.error()}});
      }
    }
    // The delay runs from the end of a report, so reports drift with their own duration, unlike
    // the heartbeats, which keep to fixed ticks.
    if (!sleeper_(ctx, delay)) return;
  }
}

StopFunc BackgroundTasks::StartMetricsLoop(const Context& ctx, Duration interval) {
  if (interval <= Duration::zero()) interval = kDefaultMetricsInterval;
  return start(ctx, "metrics", [this, interval](const Context& tctx) { MetricsLoop(tctx, interval); });
}

StopFunc BackgroundTasks::StartVolumeCleanupLoop(const Context& ctx, Duration period) {
  if (period <= Duration::zero()) period = kDefaultCleanupPeriod;
  return start(ctx, "volume-cleanup", [this, period](const Context& tctx) {
    // The first pass comes after a full period, whereas heartbeats and metrics start at once.
    SteadyTime tick = SteadyNow() + period;
    while (SleepUntil(tctx, tick)) {
      cleanupPass(tctx);
      tick = NextTick(tick, period);
    }
  });
}

bool BackgroundTasks::dockerEngine() const { return opts_.runtime_type == "docker" && !opts_.engine_bin.empty(); }

bool BackgroundTasks::cleanupPass(const Context& ctx) {
  if (!dockerEngine()) return true;
  // Held until the function returns, so new attempts wait in Enter through both the sweep and the
  // prune. Without a gate the pass runs unguarded.
  std::optional<AttemptGate::Exclusive> exclusive = opts_.gate ? opts_.gate->TryExclusive() : std::nullopt;
  if (opts_.gate && !exclusive) {
    // Holders is read after the attempt to close the gate, so the logged number may already have
    // changed.
    opts_.log.Info("volume cleanup skipped; attempts in progress", {{"attempts", opts_.gate->Holders()}});
    return false;
  }
  sweepOrphanedVolumes(ctx);
  pruneDockerResources(ctx);
  return true;
}

int BackgroundTasks::sweepOrphanedVolumes(const Context& ctx) {
  if (!dockerEngine() || !opts_.workspace_volumes) return 0;
  int count = 0;
  for (const auto& [run_id, volume] : opts_.workspace_volumes->Snapshot()) {
    if (ctx.Done()) break;
    // Each volume gets its own timeout, so one slow removal does not use up the time of the rest.
    auto [call_ctx, cancel] = WithTimeout(ctx, opts_.sweep_timeout);
    CancelOnExit guard(cancel);
    // Without -f: a volume still in use must fail and stay for a later pass.
    if (runDocker(call_ctx, opts_.engine_bin, {"volume", "rm", volume})) {
      opts_.workspace_volumes->RemoveIf(run_id, volume);
      ++count;
    }
  }
  if (count > 0) opts_.log.Info("volume sweep cleaned up orphaned volumes", {{"count", count}});
  return count;
}

void BackgroundTasks::pruneDockerResources(const Context& ctx) {
  if (!dockerEngine()) return;
  struct prune {
    std::vector<std::string> args;
    const char* msg;
  };
  const std::string& id = opts_.agent_identity;
  // Only what carries this agent's label: the user's stopped containers and unused volumes, and
  // another agent's, are not ours. Cache volumes are not prunable. Dangling images lose nobody
  // data.
  std::vector<prune> prunes;
  // Without an identity there is no label to filter by, so the container and volume prunes are
  // left out and only images are pruned.
  if (!id.empty()) {
    prunes.push_back({{"container", "prune", "-f", "--filter", AgentLabelFilter(id)}, "docker container prune"});
    prunes.push_back({{"volume", "prune", "-f", "--filter", AgentPrunableFilter(id)}, "docker volume prune"});
  }
  // The filter spares images created within the last four hours.
  prunes.push_back({{"image", "prune", "-f", "--filter", "until=4h"}, "docker image prune"});
  // One timeout covers all the prunes together, so a slow one leaves less time for those after it.
  auto [call_ctx, cancel] = WithTimeout(ctx, opts_.prune_timeout);
  CancelOnExit guard(cancel);
  for (const auto& p : prunes) {
    CaptureResult r = runDockerCapture(call_ctx, opts_.engine_bin, p.args);
    // A failed prune is passed over without a log line, and the next one still runs.
    if (!r.ok()) continue;
    std::string_view out = TrimSpace(r.output);
    if (out.empty() || out.find("Total reclaimed space: 0B") != std::string_view::npos) continue;
    opts_.log.Info(p.msg, {{"output", out}});
  }
}

}  // namespace pellora::runner
