/*
 * Turns the values kept between refreshes and the supervisor's current state into one panel
 * record, then into JSON text. Data runs from PanelViewData::Read through PanelStateInputFrom and
 * BuildPanelState to PanelStateJson. Redaction happens twice on that path: on chosen input texts
 * before labels are derived from them, and on the finished JSON before it is dumped. Setters and
 * the statistics sampler write to the view under an exclusive lock, while the record is built from
 * a copy with no view lock held.
 */
#include "agent/panel/panel_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "agent/panel/redaction.h"
#include "agent/panel/status_labels.h"
#include "base/text.h"

namespace pellora::agent {

namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A missing time still yields a string, so the time keys in PanelStateJson are present in every
// record.
std::string TimeText(const std::optional<SysTime>& t) { return t ? FormatRFC3339Nano(*t) : kZeroTime; }

OrderedJson FloatList(const std::vector<double>& v) {
  if (v.empty()) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (double x : v) a.push_back(SanitizeStat(x));
  return a;
}

// A missing t leaves best alone, and on equal times the earlier argument stays. Starting from
// nullopt, 10:00 followed by 09:00 leaves 10:00.
void Latest(std::optional<SysTime>& best, const std::optional<SysTime>& t) {
  if (t && (!best || *t > *best)) best = t;
}

}  // namespace

std::vector<ActiveTaskInfo> BuildActiveTasks(const std::vector<runner::ActiveTaskInfo>& tasks, const Clock& clock) {
  std::vector<ActiveTaskInfo> out;
  if (tasks.empty()) return out;
  // One reading serves the whole list, so the elapsed times of different tasks can be compared
  // with each other.
  const SysTime now = clock.Now();
  out.reserve(tasks.size());
  for (const auto& t : tasks) {
    ActiveTaskInfo a;
    a.attempt_id = t.attempt_id;
    a.run_id = t.run_id;
    a.node_id = t.node_id;
    a.image = t.image;
    // Only the text is cut to whole seconds; the elapsed time uses the exact start. A start at
    // 12:00:00.700 read at 12:00:03.200 shows 12:00:00 and 2.5 elapsed seconds.
    a.started_at = FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(t.started_at));
    a.elapsed_secs = std::chrono::duration<double>(now - t.started_at).count();
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<SysTime> LatestPanelUpdateAt(const HostSystemStats& stats, const ControlPlaneHealth& health,
                                           const AgentSnapshot& s) {
  std::optional<SysTime> best;
  // The braces hold pointers, so no time is copied, and the listed fields must share one optional
  // type for the list to compile.
  for (const auto* t : {&stats.checked_at, &health.checked_at, &s.last_registration_at, &s.last_crash_at,
                        &s.last_started_at, &s.last_stopped_at}) {
    Latest(best, *t);
  }
  return best;
}

namespace {

// The inputs' texts without secrets, before anything is derived from them: a label that cuts a
// text could otherwise keep part of a token or a URL password out of reach of later redaction.
PanelStateInput RedactedInput(const PanelStateInput& raw) {
  PanelStateInput in = raw;
  // The secrets come from the untouched raw configuration, not from the copy whose ControlPlaneURL
  // the loop rewrites. The copy keeps its ControlPlaneToken, because BuildPanelState still has to
  // tell whether one is set.
  const std::vector<std::string> secrets = ConfigSecrets(raw.config);
  // A new text that a label helper reads belongs in this list. Texts left out, such as the run
  // summaries or the pool name, reach PanelState unchanged and depend on the redaction in
  // PanelStateJSONText.
  for (std::string* t : {&in.snapshot.last_error, &in.snapshot.last_crash_reason, &in.snapshot.control_plane_url,
                         &in.snapshot.runner_id, &in.recent_runs_error, &in.health.detail, &in.target_api_url,
                         &in.target_console_url, &in.config.ControlPlaneURL}) {
    *t = RedactText(*t, secrets);
  }
  return in;
}

}  // namespace

// Works in three steps: redact the input, derive the facts that several fields share, then fill
// the record. Everything after the first line must read `in`, since `raw` still holds the
// unredacted texts. The clock matters only for the active tasks' elapsed times.
PanelState BuildPanelState(const PanelStateInput& raw, const Clock& clock) {
  const PanelStateInput in = RedactedInput(raw);
  const AgentSnapshot& snap = in.snapshot;
  const std::string runs_error = Trimmed(in.recent_runs_error);

  std::vector<std::string> issues = AnalyzeConfig(in.config);
  // Names only the first issue but counts them all: two issues starting with "A" give "2 issue(s):
  // A".
  std::string config_summary = issues.empty() ? "OK" : fmt::format("{} issue(s): {}", issues.size(), issues.front());

  std::string detail = RetryStatusLabel(snap);
  if (!snap.last_error.empty()) {
    // The separator is added only after a non-empty retry label: label "A" and error "B" give "A ·
    // B", while an empty label gives just "B".
    if (!detail.empty()) detail += " · ";
    detail += Trimmed(snap.last_error);
  }

  const std::string auth_detail = AuthIssueDetail(runs_error, snap);
  const bool connected = IsConnected(snap);
  // A token made only of whitespace counts as absent.
  const bool cloud_token_present = in.is_cloud_target && !TrimSpace(in.config.ControlPlaneToken).empty();
  // All three conditions must hold. An auth problem on a local target, or one reported while the
  // agent is connected, does not ask the user to sign in. The same flag feeds the target, agent
  // and control plane labels below, so they agree with each other.
  const bool auth_required = !auth_detail.empty() && in.is_cloud_target && !connected;

  PanelState p;
  p.state = DisplayPhaseLabel(snap.phase);
  p.state_detail = detail;
  p.health = Trimmed(HealthSummaryLabel(in.health.status, in.health.detail));
  p.health_detail = Trimmed(in.health.detail);
  p.runner_id = Trimmed(snap.runner_id);
  p.last_registration_at = snap.last_registration_at;
  p.last_error = Trimmed(snap.last_error);
  p.target = in.target_label;
  p.target_status =
      TargetStatusLabel(in.is_cloud_target, in.target_api_url, auth_required, cloud_token_present, connected);
  p.target_api_url = Trimmed(in.target_api_url);
  p.target_console_url = Trimmed(in.target_console_url);
  p.updated_at = LatestPanelUpdateAt(in.stats, in.health, snap);
  p.auto_restart_attempts = snap.auto_restart_attempts;
  p.auto_restart_max = snap.auto_restart_max;
  p.auto_restart_exhausted = snap.auto_restart_exhausted;
  p.auth_required = auth_required;
  // Only shown when the user has something to do about it.
  p.auth_message = auth_required ? auth_detail : "";
  p.host_cpu_percent = SanitizeStat(in.stats.cpu_percent);
  p.host_memory_percent = SanitizeStat(in.stats.memory_used_percent);
  p.agent_cpu_percent = SanitizeStat(in.stats.process_cpu_percent);
  p.agent_rss_bytes = in.stats.process_rss_bytes;
  p.memory_total_bytes = in.stats.memory_total_bytes;
  p.agent_rss_text = HumanBytes(in.stats.process_rss_bytes);
  p.memory_total_text = HumanBytes(in.stats.memory_total_bytes);
  p.process_goroutines = in.stats.process_goroutines;
  p.recent_runs = in.recent_runs;
  p.recent_runs_error = runs_error;
  p.config_summary = std::move(config_summary);
  p.config_project = in.config.RunnerProjectID;
  p.config_pool = in.config.RunnerPoolName;
  p.config_mode = in.config.ExecutionMode;
  p.config_capabilities = Join(in.config.Capabilities, ",");
  p.host_cpu_trend = in.host_cpu_trend;
  p.host_memory_trend = in.host_memory_trend;
  p.agent_cpu_trend = in.agent_cpu_trend;
  p.agent_rss_trend = in.agent_rss_trend;
  // Start and stop are exact opposites taken from one flag, so the panel offers one of them at a
  // time.
  p.can_start = !snap.running;
  p.can_stop = snap.running;
  p.agent_status = AgentStatusLabel(in.is_cloud_target, auth_required, cloud_token_present, snap);
  p.control_plane_state = PanelControlPlaneState(in.health.status, auth_required, snap);
  p.control_plane_connected = connected;
  p.control_plane_checked_at = in.health.checked_at;
  p.control_plane_http_status = in.health.http_status;
  p.control_plane_ready_signal = in.health.ready_signal;
  p.signal_driver = snap.signal_driver;
  p.signal_subscription_id = snap.signal_subscription_id;
  p.is_cloud_target = in.is_cloud_target;
  p.local_available = in.local_available;
  p.container_runtime = snap.container_runtime;
  p.concurrency = in.concurrency;
  p.concurrency_max = in.concurrency_max;
  p.active_workers = in.active_workers;
  p.active_tasks = BuildActiveTasks(in.active_tasks, clock);
  return p;
}

// Writes each key even when its figure is 0, unlike the optional keys of the enclosing record. The
// key memoryLimitMb carries the unit that the field name memory_limit lacks.
OrderedJson ActiveTaskInfoJson(const ActiveTaskInfo& t) {
  OrderedJson j = OrderedJson::object();
  j["attemptId"] = t.attempt_id;
  j["runId"] = t.run_id;
  j["nodeId"] = t.node_id;
  j["image"] = t.image;
  j["startedAt"] = t.started_at;
  j["elapsedSecs"] = SanitizeStat(t.elapsed_secs);
  j["cpuPercent"] = SanitizeStat(t.cpu_percent);
  j["memoryMb"] = SanitizeStat(t.memory_mb);
  j["memoryLimitMb"] = SanitizeStat(t.memory_limit);
  return j;
}

// The order of the statements is the order of the keys in the output, so moving a line changes
// what consumers see.
OrderedJson PanelStateJson(const PanelState& s) {
  OrderedJson j = OrderedJson::object();
  // Leaves the key out when the text is empty. Texts assigned directly, such as targetApiUrl,
  // appear even as "", so switching a field between the two forms changes the output format.
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["appName"] = s.app_name;
  j["state"] = s.state;
  text("stateDetail", s.state_detail);
  j["health"] = s.health;
  text("healthDetail", s.health_detail);
  text("runnerId", s.runner_id);
  j["lastRegistrationAt"] = TimeText(s.last_registration_at);
  text("lastError", s.last_error);
  j["target"] = s.target;
  text("targetStatus", s.target_status);
  j["targetApiUrl"] = s.target_api_url;
  j["targetConsoleUrl"] = s.target_console_url;
  j["updatedAt"] = TimeText(s.updated_at);
  j["autoRestartAttempts"] = s.auto_restart_attempts;
  j["autoRestartMax"] = s.auto_restart_max;
  j["autoRestartExhausted"] = s.auto_restart_exhausted;
  j["authRequired"] = s.auth_required;
  text("authMessage", s.auth_message);
  // Sanitized here as well as in BuildPanelState, because PanelState is a plain struct that a
  // caller can fill by other means.
  j["hostCpuPercent"] = SanitizeStat(s.host_cpu_percent);
  j["hostMemoryPercent"] = SanitizeStat(s.host_memory_percent);
  j["agentCpuPercent"] = SanitizeStat(s.agent_cpu_percent);
  j["agentRssBytes"] = s.agent_rss_bytes;
  j["memoryTotalBytes"] = s.memory_total_bytes;
  j["agentRssText"] = s.agent_rss_text;
  j["memoryTotalText"] = s.memory_total_text;
  j["processGoroutines"] = s.process_goroutines;
  j["recentRuns"] = RecentRunSummariesJson(s.recent_runs);
  text("recentRunsError", s.recent_runs_error);
  j["configSummary"] = s.config_summary;
  j["configProject"] = s.config_project;
  j["configPool"] = s.config_pool;
  j["configMode"] = s.config_mode;
  j["configCapabilities"] = s.config_capabilities;
  j["hostCpuTrend"] = FloatList(s.host_cpu_trend);
  j["hostMemoryTrend"] = FloatList(s.host_memory_trend);
  j["agentCpuTrend"] = FloatList(s.agent_cpu_trend);
  j["agentRssTrend"] = FloatList(s.agent_rss_trend);
  j["canStart"] = s.can_start;
  j["canStop"] = s.can_stop;
  text("agentStatus", s.agent_status);
  j["controlPlaneState"] = s.control_plane_state;
  j["controlPlaneConnected"] = s.control_plane_connected;
  j["controlPlaneCheckedAt"] = TimeText(s.control_plane_checked_at);
  // A status of 0 leaves the key out, and the ready signal below is either true or absent, never
  // false.
  if (s.control_plane_http_status != 0) j["controlPlaneHttpStatus"] = s.control_plane_http_status;
  if (s.control_plane_ready_signal) j["controlPlaneReadySignal"] = true;
  text("signalDriver", s.signal_driver);
  text("signalSubscriptionId", s.signal_subscription_id);
  j["isCloudTarget"] = s.is_cloud_target;
  j["localAvailable"] = s.local_available;
  j["containerRuntime"] = s.container_runtime;
  j["concurrency"] = s.concurrency;
  j["concurrencyMax"] = s.concurrency_max;
  j["activeWorkers"] = s.active_workers;
  // With no tasks the key is absent, whereas an empty trend list is written as null.
  if (!s.active_tasks.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& t : s.active_tasks) a.push_back(ActiveTaskInfoJson(t));
    j["activeTasks"] = std::move(a);
  }
  return j;
}

std::string PanelStateJSONText(const PanelState& s, const std::vector<std::string>& secrets, DumpOptions opts) {
  OrderedJson j = PanelStateJson(s);
  // Runs on the whole tree before dumping, so it also reaches texts that BuildPanelState copied
  // without redaction. The record carries no list of secrets, so the caller must pass those of the
  // configuration it was built from.
  RedactJson(j, secrets);
  return DumpJson(j, opts);
}

PanelViewData::Copy PanelViewData::Read() const {
  // Held across all the copies, so the runs match their error and the trends match the latest
  // statistics. Other readers can proceed meanwhile; setters wait.
  std::shared_lock l(mu_);
  Copy c;
  c.health = health_;
  c.stats = stats_;
  c.recent_runs = recent_runs_;
  c.recent_runs_error = recent_runs_error_;
  c.targets = targets_;
  c.host_cpu_trend = host_cpu_trend_.Values();
  c.host_memory_trend = host_memory_trend_.Values();
  c.agent_cpu_trend = agent_cpu_trend_.Values();
  c.agent_rss_trend = agent_rss_trend_.Values();
  return c;
}

ControlPlaneTargets PanelViewData::Targets() const {
  std::shared_lock l(mu_);
  // The returned copy is made before the lock is released.
  return targets_;
}

// Replaces the targets alone; health and recent runs keep their values until their own setters
// run.
void PanelViewData::SetTargets(const ControlPlaneTargets& t) {
  std::unique_lock l(mu_);
  targets_ = t;
}

void PanelViewData::SetHealth(const ControlPlaneHealth& h) {
  std::unique_lock l(mu_);
  health_ = h;
}

// Takes both by value and moves them in, so copying the caller's data happens before the lock is
// taken. An empty error clears the previous one.
void PanelViewData::SetRecentRuns(std::vector<RecentRunSummary> runs, std::string error) {
  std::unique_lock l(mu_);
  recent_runs_ = std::move(runs);
  recent_runs_error_ = std::move(error);
}

// Assigns the fields directly instead of calling SetHealth and SetRecentRuns: each of those locks
// mu_, which is not recursive, and two separate locks would let a reader see new health beside old
// runs.
void PanelViewData::SetControlPlaneSnapshot(const ControlPlaneSnapshot& s) {
  std::unique_lock l(mu_);
  health_ = s.health;
  recent_runs_ = s.runs;
  recent_runs_error_ = s.runs_error;
}

// One lock covers the statistics and all four series, so they advance together and a reader never
// finds one series a sample ahead of another.
void PanelViewData::AddStatsSample(const HostSystemStats& s) {
  std::unique_lock l(mu_);
  stats_ = s;
  host_cpu_trend_.Add(s.cpu_percent);
  host_memory_trend_.Add(s.memory_used_percent);
  agent_cpu_trend_.Add(s.process_cpu_percent);
  // The series take doubles; a byte count converts exactly up to 2^53.
  agent_rss_trend_.Add(static_cast<double>(s.process_rss_bytes));
}

PanelStateInput PanelStateInputFrom(const PanelViewData::Copy& view, const AgentSupervisor& sup) {
  PanelStateInput in;
  in.snapshot = sup.Snapshot();
  in.config = sup.ConfigSnapshot();
  // Replaces the configured address, so AnalyzeConfig judges the same URL that the panel shows as
  // its target.
  in.config.ControlPlaneURL = view.targets.ActiveAPIURL();
  in.health = view.health;
  in.stats = view.stats;
  // Read once, so the worker counts and the task list come from the same result. The tasks are
  // moved out last.
  runner::WorkLoopStats ws = sup.WorkLoopStats();
  in.concurrency = ws.concurrency;
  in.concurrency_max = ws.concurrency_max;
  in.active_workers = ws.active_workers;
  in.active_tasks = std::move(ws.active_tasks);
  in.recent_runs = view.recent_runs;
  in.recent_runs_error = view.recent_runs_error;
  in.target_label = view.targets.ActiveTargetLabel();
  in.target_api_url = view.targets.ActiveAPIURL();
  in.target_console_url = view.targets.ActiveConsoleURL();
  in.is_cloud_target = view.targets.IsCloud();
  // Depends only on a non-blank local URL, so it can be true while the cloud target is active.
  in.local_available = !TrimSpace(view.targets.local_api_url).empty();
  in.host_cpu_trend = view.host_cpu_trend;
  in.host_memory_trend = view.host_memory_trend;
  in.agent_cpu_trend = view.agent_cpu_trend;
  in.agent_rss_trend = view.agent_rss_trend;
  return in;
}

std::string CurrentPanelStateJSON(const PanelViewData& view, const AgentSupervisor& sup, DumpOptions opts) {
  PanelStateInput in = PanelStateInputFrom(view.Read(), sup);
  // BuildPanelState redacts its own copy, so `in` still holds the original token here and both
  // redactions work from the same configuration.
  return PanelStateJSONText(BuildPanelState(in), ConfigSecrets(in.config), opts);
}

void RunHostStatsSampler(const Context& ctx, PanelViewData& view, Duration every, Duration limit,
                         const std::function<void()>& on_sample, const HostStatsSource& src) {
  do {
    HostSystemStats s = CollectHostSystemStats(ctx, limit, src);
    // A sample that finishes after the context has ended is dropped, with neither a store nor a
    // callback.
    if (ctx.Done()) return;
    view.AddStatsSample(s);
    // Runs on the sampler's own thread, so a slow callback delays the next sample. It may read the
    // view, since AddStatsSample has already returned.
    if (on_sample) on_sample();
  } while (ctx.Sleep(every));
}

}  // namespace pellora::agent
