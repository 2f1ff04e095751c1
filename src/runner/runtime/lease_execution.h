#pragma once
// One leased attempt from start to report: lease renewal, cache volumes, the container, the live
// log, cancel requests, the outcome, artifacts, the whole log, the report and the clean-up.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "runner/container/artifacts.h"
#include "runner/container/executor.h"
#include "runner/core/client.h"
#include "runner/core/wire.h"
#include "runner/signals/subscriber.h"

namespace pellora::runner {

class AttemptJournal;
class CacheManager;
class LogRegistry;

inline constexpr const char* kStatusSucceeded = "SUCCEEDED";
inline constexpr const char* kStatusFailed = "FAILED";
inline constexpr const char* kStatusCanceled = "CANCELED";

// The key the container's resource usage is added under in the reported outputs.
inline constexpr const char* kResourceUsageOutputKey = "_resourceUsage";
// Outputs that are JSON but not an object are reported as {"_value": <json>}; outputs that are not
// JSON at all as {"_raw": "<text>"}, so the report can always be encoded.
inline constexpr const char* kRawOutputKey = "_raw";
inline constexpr const char* kValueOutputKey = "_value";

inline constexpr size_t kLogFlushMaxBytes = 10485760;

// Every wait and bound of one attempt; the defaults are the production values.
struct LeaseExecutionOptions {
  Duration report_retry_delay = 250ms;
  Duration report_retry_max_delay = 2s;
  int report_retry_max_tries = 6;
  int log_flush_tries = 3;
  Duration log_flush_try_timeout = 5s;
  std::vector<Duration> log_flush_waits = {500ms, 2s};  // after the first and the second failure
  size_t log_flush_max_bytes = kLogFlushMaxBytes;
  Duration renew_every{0};  // 0: every half lease
  // An artifact upload fails once no byte has moved for this long, however long it runs in all,
  // and is tried again as the policy says.
  Duration artifact_upload_stall_timeout = 60s;
  UploadRetryPolicy artifact_upload_retry;
  size_t log_buffer_lines = 10000;
  size_t log_forward_batch = 100;
  Duration log_forward_interval = 500ms;
};

// How often a lease is renewed: `every` when set, else half the lease; a lease too long for a
// Duration saturates.
Duration LeaseRenewInterval(int64_t lease_seconds, Duration every);

// What one attempt uses of its loop. Empty pointers mean "not there" and skip that step.
struct LeaseEnv {
  std::shared_ptr<ControlPlaneClient> client;
  std::shared_ptr<Client> runtime_client;  // the same client, for lease renewal
  std::string runner_id;
  std::shared_ptr<const Executor> exec;
  std::shared_ptr<const CacheManager> cache;
  // Records what each attempt makes, so a start after a kill removes it.
  std::shared_ptr<const AttemptJournal> journal;
  std::string project_id;  // as configured, for cache volume names
  int64_t memory_limit_mb = 0;
  int64_t max_log_bytes = 0;  // bound of the attempt's retained log text; <= 0: the executor's default
  int64_t lease_seconds = 0;
  std::shared_ptr<SignalSubscriber> subscriber;
  std::shared_ptr<LogRegistry> log_registry;
  // Records run id -> workspace volume for the volume sweep.
  std::function<void(const std::string& run_id, const std::string& volume)> record_workspace_volume;
  std::function<void()> on_attempt_done;
  // Called with the final status of every attempt that got as far as its report.
  std::function<void(const std::string& status)> on_finished;
  LeaseExecutionOptions opts;
  Logger log = DefaultLogger();
  const Clock* clock = &SystemClock::Instance();
};

// Runs the attempt; returns after its clean-up. When loop_ctx ends first the attempt is stopped,
// cleaned up and left unreported.
// leased_at: when the poll brought the lease, for the lease-to-container-start histogram.
void ExecuteLease(const Context& loop_ctx, const Lease& l, const LeaseEnv& env, SteadyTime leased_at = SteadyNow());

// ---- Pieces, exposed for tests ----

struct AttemptOutcome {
  std::string status;
  std::string message;
};

// From the execution's error and exit code, then the control plane's terminal status.
AttemptOutcome DecideOutcome(const std::optional<Error>& exec_err, int exit_code, std::string_view terminal_status);

// An artifact step failed: "SUCCEEDED" becomes "FAILED"; the message is `whole` when empty,
// otherwise `appended` goes after "; ".
void ApplyArtifactFailure(AttemptOutcome& o, const std::string& whole, const std::string& appended);

// Collects, presigns and uploads the artifacts of dir; returns the uploaded ones and downgrades the
// outcome on failures.
std::vector<Artifact> UploadAttemptArtifacts(const Context& ctx, const LeaseEnv& env, const std::string& attempt_id,
                                             const std::string& dir, AttemptOutcome& outcome);

// The outputs as reported: always a JSON object text (or empty when the task wrote nothing),
// with "_resourceUsage" when the usage has samples.
std::string reportOutputs(std::string_view outputs, const ContainerResourceUsage& usage);

// The usage as it goes into "resourceUsage": without the sample lists.
ContainerResourceUsage ReportUsage(const ContainerResourceUsage& usage);

// The first tries of the whole log (at most log_flush_max_bytes); failures are logged.
void FlushAttemptLogWithRetry(const Context& ctx, const LeaseEnv& env, const std::string& attempt_id,
                              const std::string& run_id, const std::string& node_id, std::string_view logs);

struct ReportArgs {
  std::string attempt_id;
  std::string status;
  std::string message;
  std::string outputs;
  std::string_view logs;
  std::vector<Artifact> artifacts;
  ContainerResourceUsage usage;
};
Status ReportAttemptWithRetry(const Context& ctx, const LeaseEnv& env, const ReportArgs& a);
// Over HTTP (no publisher exists), logging the outcome.
Status ReportAttemptViaPreferredPath(const Context& ctx, const LeaseEnv& env, const ReportArgs& a);

// The execution's result and error, handed over a capacity-1 queue.
using AttemptResultQueue = Chan<ExecOutcome>;

struct AttemptCompletion {
  std::string terminal_status;  // from the control plane; empty when none came
  ExecOutcome result;
  bool loop_ended = false;  // the loop's context ended while waiting
};
// Waits for the result, routing cancel requests to the attempt's context. When the loop's context
// ends, cancels the attempt and still waits for the real result, so its clean-up can run.
AttemptCompletion WaitForAttemptCompletion(const Context& attempt_ctx, const Context& loop_ctx,
                                           AttemptResultQueue& results, const CancelQueue& cancels,
                                           const CancelFunc& cancel_attempt);

// Calls the executor's clean-up when it gave one.
void RunExecCleanup(ExecResult& r);

}  // namespace pellora::runner
