#include "agent/panel/cloud_login.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/desktop/desktop_host.h"
#include "agent/panel/panel_server.h"
#include "agent/panel/panel_state.h"
#include "agent/panel/redaction.h"
#include "agent/panel/status_labels.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/self.h"

namespace pellora::agent {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string TrimRightSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

std::string TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return std::string(s);
}

// The URL without its query and fragment, which carry one-time and session tokens.
std::string WithoutQueryAndFragment(std::string_view url) {
  std::string s = Trimmed(url);
  if (auto cut = s.find_first_of("?#"); cut != std::string::npos) s.resize(cut);
  return s;
}

runner::EnvLookup LookupOf(const TargetsEnvironment& e) {
  if (e.env) return e.env;
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

HttpClient ConsoleClient(Duration time_limit) {
  HttpClientOptions o;
  o.timeout = time_limit;
  o.max_body_bytes = kMaxConsoleBodyBytes;
  return HttpClient(o);
}

}  // namespace

// ---- options and status lines

CloudLoginOptions CloudLoginOptions::WithDefaults() const {
  CloudLoginOptions o = *this;
  if (o.timeout <= Duration::zero()) o.timeout = kCloudLoginDefaultTimeout;
  if (!o.open_url) o.open_url = [](const Context& ctx, const std::string& url) { return OpenPath(ctx, url); };
  if (o.stop_timeout <= Duration::zero()) o.stop_timeout = kCloudLoginStopTimeout;
  if (o.state_poll_interval <= Duration::zero()) o.state_poll_interval = kCloudLoginStatePollInterval;
  if (o.health_timeout <= Duration::zero()) o.health_timeout = kJoinBootstrapQueryTimeout;
  return o;
}

namespace {

// A line end inside a value would let whoever chose the value (the console, the control plane)
// print lines of its own, such as a CONNECTED_RUNNER_ID before any callback.
Status CheckCloudLoginStatus(std::string_view key, std::string_view value) {
  auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  std::string k = Trimmed(key);
  if (breaks(k)) return Fail(Errorf("cloud login status key {} contains a line break", Quote(k)));
  if (breaks(TrimSpace(value))) return Fail(Errorf("cloud login status {} value contains a line break", k));
  return {};
}

// All or none: a refused value leaves no partial group of lines behind.
Status WriteCloudLoginStatusLines(std::ostream* w,
                                  std::initializer_list<std::pair<std::string_view, std::string_view>> lines) {
  for (const auto& [k, v] : lines) {
    if (auto st = CheckCloudLoginStatus(k, v); !st) return st;
  }
  for (const auto& [k, v] : lines) (void)WriteCloudLoginStatus(w, k, v);
  return {};
}

}  // namespace

Status WriteCloudLoginStatus(std::ostream* w, std::string_view key, std::string_view value) {
  if (auto st = CheckCloudLoginStatus(key, value); !st) return st;
  if (w == nullptr) return {};
  // One write per line, flushed, so a caller reading the pipe sees each line as it happens.
  *w << (Trimmed(key) + "=" + Trimmed(value) + "\n") << std::flush;
  return {};
}

std::string URLForLog(std::string_view url) {
  auto u = ParseURL(TrimSpace(url));
  if (!u || u->scheme.empty()) return "";
  return u->scheme + "://" + u->Hostname() + (u->Port().empty() ? "" : ":" + u->Port());
}

// ---- agent names and console paths

std::string NormalizeTrayAgentName(std::string_view text) {
  std::string in = ToLower(TrimSpace(text));
  if (in.empty()) return "";
  std::string out;
  bool folded = false;  // the last character written is a "-" standing for other characters
  for (unsigned char c : in) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      out.push_back(static_cast<char>(c));
      folded = false;
      continue;
    }
    // A multi-byte character is one character: its continuation bytes add nothing.
    if ((c & 0xC0) == 0x80) continue;
    if (folded || (!out.empty() && out.back() == '-')) continue;
    out.push_back('-');
    folded = true;
  }
  out = TrimDashes(out);
  if (out.empty()) return "";
  if (out.size() > 64) {
    out = TrimDashes(std::string_view(out).substr(0, 64));
    if (out.empty()) return "";
  }
  if (out[0] < 'a' || out[0] > 'z') out.insert(out.begin(), 'a');
  return "tray-" + out;
}

std::string DefaultTrayAgentNameFor(std::string_view host_name) {
  std::string n = NormalizeTrayAgentName(host_name);
  return n.empty() ? kDefaultTrayAgentName : n;
}

std::string DefaultTrayAgentName() { return DefaultTrayAgentNameFor(platform::HostName()); }

std::string TrayConnectRedirectPath(std::string_view callback_url, std::string_view agent_name,
                                    std::string_view project_id) {
  QueryValues q;
  if (std::string n = NormalizeTrayAgentName(agent_name); !n.empty()) q["agentName"] = {n};
  if (std::string p = Trimmed(project_id); !p.empty()) q["projectId"] = {p};
  if (std::string cb = Trimmed(callback_url); !cb.empty()) q["trayCallback"] = {cb};
  q["trayConnect"] = {"1"};
  return "/runners?" + EncodeQuery(q);
}

std::string TrayLoginPagePath(std::string_view redirect_path) {
  std::string path = Trimmed(redirect_path);
  if (path.empty()) path = "/runs";
  std::string lower = ToLower(path);
  if (lower.starts_with("http://") || lower.starts_with("https://")) path = "/runs";
  if (!path.starts_with("/")) path.insert(path.begin(), '/');
  if (path.starts_with("//")) path = "/runs";
  if (path.starts_with("/login")) path = "/runs";  // no redirect loops
  return "/login?" + EncodeQuery({{"redirect", {path}}});
}

Result<std::string> CreateTrayLoginLink(std::string_view base_url, std::string_view runner_token,
                                        std::string_view redirect_path, Duration time_limit) {
  std::string base = Trimmed(base_url);
  std::string token = Trimmed(runner_token);
  if (base.empty()) return Fail("empty control plane URL");
  if (token.empty()) return Fail("runner token is not configured");
  std::string redirect = Trimmed(redirect_path);
  base = TrimRightSlashes(base);
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/auth/tray/link";
  req.headers.Set("content-type", "application/json");
  req.headers.Set("authorization", "Bearer " + token);
  req.body = DumpJson(OrderedJson{{"redirectPath", redirect.empty() ? std::string("/runs") : redirect}});
  auto res = ConsoleClient(time_limit).Do(Context::Background(), req);
  if (!res) return Fail(res.error());
  if (res->status < 200 || res->status > 299) return Fail(Errorf("tray login link returned status {}", res->status));
  auto j = ParseJson(res->body);
  if (!j) return Fail(Wrap(j.error(), "decode tray login link"));
  if (!j->is_object()) return Fail(Wrap(Error("json: answer is not an object"), "decode tray login link"));
  auto url = JsonOptString(*j, "url");
  if (!url) return Fail(Wrap(url.error(), "decode tray login link"));
  std::string link = Trimmed(url->value_or(""));
  if (link.empty()) return Fail("tray login link response is missing url");
  // No URL holds raw control characters; a line end here would forge status lines.
  if (std::any_of(link.begin(), link.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return Fail("tray login link response has an invalid url");
  }
  if (link.starts_with("http://") || link.starts_with("https://")) return link;
  if (link.starts_with("/")) return base + link;
  return base + "/" + link;
}

std::string ResolveTrayConnectProjectID(std::string_view base_url, std::string_view runner_token,
                                        std::string_view fallback_project_id, Duration time_limit) {
  std::string fallback = Trimmed(fallback_project_id);
  std::string base = Trimmed(base_url);
  std::string token = Trimmed(runner_token);
  if (base.empty() || token.empty()) return fallback;
  HttpRequest req;
  req.url = TrimRightSlashes(base) + "/api/auth/me";
  req.headers.Set("authorization", "Bearer " + token);
  auto res = ConsoleClient(time_limit).Do(Context::Background(), req);
  if (!res || res->status < 200 || res->status > 299) return fallback;
  auto j = ParseJson(res->body);
  if (!j || !j->is_object()) return fallback;
  auto project = JsonOptString(*j, "projectId");
  auto def = JsonOptString(*j, "defaultProjectId");
  if (!project || !def) return fallback;
  if (std::string p = Trimmed(project->value_or("")); !p.empty()) return p;
  if (std::string d = Trimmed(def->value_or("")); !d.empty()) return d;
  return fallback;
}

std::string TrayConnectRedirectPathForConfig(std::string_view base_url, std::string_view callback_url,
                                             std::string_view agent_name, Duration time_limit,
                                             const runner::Config& cfg) {
  std::string project = Trimmed(cfg.RunnerProjectID);
  if (!TrimSpace(base_url).empty() && !TrimSpace(cfg.ControlPlaneToken).empty()) {
    project = ResolveTrayConnectProjectID(base_url, cfg.ControlPlaneToken, project, time_limit);
  }
  return TrayConnectRedirectPath(callback_url, agent_name, project);
}

Result<CloudLoginLaunch> BuildCloudLoginLaunchURL(const ControlPlaneTargets& targets, std::string_view agent_name,
                                                  std::string_view callback_url, bool reuse_existing_session,
                                                  Duration time_limit, const runner::Config& cfg) {
  std::string redirect = TrayConnectRedirectPath(callback_url, agent_name, cfg.RunnerProjectID);
  if (reuse_existing_session) {
    std::string token = Trimmed(cfg.ControlPlaneToken);
    std::string base = Trimmed(targets.cloud_console_url);
    if (base.empty()) base = Trimmed(targets.cloud_api_url);
    if (!token.empty() && !base.empty()) {
      // Any failure falls back to the sign-in page: the user then signs in again.
      if (auto link = CreateTrayLoginLink(base, token, redirect, time_limit)) {
        return CloudLoginLaunch{.url = *link, .reused_session = true};
      }
    }
  }
  // Without a base the page path alone would come out: a relative URL no browser can open.
  if (TrimSpace(targets.cloud_console_url).empty() && TrimSpace(targets.cloud_api_url).empty()) {
    return Fail("cloud console URL is not configured");
  }
  std::string url = CloudConsolePathURL(targets, TrayLoginPagePath(redirect));
  if (TrimSpace(url).empty()) return Fail("cloud console URL is not configured");
  return CloudLoginLaunch{.url = url, .reused_session = false};
}

// ---- waiting, applying, reconnecting

Result<AgentSnapshot> WaitForAgentCloudConnection(const Context& ctx, const AgentSupervisor* supervisor,
                                                  Duration poll_interval) {
  if (supervisor == nullptr) return Fail("agent supervisor is required");
  if (poll_interval <= Duration::zero()) poll_interval = kCloudLoginStatePollInterval;
  for (;;) {
    AgentSnapshot s = supervisor->Snapshot();
    if (IsConnected(s)) return s;
    if (s.auto_restart_exhausted) {
      std::string last = Trimmed(s.last_error);
      if (last.empty()) last = "automatic restart budget exhausted";
      return Fail(Errorf("agent failed to connect after browser callback: {}", last));
    }
    if (!ctx.Sleep(poll_interval)) {
      return Fail(Wrap(ctx.Err().value_or(ErrCanceled()), "cloud login flow timed out waiting for agent registration"));
    }
  }
}

Result<JoinBootstrapOutcome> ApplyJoinBootstrapCore(AgentSupervisor& supervisor, const ControlPlaneTargets& current,
                                                    int run_limit, const Logger* logger,
                                                    const runner::AgentJoinBootstrap& bootstrap,
                                                    const JoinBootstrapEnv& env) {
  // The cloud URL is settled before the supervisor sees the new token: a bootstrap without a URL
  // (or with the console's legacy one) must not leave the runtime on the local control plane,
  // which would then receive the cloud token.
  ControlPlaneTargets updated =
      ApplyJoinedCloudControlPlaneURL(current, bootstrap.ControlPlaneURL, LookupOf(env.targets_env));
  const std::string cloud_url = Trimmed(updated.cloud_api_url);
  if (cloud_url.empty()) return Fail("cloud control plane URL is not configured");
  runner::AgentJoinBootstrap resolved = bootstrap;
  resolved.ControlPlaneURL = cloud_url;
  if (auto st = supervisor.ApplyJoinBootstrap(resolved, env.stop_limit); !st) return Fail(st.error());

  JoinBootstrapOutcome out;
  out.targets = updated;
  const std::string token = Trimmed(supervisor.ConfigSnapshot().ControlPlaneToken);
  ControlPlaneSnapshot snap =
      RefreshTrayControlPlaneSnapshot(Context::Background(), updated, run_limit, env.query_timeout, token);
  out.health = std::move(snap.health);
  out.recent_runs = std::move(snap.runs);
  out.recent_runs_error = std::move(snap.runs_error);
  if (auto st = PersistControlPlaneTargets(updated, env.targets_env); !st) {
    if (logger != nullptr) logger->Error("persist joined cloud control plane target failed", {{"error", st.error()}});
    out.persist_error = st.error();
  } else {
    out.persisted = true;
  }
  return out;
}

bool ShouldAutoReconnectCloudAgent(bool active_is_cloud, bool auth_failure, const AgentSnapshot& snapshot,
                                   const runner::Config& cfg) {
  if (!active_is_cloud) return false;
  if (IsConnected(snapshot)) return false;
  return !TrimSpace(cfg.ControlPlaneToken).empty() && !auth_failure;
}

Status ReconnectCloudAgent(AgentSupervisor* supervisor, std::string_view cloud_api_url, Duration stop_timeout) {
  if (supervisor == nullptr) return Fail("agent supervisor is required");
  std::string url = Trimmed(cloud_api_url);
  if (url.empty()) return Fail("cloud control plane URL is empty");
  if (supervisor->Snapshot().running) return supervisor->UpdateControlPlaneURL(url, stop_timeout);
  if (Trimmed(supervisor->ConfigSnapshot().ControlPlaneURL) != url) {
    if (auto st = supervisor->UpdateControlPlaneURL(url, stop_timeout); !st) return st;
  }
  return supervisor->Start();
}

// ---- the mode

namespace {

// What the callback hands to the waiting flow: a capacity-1 completion signal and the failure.
struct CallbackOutcome {
  WakeQueue done;
  std::mutex mu;
  std::optional<Error> failure;

  void Complete(std::optional<Error> err) {
    {
      std::lock_guard l(mu);
      failure = std::move(err);
    }
    done.Notify();
  }
  std::optional<Error> Failure() {
    std::lock_guard l(mu);
    return failure;
  }
};

}  // namespace

Status RunCloudLoginMode(const Context& ctx, AgentSupervisor* supervisor, const Logger* logger, CloudLoginOptions opts,
                         const runner::Config& cfg) {
  if (supervisor == nullptr) return Fail("agent supervisor is required");
  const Logger& log = logger != nullptr ? *logger : DefaultLogger();
  opts = opts.WithDefaults();

  ResolvedTargets resolved = ResolveControlPlaneTargets(cfg.ControlPlaneURL, opts.targets_env);
  if (!resolved.status) return Fail(Wrap(resolved.status.error(), "resolve control plane targets"));
  ControlPlaneTargets targets = resolved.targets;
  targets.active_target = kTargetCloud;
  const std::string cloud_api = Trimmed(targets.cloud_api_url);
  if (cloud_api.empty()) return Fail("cloud control plane URL is not configured");
  if (TrimSpace(targets.cloud_console_url).empty()) targets.cloud_console_url = cloud_api;

  auto [flow, cancel_flow] = WithTimeout(ctx, opts.timeout);
  CancelOnExit flow_guard(cancel_flow);

  auto outcome = std::make_shared<CallbackOutcome>();
  PanelCallbacks cb;
  cb.snapshot = [supervisor, targets, cloud_api, health_limit = opts.health_timeout] {
    PanelStateInput in;
    in.snapshot = supervisor->Snapshot();
    in.config = supervisor->ConfigSnapshot();
    if (TrimSpace(in.config.ControlPlaneURL).empty()) in.config.ControlPlaneURL = cloud_api;
    in.health = CheckControlPlaneHealth(Context::Background(), cloud_api, health_limit);
    in.target_label = "Cloud";
    in.target_api_url = cloud_api;
    in.target_console_url = Trimmed(targets.cloud_console_url);
    in.is_cloud_target = true;
    return PanelStateJSONText(BuildPanelState(in), ConfigSecrets(in.config));
  };
  JoinBootstrapEnv join_env{.targets_env = opts.targets_env};
  cb.apply_join = [supervisor, targets, cloud_api, outcome, &log,
                   join_env](const runner::AgentJoinBootstrap& b) -> Status {
    runner::AgentJoinBootstrap with_url = b;
    if (TrimSpace(with_url.ControlPlaneURL).empty()) with_url.ControlPlaneURL = cloud_api;
    auto applied = ApplyJoinBootstrapCore(*supervisor, targets, 0, &log, with_url, join_env);
    if (!applied) {
      // The callback's token is spent, so the browser cannot retry: the flow ends now with this
      // failure instead of waiting out its deadline.
      outcome->Complete(applied.error());
      return Fail(applied.error());
    }
    outcome->Complete(std::nullopt);
    return {};
  };
  PanelServerOptions server_opts;
  server_opts.console_url = Trimmed(targets.cloud_console_url);
  auto server = StartAgentPanelServer(&log, std::move(cb), server_opts);
  if (!server) return Fail(Wrap(server.error(), "start local tray callback server"));
  struct CloseOnExit {
    AgentPanelServer* s;
    ~CloseOnExit() { (void)s->Close(2s); }
  } close_guard{server->get()};

  std::string agent_name = Trimmed(opts.agent_name);
  if (agent_name.empty()) agent_name = DefaultTrayAgentName();

  auto callback = (*server)->IssueTrayConnectCallbackURL();
  if (!callback) return Fail(Wrap(callback.error(), "issue tray connect callback URL"));
  auto launch = BuildCloudLoginLaunchURL(targets, agent_name, *callback, opts.reuse_existing_session,
                                         kCloudLoginLinkTimeout, supervisor->ConfigSnapshot());
  if (!launch) return Fail(launch.error());
  const std::string panel_url = (*server)->PanelURL();

  if (auto st = WriteCloudLoginStatusLines(opts.status_writer, {{"CLOUD_LOGIN_URL", launch->url},
                                                                {"TRAY_CALLBACK_URL", *callback},
                                                                {"PANEL_URL", panel_url},
                                                                {"AGENT_NAME", agent_name}});
      !st) {
    return st;
  }
  log.Info("cloud login flow ready", {{"cloud_login_url", URLForLog(launch->url)},
                                      {"tray_callback_url", WithoutQueryAndFragment(*callback)},
                                      {"panel_url", WithoutQueryAndFragment(panel_url)},
                                      {"agent_name", agent_name},
                                      {"reuse_existing_session", launch->reused_session}});

  if (opts.open_browser) {
    if (auto st = opts.open_url(ctx, launch->url); !st) return Fail(Wrap(st.error(), "open cloud login URL"));
  }

  if (WaitFirst(flow, {&outcome->done}) != 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(
        Wrap(flow.Err().value_or(ErrDeadlineExceeded()), "cloud login flow timed out waiting for browser callback"));
  }
  if (auto failure = outcome->Failure()) return Fail(Wrap(*failure, "cloud login flow callback failed"));
  auto snap = WaitForAgentCloudConnection(flow, supervisor, opts.state_poll_interval);
  if (!snap) return Fail(snap.error());
  if (auto st = WriteCloudLoginStatusLines(
          opts.status_writer,
          {{"CONNECTED_RUNNER_ID", snap->runner_id}, {"CONNECTED_CONTROLPLANE_URL", snap->control_plane_url}});
      !st) {
    return st;
  }
  log.Info("cloud login flow connected", {{"runner_id", snap->runner_id},
                                          {"controlplane_url", RedactedURL(snap->control_plane_url)},
                                          {"project_id", snap->runner_project_id},
                                          {"execution_mode", snap->runner_execution_mode}});

  if (opts.exit_after_connect) {
    if (auto st = supervisor->Stop(opts.stop_timeout); !st)
      return Fail(Wrap(st.error(), "stop agent after cloud login"));
    return {};
  }
  ctx.Wait();
  log.Info("shutdown requested");
  if (auto st = supervisor->Stop(opts.stop_timeout); !st) return Fail(Wrap(st.error(), "shutdown error"));
  return {};
}

// ---- panel-server mode

PanelCloudHooks PanelCloudLoginHooks(AgentSupervisor& supervisor, const Logger& logger, PanelCloudLoginEnv env) {
  if (!env.open_path) env.open_path = [](const Context& ctx, const std::string& url) { return OpenPath(ctx, url); };
  PanelCloudHooks hooks;
  hooks.cloud_login = [&supervisor, &logger, env](const PanelCloudLoginRequest& req) -> Status {
    const bool auth_failure = !AuthIssueDetail(req.recent_runs_error, req.snapshot).empty();
    if (ShouldAutoReconnectCloudAgent(req.targets.IsCloud(), auth_failure, req.snapshot, req.config)) {
      const std::string url = req.targets.ActiveAPIURL();
      logger.Info("panel-only: cloud reconnect using persisted agent token", {{"url", URLForLog(url)}});
      return ReconnectCloudAgent(&supervisor, url, env.reconnect_limit);
    }
    std::string base = Trimmed(req.targets.cloud_console_url);
    if (base.empty()) base = Trimmed(req.targets.cloud_api_url);
    std::string callback;
    if (req.issue_callback_url) {
      if (auto cb = req.issue_callback_url()) callback = *cb;  // without one the page still signs in
    }
    const std::string redirect =
        TrayConnectRedirectPathForConfig(base, callback, DefaultTrayAgentName(), env.query_limit, req.config);
    const std::string token = Trimmed(req.config.ControlPlaneToken);
    logger.Info("panel-only: cloud login token check", {{"hasToken", !token.empty()}, {"baseURL", base}});
    const Context ctx = Context::Background();  // the opener bounds its own wait
    if (!token.empty() && !base.empty()) {
      auto link = CreateTrayLoginLink(base, token, redirect, env.query_limit);
      if (link) {
        logger.Info("panel-only: cloud login opening authenticated link");
        return env.open_path(ctx, *link);
      }
      logger.Warn("panel-only: cloud login link creation failed, falling back", {{"error", link.error()}});
    }
    // Without a base only the page path would come out: a relative URL no browser can open.
    if (base.empty()) return Fail("cloud console URL is not configured");
    const std::string url = CloudConsolePathURL(req.targets, TrayLoginPagePath(redirect));
    logger.Info("panel-only: cloud login opening fallback", {{"url", WithoutQueryAndFragment(url)}});
    return env.open_path(ctx, url);
  };
  hooks.apply_join = [&supervisor, &logger, env](const runner::AgentJoinBootstrap& b,
                                                 const ControlPlaneTargets& current) -> Result<PanelJoinApplied> {
    auto out = ApplyJoinBootstrapCore(supervisor, current, env.run_limit, &logger, b, env.join);
    if (!out) return Fail(out.error());
    return PanelJoinApplied{
        .targets = out->targets,
        .control_plane = {.health = out->health, .runs = out->recent_runs, .runs_error = out->recent_runs_error},
    };
  };
  return hooks;
}

}  // namespace pellora::agent
