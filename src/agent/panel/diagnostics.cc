#include "agent/panel/diagnostics.h"

#include <exception>

#include <fmt/format.h>

#include "agent/panel/redaction.h"
#include "base/text.h"
#include "platform/clipboard.h"

namespace pellora::agent {

namespace {

OrderedJson ConfigJson(const runner::Config& cfg) {
  OrderedJson c = OrderedJson::object();
  c["acceptingWork"] = cfg.AcceptingWork;
  if (cfg.Capabilities.empty()) {
    c["capabilities"] = nullptr;
  } else {
    c["capabilities"] = cfg.Capabilities;
  }
  c["controlPlaneURL"] = cfg.ControlPlaneURL;
  c["executionMode"] = cfg.ExecutionMode;
  c["heartbeatInterval"] = FormatDuration(cfg.HeartbeatEvery);
  c["runnerCapacity"] = cfg.RunnerCapacity;
  c["runnerPoolName"] = cfg.RunnerPoolName;
  c["runnerProjectID"] = cfg.RunnerProjectID;
  c["runnerVersion"] = cfg.RunnerVersion;
  c["workSignalDriver"] = cfg.WorkSignalDriver;
  return c;
}

}  // namespace

std::string BuildDiagnosticsJSON(const ControlPlaneHealth& health, const std::vector<RecentRunSummary>& runs,
                                 const runner::Config& cfg, const AgentSnapshot& snapshot, const HostSystemStats& stats,
                                 const Clock& clock) {
  try {
    OrderedJson doc = OrderedJson::object();
    doc["agent"] = AgentSnapshotJson(snapshot);
    doc["config"] = ConfigJson(cfg);
    doc["controlPlaneHealth"] = ControlPlaneHealthJson(health);
    doc["recentRuns"] = RecentRunSummariesJson(runs);
    doc["systemStats"] = HostSystemStatsJson(stats);
    doc["timestamp"] = FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(clock.Now()));
    RedactJson(doc, ConfigSecrets(cfg));
    return DumpJson(doc, {.indent = 2});
  } catch (const std::exception& e) {
    // The error text goes inside a JSON string: quote it the way JSON does.
    std::string text = DumpJson(OrderedJson(std::string("failed to marshal diagnostics: ") + e.what()));
    return "{\"error\":" + text + "}";
  }
}

Status CopyDiagnostics(const Context& ctx, const PanelViewData& view, const AgentSupervisor& sup) {
  PanelViewData::Copy v = view.Read();
  runner::Config cfg = sup.ConfigSnapshot();
  cfg.ControlPlaneURL = v.targets.ActiveAPIURL();
  AgentSnapshot snap = sup.Snapshot();
  std::string doc = BuildDiagnosticsJSON(v.health, v.recent_runs, cfg, snap, v.stats);
  return platform::CopyToClipboard(ctx, doc);
}

}  // namespace pellora::agent
