#pragma once
// The diagnostics document the user copies to the clipboard: the agent's snapshot, the
// configuration (without any secret), the control plane's health, recent runs and statistics.
#include <string>
#include <vector>

#include "agent/desktop/control_plane_queries.h"
#include "agent/desktop/supervisor.h"
#include "agent/panel/host_system_stats.h"
#include "agent/panel/panel_state.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "runner/core/config.h"

namespace pellora::agent {

// Two-space indented JSON, members in alphabetical order. The configuration's ControlPlaneURL is
// the active target's API URL. No token, join code, key or URL password appears in it.
std::string BuildDiagnosticsJSON(const ControlPlaneHealth& health, const std::vector<RecentRunSummary>& runs,
                                 const runner::Config& cfg, const AgentSnapshot& snapshot, const HostSystemStats& stats,
                                 const Clock& clock = SystemClock::Instance());

// The "Copy Diagnostics" action: the document of this moment, put on the clipboard; the
// clipboard's result is the action's result.
Status CopyDiagnostics(const Context& ctx, const PanelViewData& view, const AgentSupervisor& sup);

}  // namespace pellora::agent
