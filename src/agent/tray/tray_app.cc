#include "agent/tray/tray_app.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "agent/desktop/control_plane_queries.h"
#include "agent/desktop/desktop_host.h"
#include "agent/panel/diagnostics.h"
#include "agent/panel/panel_server_mode.h"
#include "agent/panel/redaction.h"
#include "agent/panel/status_labels.h"
#include "base/text.h"
#include "platform/launchd_job.h"

namespace pellora::agent {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Longer than max bytes: the first max - 1 bytes (never inside a character) and "…".
std::string Shortened(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return CutUTF8(text, max - 1) + "…";
}

// Local hours, minutes and seconds, two digits each.
std::string LocalClockText(std::optional<SysTime> t) {
  std::time_t tt =
      t ? static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count()) : 0;
  std::tm tm{};
  if (!t || localtime_r(&tt, &tm) == nullptr) return "00:00:00";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int Pid() { return static_cast<int>(::getpid()); }

}  // namespace

TrayApp::TrayApp(AgentSupervisor& supervisor, Logger logger, runner::Config cfg, platform::MenuBarShell& shell,
                 TrayOptions o)
    : sup_(supervisor), logger_(std::move(logger)), cfg_(std::move(cfg)), shell_(shell), o_(std::move(o)) {}

TrayApp::~TrayApp() {
  cancel_();
  tasks_.Wait();
}

void TrayApp::Notify() {
  if (AgentPanelServer* s = server_.load()) s->NotifyStateChange();
}

void TrayApp::RenderAndNotify() {
  Render();
  Notify();
}

std::string TrayApp::Token() const { return Trimmed(sup_.ConfigSnapshot().ControlPlaneToken); }

std::string TrayApp::HomeDir() const {
  if (!Trimmed(o_.home).empty()) return o_.home;
  return o_.targets_env.env ? o_.targets_env.env("HOME").value_or("") : "";
}

Status TrayApp::Open(const std::string& target) {
  if (o_.open_path) return o_.open_path(ctx_, target);
  return OpenPath(ctx_, target);
}

void TrayApp::LogIfFailed(const Status& st, const char* msg) {
  if (!st) logger_.Error(msg, {{"error", st.error()}});
}

// ---- the menu ----

void TrayApp::BuildMenu(bool cloud) {
  auto item = [&](const char* title, const char* tooltip, bool disabled = false, bool hidden = false) {
    platform::MenuItemID id = shell_.AddItem(title, tooltip);
    if (disabled) shell_.SetItemDisabled(id, true);
    if (hidden) shell_.SetItemHidden(id, true);
    std::lock_guard l(shown_mu_);
    shown_[id] = Shown{.title = title, .disabled = disabled, .hidden = hidden};
    return id;
  };
  auto checkbox = [&](const char* title, const char* tooltip, bool checked) {
    platform::MenuItemID id = shell_.AddCheckbox(title, tooltip, checked);
    std::lock_guard l(shown_mu_);
    shown_[id] = Shown{.title = title, .checked = checked};
    return id;
  };
  auto sub = [&](platform::MenuItemID parent, const char* title, const char* tooltip, bool disabled, bool hidden) {
    platform::MenuItemID id = shell_.AddSubItem(parent, title, tooltip);
    if (disabled) shell_.SetItemDisabled(id, true);
    if (hidden) shell_.SetItemHidden(id, true);
    std::lock_guard l(shown_mu_);
    shown_[id] = Shown{.title = title, .disabled = disabled, .hidden = hidden};
    return id;
  };

  TrayMenuItems& m = items_;
  m.header = item("Pellora Agent", "Desktop Agent", true);
  shell_.AddSeparator();
  m.target_line = item("Target: Local", "Selected control plane target", true);
  m.agent_line = item("Agent: starting", "Agent connection summary", true);
  m.runtime_line = item("Runtime: detecting...", "Container runtime", true);
  m.login_prompt =
      item("Login Required: Sign In to Cloud", "Re-authenticate to cloud control plane", false, /*hidden=*/true);
  shell_.AddSeparator();
  m.local_target = checkbox("Local", "Use local control plane", !cloud);
  m.cloud_target = checkbox("Cloud", "Use cloud control plane", cloud);
  shell_.AddSeparator();
  m.cloud_login = item("Cloud Login", "Open cloud authentication flow");
  shell_.AddSeparator();
  m.open_dashboard = item("Open Dashboard", "Open active control plane console");
  m.open_runs = item("Open Runs", "Open runs for active control plane");
  m.open_panel = item("Open Panel", "Open the agent panel in a window");
  m.recent_workflows = item("Recent Workflows", "Most recent workflow runs");
  m.recent_summary = sub(m.recent_workflows, "Loading recent workflows...",
                         "Most recent workflow runs from control plane", true, false);
  for (auto& slot : m.run_slots) slot = sub(m.recent_workflows, "", "Open run details", true, true);
  shell_.AddSeparator();
  m.open_log = item("Open Log", "Open desktop agent log");
  m.copy_diagnostics = item("Copy Diagnostics", "Copy health/config/runtime diagnostics to clipboard");
  shell_.AddSeparator();
  m.restart = item("Restart Agent", "Restart runtime loop");
  m.start_stop = item("Stop Agent", "Start/stop runtime loop");
  shell_.AddSeparator();
  m.quit = item("Quit Pellora Agent", "Quit tray app");
}

void TrayApp::ShowTitle(platform::MenuItemID id, const std::string& title) {
  std::lock_guard l(shown_mu_);
  auto [it, added] = shown_.try_emplace(id);
  if (!added && it->second.title == title) return;
  it->second.title = title;
  shell_.SetItemTitle(id, title);
}

void TrayApp::ShowChecked(platform::MenuItemID id, bool checked) {
  std::lock_guard l(shown_mu_);
  auto [it, added] = shown_.try_emplace(id);
  if (!added && it->second.checked == checked) return;
  it->second.checked = checked;
  shell_.SetItemChecked(id, checked);
}

void TrayApp::ShowDisabled(platform::MenuItemID id, bool disabled) {
  std::lock_guard l(shown_mu_);
  auto [it, added] = shown_.try_emplace(id);
  if (!added && it->second.disabled == disabled) return;
  it->second.disabled = disabled;
  shell_.SetItemDisabled(id, disabled);
}

void TrayApp::ShowHidden(platform::MenuItemID id, bool hidden) {
  std::lock_guard l(shown_mu_);
  auto [it, added] = shown_.try_emplace(id);
  if (!added && it->second.hidden == hidden) return;
  it->second.hidden = hidden;
  shell_.SetItemHidden(id, hidden);
}

void TrayApp::ShowIcon(TrayStatusIconVariant v) {
  std::lock_guard l(icon_mu_);
  if (v == shown_variant_ || icons_ == nullptr) return;
  const std::string* png = &icons_->Fallback;
  if (v == TrayStatusIconVariant::Green && !icons_->Green.empty()) png = &icons_->Green;
  if (v == TrayStatusIconVariant::Yellow && !icons_->Yellow.empty()) png = &icons_->Yellow;
  if (v == TrayStatusIconVariant::Red && !icons_->Red.empty()) png = &icons_->Red;
  if (!png->empty()) {
    shell_.SetIcon(*png, false);
    shell_.SetTitle("");
  }
  // Also for an empty image, so it is not tried again until the variant changes.
  shown_variant_ = v;
}

void TrayApp::Render() {
  if (items_.quit == 0) return;  // no menu yet
  const PanelViewData::Copy v = view_.Read();
  const AgentSnapshot snap = sup_.Snapshot();
  runner::Config cfg = sup_.ConfigSnapshot();
  cfg.ControlPlaneURL = v.targets.ActiveAPIURL();

  const bool cloud = v.targets.IsCloud();
  const bool cloud_token = cloud && !TrimSpace(cfg.ControlPlaneToken).empty();
  const bool connected = IsConnected(snap);
  const std::string auth_detail = AuthIssueDetail(v.recent_runs_error, snap);
  const bool auth_required = !auth_detail.empty() && cloud && !connected;

  ShowIcon(TrayStatusVariantForConnectivity({.connected = connected,
                                             .auth_required = auth_required,
                                             .restarts_exhausted = snap.auto_restart_exhausted,
                                             .phase = snap.phase,
                                             .health_status = v.health.status}));

  const std::string label = v.targets.ActiveTargetLabel();
  ShowTitle(items_.target_line,
            "Target: " + label + " · " +
                TargetStatusLabel(cloud, v.targets.ActiveAPIURL(), auth_required, cloud_token, connected));
  ShowTitle(items_.agent_line,
            "Agent: " + Shortened(TrimSpace(AgentStatusLabel(cloud, auth_required, cloud_token, snap)), 68));
  ShowTitle(items_.runtime_line,
            "Runtime: " + (snap.container_runtime.empty() ? std::string("detecting...") : snap.container_runtime));

  if (auth_required) {
    ShowTitle(items_.login_prompt, "Login Required: " + Shortened(TrimSpace(auth_detail), 52));
    ShowHidden(items_.login_prompt, false);
  } else {
    ShowHidden(items_.login_prompt, true);
  }

  ShowChecked(items_.cloud_target, cloud);
  ShowChecked(items_.local_target, !cloud);

  ShowTitle(items_.cloud_login, auth_required ? "Sign In to Cloud"
                                : cloud_token ? "Reconnect Cloud Login"
                                              : "Cloud Login");
  ShowTitle(items_.open_dashboard, "Open " + label + " Dashboard");
  ShowTitle(items_.open_runs, "Open " + label + " Runs");

  if (snap.running) {
    ShowTitle(items_.start_stop, "Stop Agent");
    ShowTitle(items_.restart, "Restart Agent");
  } else if (snap.auto_restart_exhausted) {
    ShowTitle(items_.start_stop, "Start Agent (Clear Error)");
    ShowTitle(items_.restart, "Restart Agent (Clear Error)");
  } else {
    ShowTitle(items_.start_stop, "Start Agent");
    ShowTitle(items_.restart, "Restart Agent");
  }

  if (!v.recent_runs_error.empty()) {
    ShowTitle(items_.recent_workflows, "Recent Workflows (error)");
    ShowTitle(items_.recent_summary, "Error: " + Shortened(TrimSpace(v.recent_runs_error), 60));
  } else if (!v.recent_runs.empty()) {
    ShowTitle(items_.recent_workflows, "Recent Workflows (" + std::to_string(v.recent_runs.size()) + ")");
    ShowTitle(items_.recent_summary, "Updated: " + LocalClockText(SystemClock::Instance().Now()));
  } else {
    ShowTitle(items_.recent_workflows, "Recent Workflows");
    ShowTitle(items_.recent_summary, "No recent workflows");
  }

  std::unique_lock l(slots_mu_);
  for (size_t i = 0; i < items_.run_slots.size(); ++i) {
    const platform::MenuItemID id = items_.run_slots[i];
    if (i < v.recent_runs.size()) {
      const RecentRunSummary& r = v.recent_runs[i];
      ShowTitle(id, CompactRunStatus(r.status) + " · " + Shortened(TrimSpace(r.workflow_name), 28) + " · " +
                        LocalClockText(r.updated_at));
      ShowDisabled(id, false);
      ShowHidden(id, false);
      slot_ids_[i] = r.id;
    } else {
      ShowHidden(id, true);
      slot_ids_[i].clear();
    }
  }
}

std::string TrayApp::RunSlotID(int slot) const {
  if (slot < 0 || slot >= kTrayRunSlots) return "";
  std::shared_lock l(slots_mu_);
  return Trimmed(slot_ids_[static_cast<size_t>(slot)]);
}

// ---- actions ----

Status TrayApp::StartAgent() {
  Status st = sup_.Start();
  RenderAndNotify();
  return st;
}

Status TrayApp::StopAgent() {
  Status st = sup_.Stop(o_.agent_stop_limit);
  RenderAndNotify();
  return st;
}

Status TrayApp::RestartAgent() {
  if (auto st = sup_.Stop(o_.agent_stop_limit); !st) return st;
  if (auto st = sup_.Start(); !st) return st;
  RenderAndNotify();
  return {};
}

Status TrayApp::OpenRunSlot(int slot) {
  const std::string id = RunSlotID(slot);
  if (id.empty()) return {};
  return Open(RunDetailsURL(view_.Targets(), id));
}

Status TrayApp::OpenDashboard(const ControlPlaneTargets& t) { return Open(t.ActiveConsoleURL()); }

Status TrayApp::OpenRuns(const ControlPlaneTargets& t) {
  if (!t.IsCloud()) return Open(RunsPageURL(t));
  return OpenCloudPage(t, "/runs");
}

Status TrayApp::OpenCloudPage(const ControlPlaneTargets& t, const std::string& redirect_path) {
  std::string base = Trimmed(t.cloud_console_url);
  if (base.empty()) base = Trimmed(t.cloud_api_url);
  const std::string token = Token();
  if (!token.empty() && !base.empty()) {
    auto link = o_.login_link ? o_.login_link(base, token, redirect_path, o_.login_link_limit)
                              : CreateTrayLoginLink(base, token, redirect_path, o_.login_link_limit);
    if (link) return Open(*link);
    logger_.Warn("cloud tray login link failed; falling back to login page redirect", {{"error", link.error()}});
  }
  return Open(CloudConsolePathURL(t, TrayLoginPagePath(redirect_path)));
}

Status TrayApp::CloudLogin(const ControlPlaneTargets& t) {
  const std::string project = sup_.ConfigSnapshot().RunnerProjectID;
  const std::string agent_name = DefaultTrayAgentName();
  std::string path = TrayConnectRedirectPath("", agent_name, project);
  if (AgentPanelServer* s = server_.load()) {
    auto callback = s->IssueTrayConnectCallbackURL();
    if (!callback) {
      logger_.Warn("issue tray connect callback failed; continuing with runners tray-connect fallback",
                   {{"error", callback.error()}});
    } else {
      path = TrayConnectRedirectPath(*callback, agent_name, project);
    }
  }
  return OpenCloudPage(t, path);
}

Status TrayApp::SwitchTarget(const std::string& target, bool open_cloud_runs) {
  const bool want_cloud = ToLower(TrimSpace(target)) == kTargetCloud;
  ControlPlaneTargets t = view_.Targets();
  if (t.IsCloud() == want_cloud) {
    if (want_cloud && open_cloud_runs) return OpenCloudPage(t, "/runs");
    return {};
  }
  t.active_target = want_cloud ? kTargetCloud : kTargetLocal;
  const std::string url = t.ActiveAPIURL();
  if (url.empty()) {
    return Fail(want_cloud ? "cloud control plane is not configured; use Cloud Login to connect this agent first"
                           : "switch control plane skipped: empty target URL");
  }
  if (auto st = sup_.UpdateControlPlaneURL(url, o_.agent_stop_limit); !st) {
    return Fail(Wrap(st.error(), "switch control plane failed"));
  }
  logger_.Info("control plane target switched", {{"target", t.active_target}, {"url", url}});
  if (auto st = PersistControlPlaneTargets(t, o_.targets_env); !st) {
    logger_.Error("persist control plane target failed", {{"error", st.error()}});
  }
  ControlPlaneSnapshot snap = RefreshTrayControlPlaneSnapshot(ctx_, t, o_.run_limit, o_.fetch_limit, Token());
  view_.SetTargets(t);
  view_.SetControlPlaneSnapshot(snap);
  RenderAndNotify();
  if (want_cloud && open_cloud_runs) return OpenCloudPage(t, "/runs");
  return {};
}

Status TrayApp::ApplyJoin(const runner::AgentJoinBootstrap& b) {
  auto out = ApplyJoinBootstrapCore(sup_, view_.Targets(), o_.run_limit, &logger_, b, o_.join);
  if (!out) return Fail(out.error());
  view_.SetTargets(out->targets);
  view_.SetControlPlaneSnapshot(
      {.health = out->health, .runs = out->recent_runs, .runs_error = out->recent_runs_error});
  RenderAndNotify();
  return {};
}

Status TrayApp::OpenLog() {
  return Open((std::filesystem::path(HomeDir()) / ".pellora" / "agent-desktop.log").string());
}

Status TrayApp::OpenPanel() {
  AgentPanelServer* s = server_.load();
  if (s == nullptr) return Fail("panel server not running");
  if (o_.open_panel) return o_.open_panel(s->PanelURL());
  return Open(s->PanelURL());
}

PanelCallbacks TrayApp::Callbacks() {
  PanelCallbacks cb;
  cb.snapshot = [this] {
    PanelStateInput in = PanelStateInputFrom(view_.Read(), sup_);
    // No work-loop figures in this mode.
    in.concurrency = in.concurrency_max = in.active_workers = 0;
    in.active_tasks.clear();
    return PanelStateJSONText(BuildPanelState(in), ConfigSecrets(in.config));
  };
  cb.start_agent = [this] { return StartAgent(); };
  cb.stop_agent = [this] { return StopAgent(); };
  cb.restart_agent = [this] { return RestartAgent(); };
  cb.switch_target = [this](const std::string& target) { return SwitchTarget(target, false); };
  cb.open_dashboard = [this] { return OpenDashboard(view_.Targets()); };
  cb.open_runs = [this] { return OpenRuns(view_.Targets()); };
  cb.cloud_login = [this] { return CloudLogin(view_.Targets()); };
  cb.apply_join = [this](const runner::AgentJoinBootstrap& b) { return ApplyJoin(b); };
  cb.open_logs = [this] { return OpenLog(); };
  cb.copy_diag = [this] {
    if (o_.copy_diagnostics) return o_.copy_diagnostics(ctx_, view_, sup_);
    return CopyDiagnostics(ctx_, view_, sup_);
  };
  cb.fetch_run_detail = [this](const std::string& run_id) -> Result<std::string> {
    auto d = FetchRunDetail(ctx_, view_.Targets().ActiveAPIURL(), run_id, o_.run_detail_limit, Token());
    if (!d) return Fail(d.error());
    return EncodeRunDetailResponse(*d);
  };
  // No set_concurrency: a concurrency change through the API is accepted and has no effect here.
  cb.log_registry = sup_.LogRegistry();
  return cb;
}

// ---- tasks ----

void TrayApp::RefreshRuns(const Context& ctx) {
  ControlPlaneTargets t = view_.Targets();
  ControlPlaneSnapshot snap = RefreshTrayControlPlaneSnapshot(ctx, t, o_.run_limit, o_.refresh_limit, Token());
  if (ctx.Done()) return;
  view_.SetRecentRuns(std::move(snap.runs), std::move(snap.runs_error));
  RenderAndNotify();
}

void TrayApp::HandleClick(platform::MenuItemID id) {
  const TrayMenuItems& m = items_;
  if (id == m.quit) {
    QuitTray();
  } else if (id == m.start_stop) {
    if (sup_.Snapshot().running) {
      LogIfFailed(StopAgent(), "stop failed");
    } else {
      LogIfFailed(StartAgent(), "start failed");
    }
  } else if (id == m.restart) {
    LogIfFailed(RestartAgent(), "restart agent failed");
  } else if (id == m.open_log) {
    LogIfFailed(OpenLog(), "open log failed");
  } else if (id == m.cloud_login) {
    LogIfFailed(CloudLogin(view_.Targets()), "cloud login failed");
  } else if (id == m.open_runs) {
    LogIfFailed(OpenRuns(view_.Targets()), "open runs failed");
  } else if (id == m.open_dashboard) {
    LogIfFailed(OpenDashboard(view_.Targets()), "open dashboard failed");
  } else if (id == m.open_panel) {
    LogIfFailed(OpenPanel(), "open panel failed");
  } else if (id == m.login_prompt) {
    LogIfFailed(CloudLogin(view_.Targets()), "auth prompt login failed");
  } else if (id == m.cloud_target || id == m.local_target) {
    // The toolkit may have toggled the box itself: the next render sends both states again.
    {
      std::lock_guard l(shown_mu_);
      shown_.erase(m.cloud_target);
      shown_.erase(m.local_target);
    }
    const bool cloud = id == m.cloud_target;
    Status st = SwitchTarget(cloud ? kTargetCloud : kTargetLocal, cloud);
    if (!st) {
      LogIfFailed(st, cloud ? "switch cloud control plane failed" : "switch local control plane failed");
      Render();
    }
  } else if (id == m.copy_diagnostics) {
    Status st = o_.copy_diagnostics ? o_.copy_diagnostics(ctx_, view_, sup_) : CopyDiagnostics(ctx_, view_, sup_);
    LogIfFailed(st, "copy diagnostics failed");
  } else {
    for (int i = 0; i < kTrayRunSlots; ++i) {
      if (id != m.run_slots[static_cast<size_t>(i)]) continue;
      const std::string run_id = RunSlotID(i);
      if (Status st = OpenRunSlot(i); !st) {
        logger_.Error("open recent run failed", {{"error", st.error()}, {"run_id", run_id}});
      }
    }
  }
}

void TrayApp::ClickLoop(const Context& ctx) {
  while (auto id = shell_.NextClick(ctx)) HandleClick(*id);
}

void TrayApp::QuitTray() {
  if (AgentPanelServer* s = server_.load()) (void)s->Close(o_.server_close_limit);  // Close logs a failure
  ShutdownOnce();
}

void TrayApp::ShutdownOnce() {
  std::call_once(shutdown_once_, [this] {
    {
      std::lock_guard l(lifecycle_mu_);
      shutting_down_ = true;
      // From here on an action under way cannot start the agent again.
      sup_.BeginShutdown();
      RemovePanelDiscoveryIn(HomeDir(), Pid());
    }
    if (o_.close_panel) o_.close_panel();
    if (auto st = sup_.Shutdown(o_.agent_stop_limit); !st) logger_.Error("tray stop failed", {{"error", st.error()}});
    if (o_.unload_launchd_job) {
      o_.unload_launchd_job(Context::Background());
    } else if (isDesktopAppBundle()) {
      platform::UnloadLaunchdJob(Context::Background(), &logger_, platform::LaunchdJob{});
    }
    shell_.Quit();
  });
}

void TrayApp::OnReady() {
  logger_.Info("tray runtime ready");
  if (std::string_view png = TrayIconPng(); !png.empty()) shell_.SetIcon(png, true);
  shell_.SetTooltip(kPanelAppName);
  {
    std::lock_guard l(icon_mu_);
    icons_ = &TrayStatusIcons();
  }

  const std::string configured = Trimmed(cfg_.ControlPlaneURL);
  ControlPlaneTargets targets = SelectStartupControlPlaneTargets(
      configured, false,
      [&](const Error& e) {
        logger_.Error("load control plane targets failed", {{"error", e}});
      },
      o_.targets_env);
  ApplyInitialControlPlaneTarget(sup_, logger_, targets, configured, o_.agent_stop_limit, "");
  if (auto st = sup_.Start(); !st) logger_.Error("tray start failed", {{"error", st.error()}});

  BuildMenu(targets.IsCloud());

  view_.AddStatsSample(CollectHostSystemStats(ctx_, o_.stats_limit, o_.stats_source));
  view_.SetTargets(targets);
  view_.SetControlPlaneSnapshot(RefreshTrayControlPlaneSnapshot(ctx_, targets, o_.run_limit, o_.fetch_limit, Token()));
  Render();

  tasks_.Go("tray-stats", [this] {
    RunHostStatsSampler(
        ctx_, view_, o_.stats_every, o_.stats_limit, [this] { Notify(); }, o_.stats_source);
  });
  tasks_.Go("tray-refresh", [this] {
    RunCoalescedRefresh(ctx_, sup_.StateChangedCh(), o_.refresh_delay, [this](const Context& c) { RefreshRuns(c); });
  });

  {
    std::lock_guard l(lifecycle_mu_);
    if (!shutting_down_) {
      auto started = o_.start_server ? o_.start_server(&logger_, Callbacks(), o_.server)
                                     : StartAgentPanelServer(&logger_, Callbacks(), o_.server);
      if (!started) {
        logger_.Error("start panel server failed", {{"error", started.error()}});
      } else {
        server_owner_ = std::move(*started);
        server_.store(server_owner_.get());
        if (auto st = WritePanelDiscoveryIn(HomeDir(), *server_owner_, Pid()); !st) {
          logger_.Error("write panel discovery files failed", {{"error", st.error()}});
        } else {
          logger_.Info("panel discovery files written", {{"base_url", server_owner_->BaseURL()}});
        }
      }
    }
  }

  tasks_.Go("tray-clicks", [this] { ClickLoop(ctx_); });
}

Status TrayApp::Run(const Context& ctx) {
  interrupt_ = ctx;
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  logger_.Info("tray runtime enabled");
  tasks_.Go("tray-interrupt", [this] {
    ctx_.Wait();
    if (interrupt_.Done()) ShutdownOnce();  // not when the tray ends on its own
  });

  Status st = shell_.Run(
      [this] {
        {
          std::lock_guard l(ready_mu_);
          if (ready_closed_) return;
          ready_started_ = true;
        }
        OnReady();
        ready_done_.Notify();
      },
      [this] {
        logger_.Info("tray runtime exit");
        // Also when the shell ended on its own: an action under way cannot start the agent again.
        sup_.BeginShutdown();
        if (auto s = sup_.Stop(o_.agent_stop_limit); !s)
          logger_.Error("tray on-exit stop failed", {{"error", s.error()}});
      });

  cancel_();  // ends the click loop, the sampler, the refresh task and the watcher
  bool wait_ready = false;
  {
    std::lock_guard l(ready_mu_);
    ready_closed_ = true;
    wait_ready = ready_started_;
  }
  if (wait_ready) ready_done_.Wait(Context::Background());
  tasks_.Wait();
  if (!st) return st;

  {
    std::lock_guard l(lifecycle_mu_);
    shutting_down_ = true;
    RemovePanelDiscoveryIn(HomeDir(), Pid());
  }
  server_.store(nullptr);
  if (server_owner_) {
    (void)server_owner_->Close(o_.server_close_limit);  // a no-op after quit's close
    server_owner_.reset();
  }
  if (o_.close_panel) o_.close_panel();  // again when the shell ended by itself
  // A no-op after the shutdown operation; else it stops what an action left running.
  if (auto s = sup_.Shutdown(o_.agent_stop_limit); !s) logger_.Error("tray stop failed", {{"error", s.error()}});
  *o_.out << "shutdown complete" << std::endl;
  return {};
}

int RunWithTray(const Context& ctx, AgentSupervisor& supervisor, const Logger& logger, const runner::Config& cfg,
                TrayOptions o) {
  const Duration stop_limit = o.agent_stop_limit;
  auto shell = o.new_shell ? o.new_shell() : platform::NewMenuBarShell();
  Status st;
  if (!shell) {
    st = Fail(shell.error());
  } else {
    TrayApp app(supervisor, logger, cfg, **shell, std::move(o));
    st = app.Run(ctx);
  }
  if (!st) {
    logger.Error("tray unavailable", {{"error", st.error()}, {"hint", "pass -headless to run without the tray"}});
    (void)supervisor.Shutdown(stop_limit);  // a no-op unless it was started
    return 2;
  }
  return 0;
}

}  // namespace pellora::agent
