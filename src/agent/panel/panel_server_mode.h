#pragma once
// Panel-server mode: the agent without a menu-bar icon, as the backend of a separate native shell
// (or any local client) that shows the panel and drives the agent only through the panel API.
// It starts the agent, keeps the panel's view data fresh, serves the API, publishes the discovery
// files and shuts down in a fixed order.
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "agent/desktop/control_plane_queries.h"
#include "agent/desktop/control_plane_targets.h"
#include "agent/desktop/supervisor.h"
#include "agent/panel/host_system_stats.h"
#include "agent/panel/panel_server.h"
#include "agent/panel/panel_state.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "runner/core/config.h"
#include "runner/core/wire.h"

namespace pellora::agent {

// What the cloud-login action sees of the mode when the user asks to sign in.
struct PanelCloudLoginRequest {
  ControlPlaneTargets targets;
  std::string recent_runs_error;
  runner::Config config;
  AgentSnapshot snapshot;
  // A fresh one-time tray-connect callback URL of the running panel server.
  std::function<Result<std::string>()> issue_callback_url;
};

// The outcome of a join bootstrap applied through the tray-connect callback.
struct PanelJoinApplied {
  ControlPlaneTargets targets;
  ControlPlaneSnapshot control_plane;  // health and recent runs (or their error) for the new targets
};

// The cloud sign-in flow plugs in here. Either may be empty: its panel route then answers with its
// "unavailable" refusal.
struct PanelCloudHooks {
  // Reconnects with the stored token or opens the sign-in page.
  std::function<Status(const PanelCloudLoginRequest&)> cloud_login;
  // Applies the bootstrap to the supervisor and works out the targets it leads to.
  std::function<Result<PanelJoinApplied>(const runner::AgentJoinBootstrap&, const ControlPlaneTargets&)> apply_join;
};

// Every wait and every outside effect of the mode; the defaults are the production ones.
struct PanelServerModeOptions {
  Duration stats_every = 10s;
  Duration stats_limit = 2s;
  Duration refresh_delay = 500ms;  // after a supervisor change, before the runs are fetched
  Duration refresh_limit = 4s;     // the delayed refresh's fetch
  Duration fetch_limit = 2s;       // the start-up fetch and the one after a target switch
  Duration run_detail_limit = 5s;
  Duration agent_stop_limit = 10s;  // Stop, and UpdateControlPlaneURL's stop
  Duration server_close_limit = 5s;
  int run_limit = 5;
  // Home directory of the discovery files and the runtime log file; empty: HOME.
  std::string home;
  TargetsEnvironment targets_env = ProcessDesktopStateEnvironment();
  // Opens a URL or file; empty: OpenPath.
  std::function<Status(const Context&, const std::string&)> open_path;
  HostStatsSource stats_source = PlatformHostStatsSource();
  PanelServerOptions server;
  PanelCloudHooks cloud;
  std::ostream* out = &std::cout;  // where "shutdown complete" goes
};

class PanelServerMode {
 public:
  PanelServerMode(AgentSupervisor& supervisor, Logger logger, runner::Config cfg, PanelServerModeOptions o = {});
  PanelServerMode(const PanelServerMode&) = delete;
  PanelServerMode& operator=(const PanelServerMode&) = delete;

  // Runs until ctx ends, then shuts down.
  void Run(const Context& ctx);

  // Start-up steps before the server: targets, the initial switch, the supervisor's start and the
  // first view data.
  void Prepare(const Context& ctx);
  // The callbacks the panel server is given.
  PanelCallbacks Callbacks();

  Status SwitchTarget(const std::string& target);
  Status CloudLogin();
  Status ApplyJoin(const runner::AgentJoinBootstrap& b);
  // One delayed refresh of the recent runs (health left as it is).
  void RefreshRuns(const Context& ctx);

  PanelViewData& View() { return view_; }
  // The running server, or nullptr.
  AgentPanelServer* Server() const { return server_.load(); }

 private:
  void Notify();
  std::string Token() const;
  std::string HomeDir() const;
  Status Open(const std::string& target);
  void RunStateChangeTask(const Context& ctx);

  AgentSupervisor& sup_;
  Logger logger_;
  runner::Config cfg_;
  PanelServerModeOptions o_;
  PanelViewData view_;
  Context ctx_ = Context::Background();  // the mode's; callbacks' calls end with it
  std::atomic<AgentPanelServer*> server_{nullptr};
};

// Reads change notifications until ctx ends; each one replaces a pending refresh with one `delay`
// later, so a burst of changes yields one refresh after the last.
void RunCoalescedRefresh(const Context& ctx, WakeQueue& changed, Duration delay,
                         const std::function<void(const Context&)>& refresh);

// Points the supervisor at the active target's API URL when it differs from the configured one,
// logging "<log_prefix>initial control plane switch failed" or "...target applied".
void ApplyInitialControlPlaneTarget(AgentSupervisor& supervisor, const Logger& logger,
                                    const ControlPlaneTargets& targets, std::string_view configured,
                                    Duration stop_limit, std::string_view log_prefix);

// The mode as the entry point runs it.
void RunWithPanelServer(const Context& ctx, AgentSupervisor& supervisor, const Logger& logger,
                        const runner::Config& cfg, PanelServerModeOptions o = {});

}  // namespace pellora::agent
