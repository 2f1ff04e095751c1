#pragma once
// The work loop's periodic tasks beside its main cycle: heartbeat, metrics report and the clean-up
// of workspace volumes and stopped containers; and the gate that keeps that clean-up away from
// attempts in progress.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/wake.h"
#include "runner/core/client.h"
#include "runner/core/metrics.h"

namespace pellora::runner {

// Attempts hold the gate shared from their start through their clean-up; the periodic clean-up
// takes it exclusively, or skips its turn while any attempt holds it. A prune during an artifact
// copy, or a sweep during cache resolution, would otherwise break the attempt.
class AttemptGate : private WakeSource {
 public:
  // An attempt's hold; released when destroyed (or by Release). Movable.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }
    void Release();
    bool Held() const { return gate_ != nullptr; }

   private:
    friend class AttemptGate;
    explicit Hold(AttemptGate* g) : gate_(g) {}
    AttemptGate* gate_ = nullptr;
  };

  // The clean-up pass's exclusive hold; released when destroyed.
  class Exclusive {
   public:
    Exclusive(Exclusive&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive();

   private:
    friend class AttemptGate;
    explicit Exclusive(AttemptGate* g) : gate_(g) {}
    AttemptGate* gate_ = nullptr;
  };

  // Shared hold for one attempt; waits only while a clean-up pass runs. Fails with the context's
  // error when ctx ends first.
  Result<Hold> Enter(const Context& ctx);
  // nullopt when any attempt holds the gate (or another pass runs).
  std::optional<Exclusive> TryExclusive();
  size_t Holders() const;

 private:
  void leave();
  void EndExclusive();

  mutable std::mutex mu_;
  size_t holders_ = 0;
  bool exclusive_ = false;
};

// Run id -> workspace volume name, written by lease tasks and read by the sweep. Safe for
// concurrent use.
class WorkspaceVolumes {
 public:
  void Record(const std::string& run_id, const std::string& volume);
  // Removes the entry only while it still names `volume` (a lease may have recorded a new one).
  bool RemoveIf(const std::string& run_id, const std::string& volume);
  std::map<std::string, std::string> Snapshot() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> volumes_;
};

// Stops one task: ends its context and waits for it. Calling it twice is harmless.
using StopFunc = std::function<void()>;

struct MetricsBackoffPolicy {
  Duration start = 60s;        // back-off after the first rate-limited report without a server delay
  Duration min = 60s;          // bounds of that back-off
  Duration max = 600s;         // bound of every rate-limited delay and of the next back-off
  Duration server_min = 10s;   // a server's delay is raised to at least this
};

struct MetricsRetryDecision {
  Duration delay{0};
  Duration next_backoff{0};
  bool rate_limited = false;
};

// The delay before the next metrics report after err. Rate limiting as IsRateLimited tells it; the
// server's delay is the Retry-After of an HTTPStatusError in the chain.
MetricsRetryDecision MetricsRetryDelayForError(const Error& err, Duration backoff, Duration interval,
                                               const MetricsBackoffPolicy& policy = {});
// The heartbeat's interval (300 s when not positive) and its per-call limit (the interval, within 1..10 s).
Duration heartbeatInterval(Duration interval);
Duration heartbeatCallTimeout(Duration interval);

struct BackgroundOptions {
  std::shared_ptr<ControlPlaneClient> client;
  std::string runner_id;
  // Volume sweep and prune run only for the Docker executor ("docker"); with Podman they are idle.
  std::string runtime_type;
  std::string engine_bin;
  // The agent's identity (AgentIdentity): the container and volume prunes remove only what is
  // labelled with it. Empty: they do not run.
  std::string agent_identity;
  std::shared_ptr<WorkspaceVolumes> workspace_volumes;  // may be null: nothing to sweep
  std::shared_ptr<AttemptGate> gate;                    // may be null: clean-up never waits
  // The metrics reading; tests replace it.
  std::function<RunnerMetricSnapshot(Duration)> snapshot = [](Duration t) { return CollectRunnerMetricSnapshot(t); };
  Duration snapshot_timeout = 2s;
  Duration metrics_call_timeout = 5s;
  MetricsBackoffPolicy metrics_backoff;
  Duration sweep_timeout = 10s;   // per "volume rm"
  Duration prune_timeout = 60s;   // the three prunes together
  Logger log = DefaultLogger();
};

// Owns the background tasks of one work loop. Each Start returns the task's stop function; the
// tasks also end with the context they were started with. The destructor stops what still runs.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(BackgroundOptions opts);
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  StopFunc StartHeartbeatLoop(const Context& ctx, Duration interval);
  StopFunc StartMetricsLoop(const Context& ctx, Duration interval);
  // The first pass runs one period after the start.
  StopFunc StartVolumeCleanupLoop(const Context& ctx, Duration period);

  // One metrics report; a blank runner id or an empty snapshot counts as success.
  Status reportRunnerMetrics(const Context& ctx);
  // One clean-up pass (sweep, then prune) under the gate; false when attempts held it and the
  // pass was skipped.
  bool cleanupPass(const Context& ctx);
  // Removes the recorded workspace volumes that are free; returns how many.
  int sweepOrphanedVolumes(const Context& ctx);
  void pruneDockerResources(const Context& ctx);

  // Tests record the metrics delays instead of waiting them: return false when ctx ended.
  void SetMetricsSleeper(std::function<bool(const Context&, Duration)> sleeper);

 private:
  struct task;
  StopFunc start(const Context& ctx, std::string name, std::function<void(const Context&)> body);
  bool dockerEngine() const;
  void MetricsLoop(const Context& ctx, Duration interval);

  BackgroundOptions opts_;
  std::function<bool(const Context&, Duration)> sleeper_;
  std::mutex mu_;
  std::vector<std::shared_ptr<task>> tasks_;
};

}  // namespace pellora::runner
