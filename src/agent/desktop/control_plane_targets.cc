/*
 * Decides whether the desktop works against the local or the cloud control plane, keeps that
 * choice in a JSON file under the user's home, and builds page URLs from it. At start-up the
 * defaults from the environment or the build are filled in first, the file's values are laid over
 * them, and CONTROLPLANE_URL may then force the local target. URLs from the environment, the file
 * and a join all go through NormalizeBaseURL, so comparisons and joins work on one form. Targets
 * are passed and returned by value, and the write mutex is the only shared state. Changing a
 * target does not save it; that takes a separate call to PersistControlPlaneTargets.
 */
#include "agent/desktop/control_plane_targets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace pellora::agent {

namespace {

// The file is a few hundred bytes; anything near this is not ours.
constexpr size_t kMaxPrefsFileBytes = 64 << 10;

// Target switch, join and tray clicks all persist; one writer at a time keeps the last choice.
std::mutex& PrefsWriteMutex() {
  // Built on first use, and the language makes that initialisation thread-safe, so no caller
  // depends on static construction order.
  static std::mutex mu;
  return mu;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool IsCloudTarget(std::string_view active) { return ToLower(TrimSpace(active)) == kTargetCloud; }

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A variable that is set but blank or unparseable does not end the search; the next name is tried.
// An absent lookup function gives "", which callers turn into the build's default.
std::string FirstNormalizedEnv(const runner::EnvLookup& env, std::initializer_list<const char*> names) {
  if (!env) return "";
  for (const char* name : names) {
    auto v = env(name);
    if (!v) continue;
    if (std::string u = NormalizeBaseURL(*v); !u.empty()) return u;
  }
  return "";
}

}  // namespace

bool ControlPlaneTargets::IsCloud() const { return IsCloudTarget(active_target); }

std::string ControlPlaneTargets::ActiveAPIURL() const { return Trimmed(IsCloud() ? cloud_api_url : local_api_url); }

std::string ControlPlaneTargets::ActiveConsoleURL() const {
  return Trimmed(IsCloud() ? cloud_console_url : local_console_url);
}

std::string ControlPlaneTargets::ActiveTargetLabel() const { return IsCloud() ? "Cloud" : "Local"; }

std::string EncodeControlPlanePrefs(const ControlPlanePrefs& p) {
  OrderedJson j = OrderedJson::object();
  j["activeTarget"] = p.active_target;
  if (std::string u = Trimmed(p.cloud_api_url); !u.empty()) j["cloudApiUrl"] = u;
  if (std::string u = Trimmed(p.cloud_console_url); !u.empty()) j["cloudConsoleUrl"] = u;
  return DumpJson(j, {.indent = 2, .final_newline = true});
}

Result<ControlPlanePrefs> DecodeControlPlanePrefs(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: control plane prefs are not an object");
  ControlPlanePrefs p;
  // Pairs each JSON key with the member it fills, so all three get the same treatment: a missing
  // key leaves "", a wrong type fails the whole decode. Other keys in the file are ignored.
  struct Field {
    const char* key;
    std::string* out;
  };
  for (const Field& f : {Field{"activeTarget", &p.active_target}, Field{"cloudApiUrl", &p.cloud_api_url},
                         Field{"cloudConsoleUrl", &p.cloud_console_url}}) {
    auto v = JsonOptString(*j, f.key);
    if (!v) return Fail(v.error());
    *f.out = v->value_or("");
  }
  return p;
}

Result<std::string> ControlPlanePrefsPath(const TargetsEnvironment& e) {
  if (e.home.empty()) return Fail(Wrap(Error("home directory not found"), "resolve user home"));
  return e.home + "/.pellora/" + kControlPlanePrefsFileName;
}

std::string BuiltinCloudAPIURL() { return PELLORA_CLOUD_API_URL; }
std::string BuiltinCloudConsoleURL() { return PELLORA_CLOUD_CONSOLE_URL; }

std::string DefaultCloudAPIURL(const runner::EnvLookup& env) {
  std::string u = FirstNormalizedEnv(
      env, {"AGENT_CLOUD_CONTROLPLANE_URL", "CLOUD_CONTROLPLANE_URL", "PELLORA_CLOUD_CONTROLPLANE_URL"});
  // The built-in value is normalised too, so it has the same form as URLs taken from the
  // environment or the file.
  return u.empty() ? NormalizeBaseURL(BuiltinCloudAPIURL()) : u;
}

std::string DefaultCloudConsoleURL(const runner::EnvLookup& env) {
  std::string u =
      FirstNormalizedEnv(env, {"AGENT_CLOUD_CONSOLE_URL", "CLOUD_CONSOLE_URL", "PELLORA_CLOUD_CONSOLE_URL"});
  return u.empty() ? NormalizeBaseURL(BuiltinCloudConsoleURL()) : u;
}

std::string NormalizeBaseURL(std::string_view text) {
  std::string s = Trimmed(text);
  if (s.empty()) return "";
  auto u = ParseURL(s);
  if (!u || u->scheme.empty()) {
    std::string lower = ToLower(s);
    const bool local = HasPrefix(lower, "localhost") || HasPrefix(lower, "127.0.0.1") || HasPrefix(lower, "0.0.0.0");
    u = ParseURL((local ? "http://" : "https://") + s);
    if (!u) return "";
  }
  // The decoded and the escaped path are trimmed together so that they keep describing the same
  // path.
  u->path = TrimTrailingSlashes(u->path);
  u->raw_path = TrimTrailingSlashes(u->raw_path);
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  return TrimTrailingSlashes(u->String());
}

// Adds no scheme itself: a bare "localhost" would parse as a path with an empty host and give
// false, so text from outside should be normalised first. The port plays no part in the
// comparison.
bool IsLocalControlPlaneURL(std::string_view text) {
  if (TrimSpace(text).empty()) return false;
  auto u = ParseURL(Trimmed(text));
  if (!u) return false;
  std::string host = ToLower(TrimSpace(u->Hostname()));
  return host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "::1";
}

bool IsLegacyProxyCloudAPIURL(std::string_view text) {
  std::string u = NormalizeBaseURL(text);
  // Both sides are normalised, so a trailing slash or a missing scheme does not hide a match. The
  // comparison is with the build's console URL, not with one overridden by the environment.
  return !u.empty() && u == NormalizeBaseURL(BuiltinCloudConsoleURL());
}

ResolvedTargets ResolveControlPlaneTargets(std::string_view local_api_url, const TargetsEnvironment& e) {
  // Every field gets a usable default before the file is touched, because each early return below
  // hands back these targets as they stand.
  ResolvedTargets r;
  ControlPlaneTargets& t = r.targets;
  t.local_api_url = NormalizeBaseURL(local_api_url);
  if (t.local_api_url.empty()) t.local_api_url = kDefaultLocalControlPlaneURL;
  t.local_console_url = t.local_api_url;
  t.cloud_api_url = DefaultCloudAPIURL(e.env);
  t.cloud_console_url = DefaultCloudConsoleURL(e.env);
  t.active_target = kTargetCloud;

  auto path = ControlPlanePrefsPath(e);
  if (!path) {
    r.status = Fail(path.error());
    return r;
  }
  // A linked file (dotfiles kept elsewhere) is read through its link.
  std::error_code ec;
  const std::string real = std::filesystem::canonical(*path, ec).string();
  // The status stays successful and the target stays cloud. A link whose destination is gone ends
  // up here as well.
  if (ec == std::errc::no_such_file_or_directory) return r;  // a fresh installation
  // When resolving the link failed for another reason, `real` holds no path, so the original path
  // is read instead and any failure is reported from there.
  auto text = ReadRegularFile(ec ? *path : real, kMaxPrefsFileBytes);
  if (!text) {
    r.status = Fail(Wrap(text.error(), "read control plane prefs"));
    return r;
  }
  auto prefs = DecodeControlPlanePrefs(*text);
  if (!prefs) {
    r.status = Fail(Wrap(prefs.error(), "decode control plane prefs"));
    return r;
  }
  // A stored URL replaces the default, even one set through the environment. The built-in console
  // address is skipped, which leaves the default API URL in place.
  if (std::string u = NormalizeBaseURL(prefs->cloud_api_url); !u.empty() && !IsLegacyProxyCloudAPIURL(u)) {
    t.cloud_api_url = u;
  }
  if (std::string u = NormalizeBaseURL(prefs->cloud_console_url); !u.empty()) t.cloud_console_url = u;
  // A readable file without "activeTarget" selects local, whereas having no file at all selects
  // cloud.
  t.active_target = IsCloudTarget(prefs->active_target) ? kTargetCloud : kTargetLocal;
  return r;
}

// A missing, unparseable or non-local CONTROLPLANE_URL leaves the targets unchanged. The cloud
// URLs are kept in either case, so switching back to cloud still works.
ControlPlaneTargets ApplyExplicitLocalControlPlanePreference(ControlPlaneTargets t, const runner::EnvLookup& env) {
  if (!env) return t;
  auto v = env("CONTROLPLANE_URL");
  if (!v) return t;
  std::string u = NormalizeBaseURL(*v);
  if (u.empty() || !IsLocalControlPlaneURL(u)) return t;
  t.active_target = kTargetLocal;
  t.local_api_url = u;
  t.local_console_url = u;
  return t;
}

ControlPlaneTargets ApplyJoinedCloudControlPlaneURL(ControlPlaneTargets t, std::string_view url,
                                                    const runner::EnvLookup& env) {
  std::string u = NormalizeBaseURL(url);
  // Set before the URL is checked: a join without a usable URL still switches to cloud and keeps
  // the cloud URLs already known.
  t.active_target = kTargetCloud;
  if (u.empty()) return t;
  t.cloud_api_url = IsLegacyProxyCloudAPIURL(u) ? DefaultCloudAPIURL(env) : u;
  if (NormalizeBaseURL(t.cloud_console_url).empty()) t.cloud_console_url = DefaultCloudConsoleURL(env);
  return t;
}

// The local URL is not stored; at the next start it comes from the configuration or
// CONTROLPLANE_URL again.
Status PersistControlPlaneTargets(const ControlPlaneTargets& t, const TargetsEnvironment& e) {
  auto path = ControlPlanePrefsPath(e);
  if (!path) return Fail(path.error());
  const std::string dir = std::filesystem::path(*path).parent_path().string();
  std::string data = EncodeControlPlanePrefs(ControlPlanePrefs{
      .active_target = t.active_target, .cloud_api_url = t.cloud_api_url, .cloud_console_url = t.cloud_console_url});
  // Held over both the directory creation and the write. It orders writers within this process
  // only.
  std::lock_guard lock(PrefsWriteMutex());
  // A directory we make is 755 whatever the umask; one the user already has keeps its mode.
  if (auto st = MakeDirs(dir, 0755); !st) return Fail(Wrap(st.error(), "mkdir control plane prefs dir"));
  if (auto w = pellora::WriteFileAtomic(*path, data, 0600); !w) {
    return Fail(Wrap(w.error(), "write control plane prefs"));
  }
  return {};
}

ControlPlaneTargets SelectStartupControlPlaneTargets(std::string_view configured_url, bool default_local_when_blank,
                                                     const std::function<void(const Error&)>& on_resolve_error,
                                                     const TargetsEnvironment& e) {
  std::string local = Trimmed(configured_url);
  if (local.empty() && default_local_when_blank) local = kDefaultLocalControlPlaneURL;
  // Keeps the cloud URLs of the targets it is given. It captures `local` by reference and so sees
  // the default filled in above.
  auto localTargets = [&](ControlPlaneTargets t) {
    t.active_target = kTargetLocal;
    t.local_api_url = local;
    t.local_console_url = local;
    return t;
  };
  ResolvedTargets r = ResolveControlPlaneTargets(configured_url, e);
  ControlPlaneTargets t = r.targets;
  if (!r.status) {
    // The file stays as it is: it is only rewritten when the user changes something.
    if (on_resolve_error) on_resolve_error(r.status.error());
    // Drops the cloud target that a failed resolution carries and starts again from local, with
    // the cloud URLs at their defaults.
    t = localTargets(ControlPlaneTargets{.cloud_api_url = DefaultCloudAPIURL(e.env),
                                         .cloud_console_url = DefaultCloudConsoleURL(e.env)});
  }
  // Runs after the error fallback, so a local CONTROLPLANE_URL wins over both the stored choice
  // and the fallback.
  t = ApplyExplicitLocalControlPlanePreference(std::move(t), e.env);
  if (t.ActiveAPIURL().empty()) t = localTargets(std::move(t));
  return t;
}

std::string JoinURLPath(std::string_view base, std::string_view path) {
  std::string b = Trimmed(base);
  if (!b.empty() && b.back() == '/') b.pop_back();
  std::string p = Trimmed(path);
  if (b.empty()) return p;
  if (p.empty()) return b;
  if (p.front() == '/') return b + p;
  return b + "/" + p;
}

std::string CloudConsolePathURL(const ControlPlaneTargets& t, std::string_view redirect_path) {
  std::string base = Trimmed(t.cloud_console_url);
  if (base.empty()) base = Trimmed(t.cloud_api_url);
  std::string p = Trimmed(redirect_path);
  if (p.empty()) p = "/runs";
  std::string lower = ToLower(p);
  if (HasPrefix(lower, "http://") || HasPrefix(lower, "https://")) p = "/runs";
  if (p.front() != '/') p = "/" + p;
  if (HasPrefix(p, "//")) p = "/runs";
  return JoinURLPath(base, p);
}

std::string RunsPageURL(const ControlPlaneTargets& t) {
  // Cloud opens the console's page, while local opens the API's own run listing.
  return t.IsCloud() ? JoinURLPath(t.ActiveConsoleURL(), "/runs") : JoinURLPath(t.ActiveAPIURL(), "/api/runs");
}

std::string RunDetailsURL(const ControlPlaneTargets& t, std::string_view run_id) {
  std::string id = Trimmed(run_id);
  // A blank id leads to the list of runs rather than to a path ending in an empty segment.
  if (id.empty()) return RunsPageURL(t);
  // One path segment: an id with "/", "?" or "#" cannot lead the browser to another page.
  const std::string seg = PathEscape(id);
  return t.IsCloud() ? JoinURLPath(t.ActiveConsoleURL(), "/runs/" + seg)
                     : JoinURLPath(t.ActiveAPIURL(), "/api/runs/" + seg);
}

}  // namespace pellora::agent
