#pragma once
// The one picture of the agent every desktop surface shows (tray menu, panel API, panel window):
// the values a desktop process keeps between refreshes (PanelViewData) and the record built from
// them (PanelState).
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/desktop/control_plane_queries.h"
#include "agent/desktop/control_plane_targets.h"
#include "agent/desktop/supervisor.h"
#include "agent/panel/host_system_stats.h"
#include "base/clock.h"
#include "base/json.h"
#include "runner/core/config.h"
#include "runner/runtime/work_loop.h"

namespace pellora::agent {

inline constexpr const char* kPanelAppName = "Pellora Agent";

// The panel's view of one running attempt. The resource figures have no source yet and stay 0.
struct ActiveTaskInfo {
  std::string attempt_id;
  std::string run_id;
  std::string node_id;
  std::string image;
  std::string started_at;  // RFC 3339, seconds precision
  double elapsed_secs = 0;
  double cpu_percent = 0;
  double memory_mb = 0;
  double memory_limit = 0;
};

struct PanelState {
  std::string app_name = kPanelAppName;
  std::string state;
  std::string state_detail;
  std::string health;
  std::string health_detail;
  std::string runner_id;
  std::optional<SysTime> last_registration_at;  // nullopt is the zero time
  std::string last_error;
  std::string target;
  std::string target_status;
  std::string target_api_url;
  std::string target_console_url;
  std::optional<SysTime> updated_at;
  int64_t auto_restart_attempts = 0;
  int64_t auto_restart_max = 0;
  bool auto_restart_exhausted = false;
  bool auth_required = false;
  std::string auth_message;
  double host_cpu_percent = 0;
  double host_memory_percent = 0;
  double agent_cpu_percent = 0;
  uint64_t agent_rss_bytes = 0;
  uint64_t memory_total_bytes = 0;
  std::string agent_rss_text;
  std::string memory_total_text;
  int64_t process_goroutines = 0;
  std::vector<RecentRunSummary> recent_runs;
  std::string recent_runs_error;
  std::string config_summary;
  std::string config_project;
  std::string config_pool;
  std::string config_mode;
  std::string config_capabilities;
  std::vector<double> host_cpu_trend;
  std::vector<double> host_memory_trend;
  std::vector<double> agent_cpu_trend;
  std::vector<double> agent_rss_trend;
  bool can_start = false;
  bool can_stop = false;
  std::string agent_status;
  std::string control_plane_state;
  bool control_plane_connected = false;
  std::optional<SysTime> control_plane_checked_at;
  int64_t control_plane_http_status = 0;
  bool control_plane_ready_signal = false;
  std::string signal_driver;
  std::string signal_subscription_id;
  bool is_cloud_target = false;
  bool local_available = false;
  std::string container_runtime;
  int64_t concurrency = 0;
  int64_t concurrency_max = 0;
  int64_t active_workers = 0;
  std::vector<ActiveTaskInfo> active_tasks;
};

// What BuildPanelState reads; every list is copied into the result.
struct PanelStateInput {
  AgentSnapshot snapshot;
  // Its ControlPlaneURL is already the active target's API URL.
  runner::Config config;
  ControlPlaneHealth health;
  HostSystemStats stats;
  // Work-loop figures; callers without a work loop view leave zeros and no tasks.
  int64_t concurrency = 0;
  int64_t concurrency_max = 0;
  int64_t active_workers = 0;
  std::vector<runner::ActiveTaskInfo> active_tasks;
  std::vector<RecentRunSummary> recent_runs;
  std::string recent_runs_error;
  std::string target_label;
  std::string target_api_url;
  std::string target_console_url;
  bool is_cloud_target = false;
  bool local_available = false;
  std::vector<double> host_cpu_trend;
  std::vector<double> host_memory_trend;
  std::vector<double> agent_cpu_trend;
  std::vector<double> agent_rss_trend;
};

PanelState BuildPanelState(const PanelStateInput& in, const Clock& clock = SystemClock::Instance());

// Start time at seconds precision and the elapsed seconds up to one reading of the clock.
std::vector<ActiveTaskInfo> BuildActiveTasks(const std::vector<runner::ActiveTaskInfo>& tasks,
                                             const Clock& clock = SystemClock::Instance());

// The latest of the statistics' and the health check's times and the snapshot's registration,
// crash, start and stop; nullopt (the zero time) when all are zero.
std::optional<SysTime> LatestPanelUpdateAt(const HostSystemStats& stats, const ControlPlaneHealth& health,
                                           const AgentSnapshot& s);

// The record with the panel's keys in order, the omission rules, zero times written as
// 0001-01-01T00:00:00Z and empty lists without the omission rule as null.
OrderedJson PanelStateJson(const PanelState& s);
OrderedJson ActiveTaskInfoJson(const ActiveTaskInfo& t);

// PanelStateJson as text with secrets removed (URL user info and the configuration's token
// values, see redaction.h). Invalid UTF-8 in any text is replaced, never thrown on.
std::string PanelStateJSONText(const PanelState& s, const std::vector<std::string>& secrets, DumpOptions opts = {});

// The values a desktop process keeps between refreshes. One reader/writer lock guards them all;
// readers take a copy and build from it after the lock is released.
class PanelViewData {
 public:
  struct Copy {
    ControlPlaneHealth health;
    HostSystemStats stats;
    std::vector<RecentRunSummary> recent_runs;
    std::string recent_runs_error;
    ControlPlaneTargets targets;
    std::vector<double> host_cpu_trend;
    std::vector<double> host_memory_trend;
    std::vector<double> agent_cpu_trend;
    std::vector<double> agent_rss_trend;
  };

  Copy Read() const;
  ControlPlaneTargets Targets() const;
  void SetTargets(const ControlPlaneTargets& t);
  void SetHealth(const ControlPlaneHealth& h);
  void SetRecentRuns(std::vector<RecentRunSummary> runs, std::string error);
  // A refresh's result: health, runs and runs error together.
  void SetControlPlaneSnapshot(const ControlPlaneSnapshot& s);
  // Stores the statistics and appends one sanitized value to each trend series.
  void AddStatsSample(const HostSystemStats& s);

 private:
  mutable std::shared_mutex mu_;
  ControlPlaneHealth health_;
  HostSystemStats stats_;
  std::vector<RecentRunSummary> recent_runs_;
  std::string recent_runs_error_;
  ControlPlaneTargets targets_;
  TrendSeries host_cpu_trend_;
  TrendSeries host_memory_trend_;
  TrendSeries agent_cpu_trend_;
  TrendSeries agent_rss_trend_;
};

// The panel state input from a view copy and the supervisor: its snapshot, its configuration
// with the active target's API URL, and its work loop's statistics.
PanelStateInput PanelStateInputFrom(const PanelViewData::Copy& view, const AgentSupervisor& sup);

// The panel state of this moment, as the panel API serves it (secrets removed).
std::string CurrentPanelStateJSON(const PanelViewData& view, const AgentSupervisor& sup, DumpOptions opts = {});

// Collects statistics once at once and then every `every` (10 s in production), each under
// `limit` (2 s), stores each sample in the view, and calls on_sample (may be empty; the panel
// event hub's "state" topic) after the lock is released. Returns when ctx ends.
void RunHostStatsSampler(const Context& ctx, PanelViewData& view, Duration every, Duration limit,
                         const std::function<void()>& on_sample,
                         const HostStatsSource& src = PlatformHostStatsSource());

}  // namespace pellora::agent
