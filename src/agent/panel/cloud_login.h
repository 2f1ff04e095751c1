#pragma once
// Joining the cloud control plane through the browser: the one-shot cloud login mode and its
// KEY=VALUE status lines, the sign-in URL (an authenticated link made with the stored runner
// token, else the console's sign-in page), the shared procedure that applies a join bootstrap,
// the reconnect of a stopped cloud agent, and the agent name shown to the console.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/desktop/control_plane_queries.h"
#include "agent/desktop/control_plane_targets.h"
#include "agent/desktop/supervisor.h"
#include "agent/panel/panel_server_mode.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "runner/core/config.h"
#include "runner/core/wire.h"

namespace pellora::agent {

inline constexpr Duration kCloudLoginDefaultTimeout = std::chrono::minutes(10);
inline constexpr Duration kCloudLoginStopTimeout = 10s;
inline constexpr Duration kCloudLoginStatePollInterval = 250ms;
inline constexpr Duration kCloudLoginLinkTimeout = 4s;
inline constexpr Duration kJoinBootstrapStopLimit = 10s;
inline constexpr Duration kJoinBootstrapQueryTimeout = 2s;
inline constexpr const char* kDefaultTrayAgentName = "tray-local";

struct CloudLoginOptions {
  bool open_browser = true;
  bool reuse_existing_session = false;
  bool exit_after_connect = false;
  Duration timeout{};                                                          // 10 minutes when not positive
  std::string agent_name;                                                      // blank: DefaultTrayAgentName()
  std::function<Status(const Context& ctx, const std::string& url)> open_url;  // empty: OpenPath
  std::ostream* status_writer = nullptr;                                       // nullptr: no status lines
  Duration stop_timeout{};                                                     // 10 s when not positive
  Duration state_poll_interval{};                                              // 250 ms when not positive
  // Health probes of the state route; tests shorten them.
  Duration health_timeout = 2s;
  // Where the targets come from (home directory for the preferences, cloud URL overrides).
  TargetsEnvironment targets_env = ProcessDesktopStateEnvironment();

  CloudLoginOptions WithDefaults() const;
};

// The flow: panel server with the one-time callback, status lines, the browser, then the wait
// for the callback and the registration. Returns only when the flow has ended.
Status RunCloudLoginMode(const Context& ctx, AgentSupervisor* supervisor, const Logger* logger, CloudLoginOptions opts,
                         const runner::Config& cfg);

// "KEY=VALUE\n", both trimmed; nothing without a writer. A key or value with a CR or LF inside
// is refused (nothing written), so no value can add a line of its own.
Status WriteCloudLoginStatus(std::ostream* w, std::string_view key, std::string_view value);

struct CloudLoginLaunch {
  std::string url;
  bool reused_session = false;  // an authenticated link, made with the stored token
};
Result<CloudLoginLaunch> BuildCloudLoginLaunchURL(const ControlPlaneTargets& targets, std::string_view agent_name,
                                                  std::string_view callback_url, bool reuse_existing_session,
                                                  Duration time_limit, const runner::Config& cfg);

// Polls the supervisor until it is running and registered, its restarts are exhausted, or ctx
// ends.
Result<AgentSnapshot> WaitForAgentCloudConnection(const Context& ctx, const AgentSupervisor* supervisor,
                                                  Duration poll_interval);

struct JoinBootstrapOutcome {
  ControlPlaneTargets targets;
  ControlPlaneHealth health;
  std::vector<RecentRunSummary> recent_runs;
  std::string recent_runs_error;
  bool persisted = false;
  std::optional<Error> persist_error;
};
struct JoinBootstrapEnv {
  TargetsEnvironment targets_env = ProcessDesktopStateEnvironment();
  Duration query_timeout = kJoinBootstrapQueryTimeout;
  Duration stop_limit = kJoinBootstrapStopLimit;
};
// Resolves the cloud URL the bootstrap names (none or the legacy console URL: the known cloud
// API URL), hands the bootstrap with that URL to the supervisor, refreshes health and runs, and
// persists the cloud target whenever its API URL is known.
Result<JoinBootstrapOutcome> ApplyJoinBootstrapCore(AgentSupervisor& supervisor, const ControlPlaneTargets& current,
                                                    int run_limit, const Logger* logger,
                                                    const runner::AgentJoinBootstrap& bootstrap,
                                                    const JoinBootstrapEnv& env = {});

// auth_failure: the recent-runs error or the snapshot reads as an authentication failure.
bool ShouldAutoReconnectCloudAgent(bool active_is_cloud, bool auth_failure, const AgentSnapshot& snapshot,
                                   const runner::Config& cfg);
Status ReconnectCloudAgent(AgentSupervisor* supervisor, std::string_view cloud_api_url, Duration stop_timeout);

Result<std::string> CreateTrayLoginLink(std::string_view base_url, std::string_view runner_token,
                                        std::string_view redirect_path, Duration time_limit);
std::string ResolveTrayConnectProjectID(std::string_view base_url, std::string_view runner_token,
                                        std::string_view fallback_project_id, Duration time_limit);
std::string TrayConnectRedirectPathForConfig(std::string_view base_url, std::string_view callback_url,
                                             std::string_view agent_name, Duration time_limit,
                                             const runner::Config& cfg);
// "/runners?" and the form-encoded agentName, projectId, trayCallback, trayConnect=1.
std::string TrayConnectRedirectPath(std::string_view callback_url, std::string_view agent_name,
                                    std::string_view project_id);
// "/login?redirect=..." for a path on the console's own host ("/runs" otherwise).
std::string TrayLoginPagePath(std::string_view redirect_path);
std::string DefaultTrayAgentName();
std::string DefaultTrayAgentNameFor(std::string_view host_name);
// "tray-" and the text lower-cased, other characters folded to "-", at most 64 bytes, starting
// with a letter; empty for a text with nothing left.
std::string NormalizeTrayAgentName(std::string_view text);

// Scheme and host only: the link may carry its credential in its path or query.
std::string URLForLog(std::string_view url);

// Panel-server mode's sign-in actions. The sign-in action reconnects with the stored token when
// that can work, else opens a signed-in console link (or the console's sign-in page) whose
// redirect carries the panel's one-time callback; the join action applies what the console hands
// back through that callback.
struct PanelCloudLoginEnv {
  std::function<Status(const Context&, const std::string&)> open_path;  // empty: OpenPath
  Duration query_limit = 4s;                                            // project lookup, signed link
  Duration reconnect_limit = 10s;
  int run_limit = 5;
  JoinBootstrapEnv join;
};
PanelCloudHooks PanelCloudLoginHooks(AgentSupervisor& supervisor, const Logger& logger, PanelCloudLoginEnv env = {});

}  // namespace pellora::agent
