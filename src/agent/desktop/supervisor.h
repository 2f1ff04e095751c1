#pragma once
// The desktop side's owner of the agent runtime: starts it in a background run loop, restarts it
// after failures within a small budget, stops it with a limit, swaps the control plane or the
// whole join identity, persists tokens the runtime learns, and publishes a snapshot with a
// coalescing change notification.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/desktop/state_store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "runner/core/config.h"
#include "runner/core/wire.h"
#include "runner/runtime/log_pipeline.h"
#include "runner/runtime/work_loop.h"
#include "runner/signals/agent_server.h"

namespace pellora::agent {

inline constexpr const char* kPhaseStopped = "stopped";
inline constexpr const char* kPhaseStarting = "starting";
inline constexpr const char* kPhaseRunning = "running";
inline constexpr const char* kPhaseError = "error";
inline constexpr const char* kPhaseRetryExhausted = "retry_exhausted";

// The published state. Times are UTC; nullopt is the zero time.
struct AgentSnapshot {
  bool running = false;
  std::string phase = kPhaseStopped;
  std::string runner_id;
  std::string last_error;
  std::optional<SysTime> last_started_at;
  std::optional<SysTime> last_stopped_at;
  std::optional<SysTime> last_registration_at;
  int64_t restart_count = 0;
  int64_t auto_restart_max = 0;
  int64_t auto_restart_attempts = 0;
  int64_t auto_restart_remaining = 0;
  bool auto_restart_exhausted = false;
  std::optional<SysTime> last_crash_at;
  std::string last_crash_reason;
  std::string signal_driver;
  std::string signal_subscription_id;
  std::string control_plane_url;
  std::string runner_project_id;
  std::string runner_pool_name;
  std::string runner_execution_mode;
  std::string runner_capabilities_csv;
  std::string container_runtime;
};
// The diagnostics form: {"running","phase","runnerId",...}; zero times as 0001-01-01T00:00:00Z.
OrderedJson AgentSnapshotJson(const AgentSnapshot& s);

// Every wait of the supervisor, so tests can shorten them; the defaults are the production values.
struct SupervisorOptions {
  Duration restart_backoff = 3s;
  int max_auto_restart_retries = 3;
  Duration rate_limit_backoff_initial = 30s;  // doubles per attempt of a rate-limited streak
  Duration rate_limit_backoff_max = 300s;
  Duration registration_timeout = 20s;
  Duration watchdog_every = 60s;
  Duration signal_driver_resolve_after = 2s;
  Duration server_shutdown_timeout = 10s;
  // How long a run waits, after cancelling its work loop, for the loop to finish its attempts,
  // clean up and deregister. Covers the loop's own limits (30 s clean-up, 5 s deregistration).
  Duration loop_drain_timeout = 40s;
  Duration metrics_collect_timeout = 2s;  // host readings for GET /metrics
  // How long a new run loop waits for earlier ones still ending (a Stop that timed out) before it
  // starts anyway.
  Duration earlier_run_wait = 60s;
  runner::WorkLoopOptions work_loop;  // handed to every work loop
  runner::ServerOptions server;       // metricsText is set by the supervisor
  // Builds the work loop of a run; empty: runner::NewWorkLoop(cfg, work_loop).
  std::function<Result<std::shared_ptr<runner::WorkLoop>>(const runner::Config&)> new_work_loop;
  // Replaces one run as a whole (tests of the run loop); empty: the real run.
  std::function<Status(const Context&)> run_once;
  // Normalizes a join bootstrap's control-plane URL; an empty answer leaves the configured URL.
  // Empty: trimmed, trailing slashes removed.
  std::function<std::string(const std::string&)> normalize_join_url;
  const Clock* clock = &SystemClock::Instance();
};

class AgentSupervisor {
 public:
  AgentSupervisor(Logger logger, std::shared_ptr<AgentDesktopStateStore> store, runner::Config cfg,
                  SupervisorOptions opts = {});
  // Cancels a running run loop and waits for it (its work loop deregisters first).
  ~AgentSupervisor();
  AgentSupervisor(const AgentSupervisor&) = delete;
  AgentSupervisor& operator=(const AgentSupervisor&) = delete;

  // Starts the run loop unless one is owned. A run loop that an earlier Stop gave up waiting for
  // still holds the agent port: the new one runs only once that one has ended. Fails only once
  // shutdown has begun: "agent is shutting down".
  Status Start();
  // Cancels the run loop and waits for it up to `timeout`: "agent stop timeout after 10s".
  // The wait includes the work loop's drain, clean-up and deregistration.
  Status Stop(Duration timeout);
  // From here on Start fails, also when an action under way (a restart, a switch) comes to it.
  void BeginShutdown();
  // BeginShutdown, then stops the owned run loop and waits up to `timeout` for every run loop
  // still ending, also those that a Stop or a switch under way has taken out.
  Status Shutdown(Duration timeout);

  // A graceful drain of the owned run loop: its work loop stops leasing, lets the running
  // attempts finish and report, deregisters, and the run loop ends without a restart. Waits up to
  // `timeout` or until ctx ends; either fails ("drain timed out after 10m0s", or ctx's error) and
  // leaves the attempts running for Stop to cancel. Nothing to drain: success at once.
  Status Drain(const Context& ctx, Duration timeout);

  AgentSnapshot Snapshot() const;
  // The configuration of the next run, with the runtime's token overlaid.
  runner::Config ConfigSnapshot() const;
  runner::WorkLoopStats WorkLoopStats() const;
  // Capacity-1 change notification: markRunning, markError, markStopped and finished attempts.
  WakeQueue& StateChangedCh() { return state_changed_; }
  std::shared_ptr<runner::LogRegistry> LogRegistry() const { return log_registry_; }
  // The most recently created work loop, or nullptr.
  std::shared_ptr<runner::WorkLoop> CurrentWorkLoop() const;

  Status UpdateControlPlaneURL(const std::string& url, Duration stop_limit);
  Status ApplyJoinBootstrap(const runner::AgentJoinBootstrap& b, Duration stop_limit);

 private:
  friend class SupervisorTestPeer;
  // One-shot: fired (cancelled) when a run loop has ended.
  struct DoneSignal {
    Context ctx;
    CancelFunc fire;
  };
  struct RunHandles {
    CancelFunc cancel;
    CancelFunc drain;  // ends the run loop's drain context: no restart from here on
    std::shared_ptr<DoneSignal> done;
  };

  // `drain` is a child of ctx that also ends when a drain is asked for. `epoch` names this run
  // loop: the marks of an older one that is still ending change nothing. `earlier`: run loops
  // not yet ended when this one was started.
  void RunLoop(const Context& ctx, const Context& drain, std::shared_ptr<DoneSignal> done, uint64_t epoch,
               std::vector<std::shared_ptr<DoneSignal>> earlier);
  // False when ctx ended first.
  static bool WaitForRunEnd(const Context& ctx, const DoneSignal& done);
  // False when ctx ended first; past earlier_run_wait it logs and answers true.
  bool WaitForEarlierRuns(const Context& ctx, const std::vector<std::shared_ptr<DoneSignal>>& earlier);
  Status RunOnceWrapped(const Context& ctx, uint64_t epoch);
  Status RunOnce(const Context& loop_ctx, uint64_t epoch);
  void RunLocalHealthWatchdog(const Context& ctx, std::shared_ptr<runner::WorkLoop> loop);
  // Cancels the owned run loop (if any) and waits for it; false on timeout.
  static bool CancelAndWait(const std::optional<RunHandles>& h, Duration limit);
  std::optional<RunHandles> TakeRunHandlesLocked();

  // Each mark applies only while `epoch` is the newest run loop's.
  void MarkStarting(uint64_t epoch);
  void MarkRunning(uint64_t epoch, const runner::RegistrationInfo& info, const std::string& container_runtime);
  void MarkError(uint64_t epoch, const Error& err, int64_t attempt, int64_t remaining, bool exhausted);
  void MarkStopped(uint64_t epoch);
  void NotifyStateChanged() { state_changed_.Notify(); }
  void RefreshSnapshotConfigLocked();
  // A fresh streak: the whole budget left, no crash on record.
  void ResetBudgetAndCrashLocked();

  // Persistence paths; `generation` names the run that reports, so an older run's late update is
  // dropped once a newer run or a new identity took over.
  void SetRuntimeControlPlaneToken(const std::string& token, uint64_t generation);
  void OnFirebaseRefreshTokenChange(const std::string& token, uint64_t generation);
  void OnJoin(const runner::AgentJoinBootstrap& b, uint64_t generation);
  void ApplyBootstrapToConfig(runner::Config& cfg, const runner::AgentJoinBootstrap& b) const;
  Status PersistLocked(const runner::Config& copy);  // save_mu_ held

  Logger logger_;
  std::shared_ptr<AgentDesktopStateStore> store_;
  SupervisorOptions opts_;
  std::shared_ptr<runner::LogRegistry> log_registry_;
  WakeQueue state_changed_;

  // Held from a configuration change through the rename of its save, so saves land in the order
  // of the changes. Taken before mu_, never inside it.
  std::mutex save_mu_;
  mutable std::shared_mutex mu_;
  runner::Config cfg_;
  AgentSnapshot state_;
  std::string runtime_control_plane_token_;
  std::shared_ptr<runner::WorkLoop> work_loop_;
  std::optional<RunHandles> handles_;  // present exactly while a run loop is owned
  bool draining_ = false;              // the owned run loop is draining; reset by Start
  bool closed_ = false;                // shutdown has begun: no more Start
  uint64_t generation_ = 0;
  uint64_t run_epoch_ = 0;  // the newest run loop's
  // Run loops started and perhaps not yet ended, owned or not; pruned by Start.
  std::vector<std::shared_ptr<DoneSignal>> live_runs_;

  TaskGroup tasks_;  // run loops and work-loop tasks; ended ones are joined as new ones start
};

// Restart delay: the fallback (3 s when not positive), or for a rate-limited failure 30 s doubled
// per attempt above 1, at most 300 s, and never below the fallback.
Duration RestartBackoffForError(const Error& err, Duration fallback, int64_t attempt, Duration rate_limit_initial = 30s,
                                Duration rate_limit_max = 300s);
bool IsPortBindError(const Error& err);
bool IsSignalAuthError(const Error& err);

}  // namespace pellora::agent
