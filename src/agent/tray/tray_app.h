#pragma once
// The tray: the agent's normal desktop form, a menu-bar icon whose menu shows the agent's state
// and offers its actions. It owns the supervisor for the life of the process, keeps the desktop
// view data fresh, redraws the menu from it, runs the panel API server beside the menu and shuts
// everything down in a fixed order on quit.
#include <array>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "agent/desktop/control_plane_targets.h"
#include "agent/desktop/supervisor.h"
#include "agent/panel/cloud_login.h"
#include "agent/panel/host_system_stats.h"
#include "agent/panel/panel_server.h"
#include "agent/panel/panel_state.h"
#include "agent/tray/status_icon.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "platform/menu_bar.h"
#include "runner/core/config.h"

namespace pellora::agent {

inline constexpr int kTrayRunSlots = 5;

// Every wait and every outside effect of the tray; the defaults are the production ones.
struct TrayOptions {
  Duration stats_every = 10s;
  Duration stats_limit = 2s;
  Duration refresh_delay = 500ms;  // after a supervisor change, before the runs are fetched
  Duration refresh_limit = 4s;     // the delayed refresh's fetch
  Duration fetch_limit = 2s;       // the start-up fetch and the ones after a switch or a join
  Duration run_detail_limit = 5s;
  Duration login_link_limit = 4s;
  Duration agent_stop_limit = 10s;  // Stop, the shutdown's stop and UpdateControlPlaneURL's stop
  Duration server_close_limit = 2s;
  int run_limit = 5;
  // Home directory of the discovery files and the log file; empty: HOME.
  std::string home;
  TargetsEnvironment targets_env = ProcessDesktopStateEnvironment();
  // Opens a URL or file; empty: OpenPath.
  std::function<Status(const Context&, const std::string&)> open_path;
  // Shows the panel page of the running server; empty: its URL opened like any other.
  std::function<Status(const std::string& panel_url)> open_panel;
  // Closes what open_panel opened, whose page is useless once the panel server is gone; run by
  // the shutdown before the agent stops.
  std::function<void()> close_panel;
  // The "Copy Diagnostics" action; empty: CopyDiagnostics.
  std::function<Status(const Context&, const PanelViewData&, const AgentSupervisor&)> copy_diagnostics;
  // A signed-in console link (base, token, redirect path, limit); empty: CreateTrayLoginLink.
  std::function<Result<std::string>(std::string_view, std::string_view, std::string_view, Duration)> login_link;
  HostStatsSource stats_source = PlatformHostStatsSource();
  PanelServerOptions server;
  // Empty: StartAgentPanelServer.
  std::function<Result<std::unique_ptr<AgentPanelServer>>(const Logger*, PanelCallbacks, PanelServerOptions)>
      start_server;
  // Removes the launchd job at shutdown; empty: UnloadLaunchdJob when running from the app bundle.
  std::function<void(const Context&)> unload_launchd_job;
  JoinBootstrapEnv join;
  // The shell RunWithTray runs; empty: platform::NewMenuBarShell.
  std::function<Result<std::unique_ptr<platform::MenuBarShell>>()> new_shell;
  std::ostream* out = &std::cout;  // where "shutdown complete" goes
};

// The ids of the menu's items.
struct TrayMenuItems {
  platform::MenuItemID header = 0;
  platform::MenuItemID target_line = 0;
  platform::MenuItemID agent_line = 0;
  platform::MenuItemID runtime_line = 0;
  platform::MenuItemID login_prompt = 0;
  platform::MenuItemID local_target = 0;
  platform::MenuItemID cloud_target = 0;
  platform::MenuItemID cloud_login = 0;
  platform::MenuItemID open_dashboard = 0;
  platform::MenuItemID open_runs = 0;
  platform::MenuItemID open_panel = 0;
  platform::MenuItemID recent_workflows = 0;
  platform::MenuItemID recent_summary = 0;
  std::array<platform::MenuItemID, kTrayRunSlots> run_slots{};
  platform::MenuItemID open_log = 0;
  platform::MenuItemID copy_diagnostics = 0;
  platform::MenuItemID restart = 0;
  platform::MenuItemID start_stop = 0;
  platform::MenuItemID quit = 0;
};

class TrayApp {
 public:
  TrayApp(AgentSupervisor& supervisor, Logger logger, runner::Config cfg, platform::MenuBarShell& shell,
          TrayOptions o = {});
  // Joins every task the tray started.
  ~TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // Runs the shell on the calling thread until it quits (a click on quit, or ctx's end), then
  // joins the tray's tasks and writes "shutdown complete". An error is the shell's: it could not
  // start and nothing ran.
  Status Run(const Context& ctx);

  // Sets every item from one consistent copy of the view data and the supervisor's state; only
  // values that differ from what was last set reach the shell.
  void Render();

  Status StartAgent();
  Status StopAgent();
  Status RestartAgent();
  Status SwitchTarget(const std::string& target, bool open_cloud_runs);
  Status OpenRunSlot(int slot);  // 0-based
  Status OpenDashboard(const ControlPlaneTargets& t);
  Status OpenRuns(const ControlPlaneTargets& t);
  Status OpenCloudPage(const ControlPlaneTargets& t, const std::string& redirect_path);
  Status CloudLogin(const ControlPlaneTargets& t);
  Status ApplyJoin(const runner::AgentJoinBootstrap& b);
  Status OpenLog();
  Status OpenPanel();
  // Quit's procedure: the panel server closed, then the shutdown operation.
  void QuitTray();
  // Runs once: discovery files removed, the supervisor stopped, the launchd job removed, the
  // shell quit.
  void ShutdownOnce();
  // The callbacks the panel server is given.
  PanelCallbacks Callbacks();

  PanelViewData& View() { return view_; }
  const TrayMenuItems& Items() const { return items_; }
  // The running server, or nullptr.
  AgentPanelServer* Server() const { return server_.load(); }
  std::string RunSlotID(int slot) const;

 private:
  void OnReady();
  void BuildMenu(bool cloud);
  void ClickLoop(const Context& ctx);
  void HandleClick(platform::MenuItemID id);
  void RefreshRuns(const Context& ctx);
  void Notify();
  void RenderAndNotify();
  std::string Token() const;
  std::string HomeDir() const;
  Status Open(const std::string& target);
  void LogIfFailed(const Status& st, const char* msg);

  // Only what differs from the last value sent reaches the shell.
  void ShowTitle(platform::MenuItemID id, const std::string& title);
  void ShowChecked(platform::MenuItemID id, bool checked);
  void ShowDisabled(platform::MenuItemID id, bool disabled);
  void ShowHidden(platform::MenuItemID id, bool hidden);
  void ShowIcon(TrayStatusIconVariant v);

  AgentSupervisor& sup_;
  Logger logger_;
  runner::Config cfg_;
  platform::MenuBarShell& shell_;
  TrayOptions o_;
  PanelViewData view_;
  TrayMenuItems items_;

  mutable std::shared_mutex slots_mu_;
  std::array<std::string, kTrayRunSlots> slot_ids_;

  std::mutex icon_mu_;
  const TrayStatusIconSet* icons_ = nullptr;
  TrayStatusIconVariant shown_variant_ = TrayStatusIconVariant::Fallback;

  struct Shown {
    std::string title;
    bool checked = false;
    bool disabled = false;
    bool hidden = false;
  };
  std::mutex shown_mu_;
  std::map<platform::MenuItemID, Shown> shown_;

  std::atomic<AgentPanelServer*> server_{nullptr};
  std::unique_ptr<AgentPanelServer> server_owner_;  // written by the ready task before publishing

  // Orders the panel server's start and discovery files against the shutdown's removal.
  std::mutex lifecycle_mu_;
  bool shutting_down_ = false;
  std::once_flag shutdown_once_;

  // Whether the shell started the ready handler; after Run it is no longer started.
  std::mutex ready_mu_;
  bool ready_started_ = false;
  bool ready_closed_ = false;
  WakeQueue ready_done_;

  Context ctx_ = Context::Background();        // the tray's; ends after the shell has quit
  Context interrupt_ = Context::Background();  // the caller's
  CancelFunc cancel_ = [] {};
  TaskGroup tasks_;
};

// The tray as the entry point runs it: 0 after a quit or an interrupt, 2 when the shell could not
// start.
int RunWithTray(const Context& ctx, AgentSupervisor& supervisor, const Logger& logger, const runner::Config& cfg,
                TrayOptions o = {});

}  // namespace pellora::agent
