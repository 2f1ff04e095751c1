#pragma once
// The runner's engine for one run of the agent runtime: join, register, wait for work signals,
// poll for leases and run each leased attempt on its own task; deregister on the way out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "runner/container/executor.h"
#include "runner/core/client.h"
#include "runner/core/config.h"
#include "runner/core/prometheus.h"
#include "runner/core/wire.h"
#include "runner/runtime/lease_execution.h"
#include "runner/signals/agent_server.h"
#include "runner/signals/pubsub_subscriber.h"
#include "runner/signals/sse_subscriber.h"
#include "runner/signals/subscriber.h"

namespace pellora::runner {

class AttemptJournal;
class CacheManager;
class DiskManager;
class FirebaseTokenSource;
class LogRegistry;

// One running attempt as the desktop shows it.
struct ActiveTaskInfo {
  std::string attempt_id;
  std::string run_id;
  std::string node_id;
  std::string image;
  SysTime started_at{};
};
// {"attemptId","runId","nodeId","image","startedAt"}
OrderedJson ActiveTaskInfoJson(const ActiveTaskInfo& t);

struct WorkLoopStats {
  int64_t concurrency = 0;      // as configured (0 or less runs one at a time)
  int64_t concurrency_max = 0;  // the same
  int64_t active_workers = 0;
  std::vector<ActiveTaskInfo> active_tasks;  // no particular order
};
// {"concurrency","concurrencyMax","activeWorkers","activeTasks"}
OrderedJson WorkLoopStatsJson(const WorkLoopStats& s);

inline constexpr Duration kPollStaleness = 600s;
inline constexpr Duration kSignalStaleness = 600s;

struct WorkLoopHealth {
  bool alive = false;
  SysTime last_poll_at{};  // zero when never polled
  int32_t active_leases = 0;
  std::optional<SignalHealth> signal_subscriber;  // absent without a subscriber

  // Alive, and never polled, or working, or polled within the last 600 s.
  bool Healthy(SysTime now = SystemClock::Instance().Now()) const;
  // No subscriber, nothing received yet, or something received within the last 600 s.
  bool SignalHealthy(SysTime now = SystemClock::Instance().Now()) const;
};
// {"alive","lastPollAt","activeLeases","signalSubscriber" (left out when absent)}
OrderedJson WorkLoopHealthJson(const WorkLoopHealth& h);

// What registration told: the runner id and the signal values of the handshake (not the driver
// finally chosen).
struct RegistrationInfo {
  std::string runner_id;
  std::string work_signal_driver;
  std::string work_signal_pubsub_project;
  std::string work_signal_pubsub_topic;
  std::string work_signal_pubsub_subscription;
};

// Builds the container runtime; the default finds Docker or Podman (tests inject their own).
using ContainerRuntimeFactory =
    std::function<Result<std::shared_ptr<ContainerRuntime>>(bool prefer_podman, bool pull)>;

// Every wait of the loop, so tests can shorten them; the defaults are the production values.
struct WorkLoopOptions {
  Duration signal_watchdog = 10s;     // idle wait before a forced poll
  Duration poll_error_delay = 2s;     // after a poll error that is not rate limiting
  Duration rate_limit_initial = 30s;  // back-off without a server delay: doubles up to the max
  Duration rate_limit_max = 300s;
  Duration rate_limit_server_min = 5s;  // a server's delay is raised to at least this
  Duration deregister_timeout = 5s;
  Duration shutdown_cleanup_timeout = 30s;
  Duration volume_cleanup_every = 300s;
  LeaseExecutionOptions lease;
  // The control-plane client's HTTP settings (per-request limit 10 s by default).
  HttpClientOptions client_http;
  SSESignalSubscriberOptions sse;
  PubSubSignalSubscriberOptions pubsub;
  ContainerRuntimeFactory runtime_factory;  // empty: NewContainerRuntime
  EnvLookup env = ProcessEnv();             // RUNNER_DOCKER_PULL, PUBSUB_EMULATOR_HOST
  Logger logger = DefaultLogger();
  const Clock* clock = &SystemClock::Instance();
};

// Called after a join-code exchange, before registering, so the host can keep the new identity
// (and forget the spent code) even when registration then fails.
using JoinHook = std::function<void(const AgentJoinBootstrap&)>;

class WorkLoop final : public WorkSignalNotifier, public std::enable_shared_from_this<WorkLoop> {
 public:
  ~WorkLoop() override;
  WorkLoop(const WorkLoop&) = delete;
  WorkLoop& operator=(const WorkLoop&) = delete;

  // Joins (once), registers, publishes the registration, starts the subscriber and the background
  // tasks, then polls and runs leases until ctx ends. Returns the context's error on shutdown,
  // after every attempt has returned and the runner is deregistered. Meant to run once.
  // A one-job runner (Config::Ephemeral) polls no more once it has a lease, or once idle past its
  // limit, and returns without error after that attempt has reported, as on a drain.
  Status Run(const Context& ctx);

  // The registration result once Run published it, or ctx's error.
  Result<RegistrationInfo> WaitForRegistration(const Context& ctx) const;

  WorkLoopStats Stats() const;
  WorkLoopHealth Health() const;
  // The figures for the agent server's /metrics.
  AgentRuntimeGauges RuntimeGauges() const;
  // Finished attempts by final status ("SUCCEEDED", "FAILED", "CANCELED").
  std::map<std::string, uint64_t> FinishedAttempts() const;

  // A graceful drain: no poll after the one under way; running attempts go on and report as
  // usual, then Run cleans up, deregisters and returns without error. Cancelling Run's context
  // meanwhile cancels the attempts as on any shutdown. Safe from any thread, before or during Run.
  void Drain();

  // Wakes an idle loop through the event-stream subscriber's queue; nothing with another kind.
  void NotifyWorkAvailable() override;
  // "none", "sse", "gcp_pubsub" or "unknown".
  std::string SignalDriverName() const;
  // The executor's Name ("Docker", "Podman"), or "unknown".
  std::string ContainerRuntimeName() const;
  // The client's current token, trimmed (after a join: the token received).
  std::string ControlPlaneToken() const;
  // The Firebase token source's current refresh token, or empty.
  std::string FirebaseRefreshToken() const;
  // Empty until registered.
  std::string RunnerID() const;

  // Set these before Run.
  void SetFirebaseRefreshTokenHook(std::function<void(const std::string&)> hook);
  void SetOnAttemptDone(std::function<void()> fn);
  void SetJoinHook(JoinHook hook);
  std::shared_ptr<runner::LogRegistry> LogRegistry() const;
  void SetLogRegistry(std::shared_ptr<runner::LogRegistry> registry);

  // Exposed for tests.
  std::shared_ptr<SignalSubscriber> signalSubscriber() const;
  std::shared_ptr<Client> client() const { return client_; }

  struct State;  // internals shared with the lease tasks

 private:
  friend Result<std::shared_ptr<WorkLoop>> NewWorkLoop(const Config& cfg, WorkLoopOptions opts);
  WorkLoop(Config cfg, WorkLoopOptions opts);

  Status start(const Context& ctx);
  Status ExchangeJoinCodeIfConfigured(const Context& ctx);
  Status InitSignalSubscriber(const Context& ctx);
  Result<std::shared_ptr<SignalSubscriber>> InitPubSubSignalSubscriber(const Context& ctx, Config copy);
  // `cycle` ends with ctx or with a drain; attempts run under ctx alone.
  Status MainCycle(const Context& ctx, const Context& cycle);
  Status WaitForSignal(const Context& ctx);
  // Ends the cycle made by Run (no more polls); nothing before Run made it.
  void EndCycle();
  void StartLease(const Context& ctx, const Lease& l, const LeaseEnv& env, Chan<bool>& slots);
  void PublishRegistrationResult(std::optional<RegistrationInfo> info, std::optional<Error> err);
  void deregisterRunner();
  void ShutdownCleanup();

  Config cfg_;
  WorkLoopOptions opts_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<ContainerRuntime> exec_;
  std::shared_ptr<DiskManager> disk_;
  std::shared_ptr<CacheManager> cache_;
  std::string agent_identity_;  // labels what the agent makes on the engine
  std::shared_ptr<AttemptJournal> journal_;
  std::string join_code_;
  std::string firebase_custom_token_;
  int64_t lease_seconds_ = 120;
  Duration heartbeat_every_{0};
  Duration metrics_every_{0};
  std::shared_ptr<State> state_;

  // Registration publication: the first result counts.
  std::once_flag registration_once_;
  mutable Chan<bool> registration_done_{1};  // closed once published
  mutable std::shared_mutex registration_mu_;
  std::optional<RegistrationInfo> registration_info_;
  std::optional<Error> registration_err_;
};

// Fails with "CONTROLPLANE_URL not set", the client's URL error, the runtime's error, or
// "unsupported runtime type: <type>".
Result<std::shared_ptr<WorkLoop>> NewWorkLoop(const Config& cfg, WorkLoopOptions opts = {});

// ---- Pure pieces, exposed for tests ----

// Whether the control-plane URL names this machine or a local development host.
bool isLikelyLocalControlPlane(std::string_view rawURL);

struct LeaseRetryDelay {
  Duration delay{0};
  Duration next_backoff{0};
  bool rate_limited = false;
};
// The wait after a failed poll and the next rate-limit back-off. Rate limiting: an HTTPStatusError
// with status 429 (its Retry-After is the server's delay), or, for errors without an HTTP status,
// a text naming status 429 or "rate exceeded".
LeaseRetryDelay LeaseRetryDelayForError(const Error& err, Duration backoff, Duration fallback,
                                        const WorkLoopOptions& opts = {});

}  // namespace pellora::runner
