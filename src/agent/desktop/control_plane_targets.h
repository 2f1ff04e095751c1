#pragma once
// The local and cloud control planes the desktop can work against, which one is active, the
// preferences file that remembers the choice (~/.pellora/agent-controlplane.json), and the
// console and API page URLs the desktop opens. Also the URL normalisation every desktop surface
// applies to control-plane URLs.
#include <string>
#include <string_view>

#include "agent/desktop/state_store.h"
#include "base/error.h"
#include "base/log.h"
#include "runner/core/config.h"

namespace pellora::agent {

inline constexpr const char* kTargetLocal = "local";
inline constexpr const char* kTargetCloud = "cloud";
inline constexpr const char* kDefaultLocalControlPlaneURL = "http://localhost:4444";
inline constexpr const char* kControlPlanePrefsFileName = "agent-controlplane.json";

// A plain value, copied freely. Every test of active_target lower-cases and trims it; anything
// but "cloud" is the local target.
struct ControlPlaneTargets {
  std::string active_target;
  std::string local_api_url;
  std::string local_console_url;  // always equal to local_api_url
  std::string cloud_api_url;
  std::string cloud_console_url;

  bool IsCloud() const;
  std::string ActiveAPIURL() const;       // trimmed
  std::string ActiveConsoleURL() const;   // trimmed
  std::string ActiveTargetLabel() const;  // "Cloud" or "Local"
};

// The preferences file's record: {"activeTarget", "cloudApiUrl", "cloudConsoleUrl"}.
struct ControlPlanePrefs {
  std::string active_target;
  std::string cloud_api_url;      // trimmed when written; omitted when empty
  std::string cloud_console_url;  // trimmed when written; omitted when empty
};

// Two-space indent, final newline, empty URLs omitted.
std::string EncodeControlPlanePrefs(const ControlPlanePrefs& p);
// Bad JSON, a value that is not an object or a member of the wrong type is an error.
Result<ControlPlanePrefs> DecodeControlPlanePrefs(std::string_view text);

// The environment and home directory come from DesktopStateEnvironment so tests inject both;
// in_app_bundle is not used here.
using TargetsEnvironment = DesktopStateEnvironment;

// ~/.pellora/agent-controlplane.json; "resolve user home: ..." without a home directory.
Result<std::string> ControlPlanePrefsPath(const TargetsEnvironment& e);

// The first of AGENT_/CLOUD_/PELLORA_CLOUD_CONTROLPLANE_URL (CONSOLE_URL) that normalises to a
// non-empty URL, else the build's default endpoint.
std::string DefaultCloudAPIURL(const runner::EnvLookup& env = runner::ProcessEnv());
std::string DefaultCloudConsoleURL(const runner::EnvLookup& env = runner::ProcessEnv());
// The build's endpoints themselves, without environment overrides.
std::string BuiltinCloudAPIURL();
std::string BuiltinCloudConsoleURL();

// Trimmed, a scheme added when missing (plain HTTP for localhost/127.0.0.1/0.0.0.0, else
// HTTPS), trailing slashes, query and fragment dropped; empty when it does not parse.
std::string NormalizeBaseURL(std::string_view text);
// Host localhost, 127.0.0.1, 0.0.0.0 or ::1.
bool IsLocalControlPlaneURL(std::string_view text);
// The built-in console endpoint used as an API URL: never accepted as the cloud API URL.
bool IsLegacyProxyCloudAPIURL(std::string_view text);

// Start-up resolution. The targets are usable also when an error is returned (a missing file is
// no error; an unreadable or malformed one gives the defaults with active target "cloud"). The
// file is only read here, never rewritten.
struct ResolvedTargets {
  ControlPlaneTargets targets;
  Status status;
};
ResolvedTargets ResolveControlPlaneTargets(std::string_view local_api_url,
                                           const TargetsEnvironment& e = ProcessDesktopStateEnvironment());

// CONTROLPLANE_URL naming a local control plane forces the local target at that URL.
ControlPlaneTargets ApplyExplicitLocalControlPlanePreference(ControlPlaneTargets t, const runner::EnvLookup& env);
// The cloud URL learned from a join becomes the cloud API URL and the active target is "cloud".
ControlPlaneTargets ApplyJoinedCloudControlPlaneURL(ControlPlaneTargets t, std::string_view url,
                                                    const runner::EnvLookup& env = runner::ProcessEnv());

// Writes the preferences file atomically (own temporary file, fsync, rename) under one
// process-wide lock, mode 600, directory 755.
Status PersistControlPlaneTargets(const ControlPlaneTargets& t,
                                  const TargetsEnvironment& e = ProcessDesktopStateEnvironment());

// The selection the tray and panel-server modes make at start-up: resolve (a failure is logged
// and gives the local target at the configured URL), apply CONTROLPLANE_URL, and fall back to the
// local target when the active API URL is blank. With default_local_when_blank a blank configured
// URL means the default local endpoint (panel-server mode).
ControlPlaneTargets SelectStartupControlPlaneTargets(const Logger* logger, std::string_view configured_url,
                                                     bool default_local_when_blank,
                                                     const TargetsEnvironment& e = ProcessDesktopStateEnvironment());

// Base with its trailing "/" removed joined with path (one "/" between them).
std::string JoinURLPath(std::string_view base, std::string_view path);
// A console page on the console's own host; absolute or protocol-relative redirects give "/runs".
std::string CloudConsolePathURL(const ControlPlaneTargets& t, std::string_view redirect_path);
std::string RunsPageURL(const ControlPlaneTargets& t);
std::string RunDetailsURL(const ControlPlaneTargets& t, std::string_view run_id);

}  // namespace pellora::agent
