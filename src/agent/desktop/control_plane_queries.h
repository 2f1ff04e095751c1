#pragma once
// Read-only queries the desktop runs against the active control plane: the health probe, the
// latest workflow runs, one run's detail, the combined refresh of the tray and panel timers, and
// the local configuration check. Each is one plain request with its own time limit, no retry.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/desktop/control_plane_targets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/core/config.h"

namespace pellora::agent {

inline constexpr const char* kHealthUnknown = "unknown";
inline constexpr const char* kHealthUnreachable = "unreachable";
inline constexpr const char* kHealthHealthy = "healthy";
inline constexpr const char* kHealthDegraded = "degraded";
inline constexpr const char* kHealthManual = "manual";
inline constexpr const char* kCloudHealthOnDemand = "cloud status checked on demand";

// A control plane that sends more than this is not read further: the answer is a decode error.
inline constexpr size_t kMaxRunsBodyBytes = 8 << 20;      // runs list, run, attempts
inline constexpr size_t kMaxConsoleBodyBytes = 64 << 10;  // probe and console answers
// Workflow definitions come from other project members: beyond these (or with anchors/aliases)
// the definition is not parsed and the run is named "workflow".
inline constexpr size_t kMaxWorkflowYAMLBytes = 256 << 10;
inline constexpr int kMaxWorkflowYAMLDepth = 64;

struct ControlPlaneHealth {
  std::string status = kHealthUnknown;
  std::optional<SysTime> checked_at;  // UTC; nullopt: the zero time
  std::string detail;
  int http_status = 0;
  bool ready_signal = false;
};
// {"status","checkedAt","detail"?,"httpStatus"?,"readySignal"?}
OrderedJson ControlPlaneHealthJson(const ControlPlaneHealth& h);

// The desktop's form of a run.
struct RecentRunSummary {
  std::string id;
  std::string workflow_name;
  std::string status;
  std::optional<SysTime> updated_at;  // nullopt: the zero time
};
// {"id","workflowName","status","updatedAt"}
OrderedJson RecentRunSummaryJson(const RecentRunSummary& r);
// A list of the above; null when empty.
OrderedJson RecentRunSummariesJson(const std::vector<RecentRunSummary>& runs);

// The control plane's JSON values, kept as the exact text received ("null" when missing).
struct RunDetailResponse {
  std::string run = "null";
  std::string task_instances = "null";
  std::string attempts = "null";
};
// {"run":...,"taskInstances":...,"attempts":...} with the values passed through unchanged.
std::string EncodeRunDetailResponse(const RunDetailResponse& d);

// What the tray and panel-server timers show: health in every case, runs or the runs error.
struct ControlPlaneSnapshot {
  ControlPlaneHealth health;
  std::vector<RecentRunSummary> runs;
  std::string runs_error;
};

// Tries /readyz then /healthz; the first answer that is not 404 decides.
ControlPlaneHealth CheckControlPlaneHealth(const Context& ctx, std::string_view base_url, Duration time_limit,
                                           const Clock& clock = SystemClock::Instance());
ControlPlaneHealth ManualControlPlaneHealth(std::string_view detail, const Clock& clock = SystemClock::Instance());

// Cloud target: no probe, runs only with a runner token. Local target: probe and runs, no token.
ControlPlaneSnapshot RefreshTrayControlPlaneSnapshot(const Context& ctx, const ControlPlaneTargets& targets,
                                                     int run_limit, Duration time_limit, std::string_view runner_token,
                                                     const Clock& clock = SystemClock::Instance());

// Asks for 4 × run_limit runs (at least 20) and returns all of them ordered by StatusPriority.
Result<std::vector<RecentRunSummary>> FetchRecentRuns(const Context& ctx, std::string_view base_url, int run_limit,
                                                      Duration time_limit, std::string_view runner_token);
Result<RunDetailResponse> FetchRunDetail(const Context& ctx, std::string_view base_url, std::string_view run_id,
                                         Duration time_limit, std::string_view runner_token);

// metadata.name, else name, else empty (also for text that is not YAML or is refused unparsed).
std::string WorkflowNameFromYAML(std::string_view text);
// False for a definition that is too large, nests too deep (a conservative estimate made
// without parsing) or uses anchors or aliases; only definitions that pass are parsed.
bool WorkflowYAMLParseable(std::string_view text);
// RUNNING 0, RUN_PENDING 1, SUCCEEDED 2, FAILED 3, CANCELED 4, anything else 5.
int StatusPriority(std::string_view status);
// The configuration's problems in a fixed order; empty when none.
std::vector<std::string> AnalyzeConfig(const runner::Config& cfg);

}  // namespace pellora::agent
