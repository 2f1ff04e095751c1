/*
 * Runs the agent behind a local HTTP panel. Run calls Prepare, which picks the control-plane
 * targets, starts the supervisor and fills the shared view data; it then starts the server with
 * the closures from Callbacks, writes the discovery files and keeps two background tasks going
 * until the context ends. Panel actions reach the supervisor through those closures, and a target
 * switch or a join also puts its result into view_ before Notify wakes the state streams. The
 * atomic server pointer is set once the server has started and cleared before it is destroyed.
 */
#include "agent/panel/panel_server_mode.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "agent/desktop/desktop_host.h"
#include "agent/panel/diagnostics.h"
#include "base/sync.h"
#include "base/text.h"

namespace pellora::agent {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The panel page's address without its fragment, which carries the session token.
std::string WithoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }

}  // namespace

// The supervisor is held by reference and must outlive the mode.
PanelServerMode::PanelServerMode(AgentSupervisor& supervisor, Logger logger, runner::Config cfg,
                                 PanelServerModeOptions o)
    : sup_(supervisor), logger_(std::move(logger)), cfg_(std::move(cfg)), o_(std::move(o)) {}

void PanelServerMode::Notify() {
  // Loaded once, so the check and the call use the same pointer. Before Run has stored the server
  // this does nothing.
  if (AgentPanelServer* s = server_.load()) s->NotifyStateChange();
}

// Read from the supervisor's config on each call rather than from cfg_, so a fetch uses the token
// the supervisor holds at that moment.
std::string PanelServerMode::Token() const { return Trimmed(sup_.ConfigSnapshot().ControlPlaneToken); }

// A home of blanks counts as unset and falls through to HOME, then to an empty string. The
// injected environment is asked, not the process's own.
std::string PanelServerMode::HomeDir() const {
  if (!Trimmed(o_.home).empty()) return o_.home;
  return o_.targets_env.env ? o_.targets_env.env("HOME").value_or("") : "";
}

Status PanelServerMode::Open(const std::string& target) {
  if (o_.open_path) return o_.open_path(ctx_, target);
  return OpenPath(ctx_, target);
}

void PanelServerMode::Prepare(const Context& ctx) {
  // Trimmed once for both uses, because ApplyInitialControlPlaneTarget compares it exactly with
  // the active URL.
  const std::string configured = Trimmed(cfg_.ControlPlaneURL);
  ControlPlaneTargets targets = SelectStartupControlPlaneTargets(
      configured, true,
      [&](const Error& e) {
        logger_.Warn("panel-only: load control plane targets failed, using defaults", {{"error", e}});
      },
      o_.targets_env);

  // Ahead of Start, so that the agent's first run already uses the selected control plane.
  ApplyInitialControlPlaneTarget(sup_, logger_, targets, configured, o_.agent_stop_limit, "panel-only: ");

  // A failed start does not end the mode: the panel still comes up, and its start action can try
  // again.
  if (auto st = sup_.Start(); !st) logger_.Error("panel-only: start failed", {{"error", st.error()}});

  // Filled before the server exists, so a client's first snapshot already has stats, targets and
  // runs.
  view_.AddStatsSample(CollectHostSystemStats(ctx, o_.stats_limit, o_.stats_source));
  view_.SetTargets(targets);
  view_.SetControlPlaneSnapshot(RefreshTrayControlPlaneSnapshot(ctx, targets, o_.run_limit, o_.fetch_limit, Token()));
}

// The closures capture this, so the mode must outlive the server that holds them.
PanelCallbacks PanelServerMode::Callbacks() {
  PanelCallbacks cb;
  cb.snapshot = [this] { return CurrentPanelStateJSON(view_, sup_); };
  cb.start_agent = [this]() -> Status {
    Status st = sup_.Start();
    Notify();
    return st;
  };
  cb.stop_agent = [this]() -> Status {
    Status st = sup_.Stop(o_.agent_stop_limit);
    Notify();
    return st;
  };
  cb.restart_agent = [this]() -> Status {
    // A failed stop returns here, so Start is not tried over a run that may still be going.
    if (auto st = sup_.Stop(o_.agent_stop_limit); !st) return st;
    if (auto st = sup_.Start(); !st) return st;
    Notify();
    return {};
  };
  cb.switch_target = [this](const std::string& target) { return SwitchTarget(target); };
  cb.open_dashboard = [this] { return Open(view_.Targets().ActiveConsoleURL()); };
  cb.open_runs = [this] { return Open(RunsPageURL(view_.Targets())); };
  if (o_.cloud.cloud_login) cb.cloud_login = [this] { return CloudLogin(); };
  // Without a hook the callback stays empty and the server refuses the join itself with a 503; an
  // error returned by ApplyJoin would go out as a 500.
  if (o_.cloud.apply_join) cb.apply_join = [this](const runner::AgentJoinBootstrap& b) { return ApplyJoin(b); };
  cb.open_logs = [this] {
    return Open((std::filesystem::path(HomeDir()) / ".pellora" / "agent-runtime.log").string());
  };
  cb.copy_diag = [this] { return CopyDiagnostics(ctx_, view_, sup_); };
  cb.fetch_run_detail = [this](const std::string& run_id) -> Result<std::string> {
    // Target and token are looked up for each request, so details come from the control plane
    // active now.
    auto d = FetchRunDetail(ctx_, view_.Targets().ActiveAPIURL(), run_id, o_.run_detail_limit, Token());
    if (!d) return Fail(d.error());
    return EncodeRunDetailResponse(*d);
  };
  // No set_concurrency: a concurrency change through the API is accepted and has no effect here.
  cb.log_registry = sup_.LogRegistry();
  return cb;
}

// Moves the supervisor first and only then saves and shows the choice, so a failed move leaves
// both as they were. Case and outer blanks are ignored: " CLOUD " means the cloud, while "mars"
// means local. Naming the active target succeeds without touching the supervisor.
Status PanelServerMode::SwitchTarget(const std::string& target) {
  const std::string want = ToLower(TrimSpace(target)) == kTargetCloud ? kTargetCloud : kTargetLocal;
  ControlPlaneTargets t = view_.Targets();
  if (t.IsCloud() == (want == kTargetCloud)) return {};
  // t is a copy; the view keeps the old target until the supervisor has moved.
  t.active_target = want;
  const std::string url = t.ActiveAPIURL();
  if (url.empty()) return Fail("target URL is empty");
  if (auto st = sup_.UpdateControlPlaneURL(url, o_.agent_stop_limit); !st) {
    return Fail(Wrap(st.error(), "switch control plane failed"));
  }
  logger_.Info("panel-only: control plane target switched", {{"target", want}, {"url", url}});
  // Only logged on failure, because the supervisor has already moved and the switch holds for this
  // process.
  if (auto st = PersistControlPlaneTargets(t, o_.targets_env); !st) {
    logger_.Error("panel-only: persist control plane target failed", {{"error", st.error()}});
  }
  // Fetched before the view is touched, so the new target does not stand beside the old target's
  // runs while the fetch lasts.
  ControlPlaneSnapshot snap = RefreshTrayControlPlaneSnapshot(ctx_, t, o_.run_limit, o_.fetch_limit, Token());
  view_.SetTargets(t);
  view_.SetControlPlaneSnapshot(snap);
  Notify();
  return {};
}

Status PanelServerMode::CloudLogin() {
  if (!o_.cloud.cloud_login) return Fail("cloud login action unavailable");
  PanelViewData::Copy v = view_.Read();
  PanelCloudLoginRequest req{
      .targets = v.targets,
      .recent_runs_error = v.recent_runs_error,
      .config = sup_.ConfigSnapshot(),
      .snapshot = sup_.Snapshot(),
      .issue_callback_url = [this]() -> Result<std::string> {
        // Read when the hook asks for a URL, not when the request is built, so the answer reflects
        // whether a server is running at that time.
        AgentPanelServer* s = server_.load();
        if (s == nullptr) return Fail("panel server not running");
        return s->IssueTrayConnectCallbackURL();
      },
  };
  if (auto st = o_.cloud.cloud_login(req); !st) return st;
  Notify();
  return {};
}

// The hook receives the current targets and returns their replacement. The view changes only on
// success.
Status PanelServerMode::ApplyJoin(const runner::AgentJoinBootstrap& b) {
  if (!o_.cloud.apply_join) return Fail("join bootstrap unavailable");
  auto applied = o_.cloud.apply_join(b, view_.Targets());
  if (!applied) return Fail(applied.error());
  view_.SetTargets(applied->targets);
  view_.SetControlPlaneSnapshot(applied->control_plane);
  Notify();
  return {};
}

void PanelServerMode::RefreshRuns(const Context& ctx) {
  ControlPlaneTargets t = view_.Targets();
  ControlPlaneSnapshot snap = RefreshTrayControlPlaneSnapshot(ctx, t, o_.run_limit, o_.refresh_limit, Token());
  // A fetch cut short by shutdown must not replace the runs already shown.
  if (ctx.Done()) return;
  view_.SetRecentRuns(std::move(snap.runs), std::move(snap.runs_error));
  Notify();
}

void PanelServerMode::RunStateChangeTask(const Context& ctx) {
  RunCoalescedRefresh(ctx, sup_.StateChangedCh(), o_.refresh_delay, [this](const Context& c) { RefreshRuns(c); });
}

void PanelServerMode::Run(const Context& ctx) {
  // Written before the server starts, because the callbacks read it without a lock.
  ctx_ = ctx;
  Prepare(ctx);

  auto started = StartAgentPanelServer(&logger_, Callbacks(), o_.server);
  if (!started) {
    logger_.Error("panel-only: start panel server failed", {{"error", started.error()}});
    // Prepare has already started the agent, so it goes on working without a panel until ctx ends.
    ctx.Wait();
    logger_.Info("shutdown requested");
    (void)sup_.Shutdown(o_.agent_stop_limit);  // the mode ends either way
    return;
  }
  std::unique_ptr<AgentPanelServer> server = std::move(*started);
  server_.store(server.get());

  // Needs the running server, whose port and session token go into the files. If writing fails,
  // the panel is served all the same.
  if (auto st = WritePanelDiscoveryIn(HomeDir(), *server, static_cast<int>(::getpid())); !st) {
    logger_.Error("panel-only: write discovery files failed", {{"error", st.error()}});
  } else {
    logger_.Info("panel-only: panel server ready",
                 {{"base_url", server->BaseURL()}, {"panel_url", WithoutFragment(server->PanelURL())}});
  }

  {
    TaskGroup tasks;
    tasks.Go("panel-stats", [this, &ctx] {
      RunHostStatsSampler(
          ctx, view_, o_.stats_every, o_.stats_limit, [this] { Notify(); }, o_.stats_source);
    });
    tasks.Go("panel-refresh", [this, &ctx] { RunStateChangeTask(ctx); });
    ctx.Wait();
    // From here on a restart or switch still under way cannot start the agent again.
    sup_.BeginShutdown();
    logger_.Info("panel-only: shutdown requested");
    // The pid restricts removal to this process's files; those of another instance stay.
    RemovePanelDiscoveryIn(HomeDir(), static_cast<int>(::getpid()));
  }  // the sampler and the refresh task end with ctx

  (void)server->Close(o_.server_close_limit);  // a failure is logged by Close
  // Also waits for a run that such an action had taken out and was still stopping.
  if (auto st = sup_.Shutdown(o_.agent_stop_limit); !st) {
    logger_.Error("panel-only: shutdown error", {{"error", st.error()}});
  }
  // Cleared before the object is destroyed, so later calls find null instead of a freed server.
  server_.store(nullptr);
  server.reset();
  *o_.out << "shutdown complete" << std::endl;
}

void RunWithPanelServer(const Context& ctx, AgentSupervisor& supervisor, const Logger& logger,
                        const runner::Config& cfg, PanelServerModeOptions o) {
  PanelServerMode mode(supervisor, logger, cfg, std::move(o));
  mode.Run(ctx);
}

void ApplyInitialControlPlaneTarget(AgentSupervisor& supervisor, const Logger& logger,
                                    const ControlPlaneTargets& targets, std::string_view configured,
                                    Duration stop_limit, std::string_view log_prefix) {
  const std::string active = targets.ActiveAPIURL();
  // A blank configured URL differs from the default local address, so that case is switched and
  // logged too.
  if (active == configured) return;
  const std::string prefix(log_prefix);
  if (auto st = supervisor.UpdateControlPlaneURL(active, stop_limit); !st) {
    logger.Error(prefix + "initial control plane switch failed",
                 {{"error", st.error()}, {"target", targets.active_target}, {"url", active}});
  } else {
    logger.Info(prefix + "initial control plane target applied", {{"target", targets.active_target}, {"url", active}});
  }
}

// With a 500 ms delay, changes at 0, 200 and 400 ms give one refresh at about 900 ms. The refresh
// runs on this thread, so two never overlap.
void RunCoalescedRefresh(const Context& ctx, WakeQueue& changed, Duration delay,
                         const std::function<void(const Context&)>& refresh) {
  std::optional<SteadyTime> due;  // the pending refresh, if any
  while (true) {
    std::optional<Duration> wait;
    // Clamped, since a due time already past would give a negative wait. With nothing pending,
    // wait stays empty and there is no timeout.
    if (due) wait = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*due - SteadyNow()));
    int got = WaitFirst(ctx, {&changed}, wait);
    if (got == kWaitDone) return;
    if (got == 0) {
      // A newer change replaces the pending refresh.
      due = SteadyNow() + delay;
      continue;
    }
    // Cleared before the call, so a change that arrives during the refresh schedules another one.
    due.reset();
    refresh(ctx);
  }
}

}  // namespace pellora::agent
