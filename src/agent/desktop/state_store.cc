/*
 * Keeps a small JSON record of the agent's identity and defaults on disk and folds it back into
 * the configuration at start-up. PrepareDesktopAgentConfig decides from the environment whether a
 * store exists, loads and normalizes its file, then fills in configuration fields whose variables
 * are not set. Saving goes the other way: SaveConfig builds a normalized record from a
 * configuration, SaveState encodes it, and WriteFileAtomic puts it in place by rename. The merge
 * takes nothing when a join code is present. A store with a blank path reads as empty and ignores
 * saves.
 */
#include "agent/desktop/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/desktop/desktop_host.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/self.h"

namespace pellora::agent {

namespace {

// Stands for "no time" in the file: encoding writes it for an empty updated_at, and decoding turns
// exactly this text back into nullopt, so the two must share it.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Reads errno when called, so build the error before any other call can overwrite it.
Error ErrnoError(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// A variable set to the empty string still counts as present, so an empty RUNNER_PROJECT_ID blocks
// the stored project. With an empty lookup nothing is present.
bool Present(const runner::EnvLookup& env, const char* name) { return env && env(name).has_value(); }

// A string array; a wrong type anywhere is an error.
Result<std::vector<std::string>> ReadStringList(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(Errorf("json: field \"{}\" is not an array", key));
  for (const auto& v : *it) {
    // A null entry is kept as an empty string, so ["gpu", null] reads as two entries; Load drops
    // the blank one when it normalizes.
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_string()) return Fail(Errorf("json: field \"{}\" holds a non-string entry", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::map<std::string, std::string>> ReadStringMap(const Json& obj, const char* key) {
  std::map<std::string, std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_object()) return Fail(Errorf("json: field \"{}\" is not an object", key));
  for (const auto& [k, v] : it->items()) {
    if (v.is_null()) {
      out[k] = "";
      continue;
    }
    if (!v.is_string()) return Fail(Errorf("json: field \"{}\" holds a non-string value", key));
    out[k] = v.get<std::string>();
  }
  return out;
}

Status FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open directory"));
  int rc = ::fsync(fd);
  // close may change errno, so the value left by fsync is put back before ErrnoError reads it.
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) return Fail(ErrnoError("fsync directory"));
  return {};
}

}  // namespace

std::string EncodeAgentDesktopState(const AgentDesktopState& st) {
  OrderedJson j = OrderedJson::object();
  auto put = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("controlPlaneToken", st.control_plane_token);
  put("runnerProjectId", st.runner_project_id);
  put("runnerPoolName", st.runner_pool_name);
  put("executionMode", st.execution_mode);
  if (!st.capabilities.empty()) j["capabilities"] = st.capabilities;
  if (!st.labels.empty()) {
    OrderedJson labels = OrderedJson::object();
    for (const auto& [k, v] : st.labels) labels[k] = v;  // std::map: ascending keys
    j["labels"] = std::move(labels);
  }
  put("pollInterval", st.poll_interval);
  put("firebaseRefreshToken", st.firebase_refresh_token);
  j["updatedAt"] = st.updated_at ? FormatRFC3339Nano(*st.updated_at) : std::string(kZeroTime);
  return DumpJson(j, {.indent = 2, .html_safe = true, .final_newline = true});
}

Result<AgentDesktopState> DecodeAgentDesktopState(std::string_view text) {
  AgentDesktopState st;
  if (TrimSpace(text).empty()) return st;
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: desktop state is not an object");
  struct StringField {
    const char* key;
    std::string* out;
  };
  const StringField fields[] = {
      {"controlPlaneToken", &st.control_plane_token},
      {"runnerProjectId", &st.runner_project_id},
      {"runnerPoolName", &st.runner_pool_name},
      {"executionMode", &st.execution_mode},
      {"pollInterval", &st.poll_interval},
      {"firebaseRefreshToken", &st.firebase_refresh_token},
  };
  for (const auto& f : fields) {
    auto v = JsonOptString(*j, f.key);
    if (!v) return Fail(v.error());
    *f.out = v->value_or("");
  }
  auto caps = ReadStringList(*j, "capabilities");
  if (!caps) return Fail(caps.error());
  st.capabilities = std::move(*caps);
  auto labels = ReadStringMap(*j, "labels");
  if (!labels) return Fail(labels.error());
  st.labels = std::move(*labels);
  auto updated = JsonOptString(*j, "updatedAt");
  if (!updated) return Fail(updated.error());
  if (*updated && **updated != kZeroTime) {
    auto t = ParseRFC3339(**updated);
    if (!t) return Fail(t.error());
    st.updated_at = *t;
  }
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  // Each writer its own temporary: concurrent saves never write into one another's file.
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkostemp fills in the Xs in place, so from here on tmpl is the real name that unlink and
  // rename need. Standing beside the target also keeps both names on one filesystem, which rename
  // requires.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("create temporary file"));
  // Its argument is built before the body runs, so the reported errno is the original one, not one
  // left by close or unlink.
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  // fchmod ignores the umask, so the file gets exactly this mode, and gets it before it carries
  // any data or its final name.
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod temporary file"));
  // write may take only part of the data: if 4096 of 10000 bytes go out, the next round starts at
  // offset 4096 with 5904 left. An interrupted call is repeated from the same offset.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError("write temporary file"));
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing content.
  if (::fsync(fd) != 0) return fail(ErrnoError("fsync temporary file"));
  int rc = ::close(fd);
  // Marks the descriptor as gone even if close failed, so fail does not close a number that
  // another thread may have been given since.
  fd = -1;
  if (rc != 0) return fail(ErrnoError("close temporary file"));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError("rename");
    return fail(Error::WithDetail(AtomicRenameError{}, e.Text()));
  }
  // The rename itself survives a crash only once the directory is on disk.
  return FsyncDir(dir);
}

// Takes no lock, because SaveConfig calls it while holding mu_, and a std::mutex cannot be locked
// twice by one thread.
Result<AgentDesktopState> AgentDesktopStateStore::Load() const {
  if (Trimmed(path_).empty()) return AgentDesktopState{};
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return AgentDesktopState{};
    return Fail(Wrap(ErrnoError("open " + path_), "read desktop state"));
  }
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = ErrnoError("read " + path_);
      ::close(fd);
      return Fail(Wrap(e, "read desktop state"));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto st = DecodeAgentDesktopState(text);
  if (!st) return Fail(Wrap(st.error(), "decode desktop state"));
  // poll_interval is left out here; MergeDesktopAgentState trims it when it parses it.
  st->control_plane_token = Trimmed(st->control_plane_token);
  st->runner_project_id = Trimmed(st->runner_project_id);
  st->runner_pool_name = Trimmed(st->runner_pool_name);
  st->execution_mode = Trimmed(st->execution_mode);
  st->capabilities = NormalizeDesktopCapabilities(st->capabilities);
  st->labels = NormalizeDesktopLabels(st->labels);
  st->firebase_refresh_token = Trimmed(st->firebase_refresh_token);
  return st;
}

Status AgentDesktopStateStore::SaveConfig(const runner::Config& cfg) {
  if (Trimmed(path_).empty()) return {};
  // SaveState below runs under this lock, so it must not take mu_ itself.
  std::lock_guard lock(mu_);
  std::string project = Trimmed(cfg.RunnerProjectID);
  // With "default" in cfg, a stored "org:x" is kept, while a stored "p-1" is overwritten by
  // "default". If the load fails, the placeholder is saved as it is, so an unreadable file does
  // not block the save.
  if (project.empty() || project == "default") {
    // A wildcard or organisation selection made earlier outlives a placeholder project.
    if (auto existing = Load()) {
      std::string old = Trimmed(existing->runner_project_id);
      if (old == "*" || HasPrefix(old, "org:")) project = old;
    }
  }
  // Starts from an empty record rather than the loaded one, so a poll interval stored earlier is
  // gone after this save.
  AgentDesktopState st;
  st.control_plane_token = Trimmed(cfg.ControlPlaneToken);
  st.runner_project_id = project;
  st.runner_pool_name = Trimmed(cfg.RunnerPoolName);
  st.execution_mode = Trimmed(cfg.ExecutionMode);
  st.capabilities = NormalizeDesktopCapabilities(cfg.Capabilities);
  st.labels = NormalizeDesktopLabels(cfg.Labels);
  st.firebase_refresh_token = Trimmed(cfg.FirebaseRefreshToken);
  st.updated_at = clock_->Now();
  return SaveState(st);
}

Status AgentDesktopStateStore::SaveState(const AgentDesktopState& st) {
  if (Trimmed(path_).empty()) return {};
  std::filesystem::path p(path_);
  if (p.has_parent_path()) {
    // Only directories made here get 755: an existing one (a user's 0700, a sticky /tmp) is theirs.
    if (auto st = MakeDirs(p.parent_path().string(), 0755); !st)
      return Fail(Wrap(st.error(), "mkdir desktop state dir"));
  }
  std::string bytes = EncodeAgentDesktopState(st);
  auto w = WriteFileAtomic(path_, bytes, 0600);
  if (!w) {
    return Fail(Wrap(w.error(), w.error().Is<AtomicRenameError>() ? "rename desktop state" : "write desktop state"));
  }
  return {};
}

DesktopStateEnvironment ProcessDesktopStateEnvironment() {
  return DesktopStateEnvironment{runner::ProcessEnv(), isDesktopAppBundle(), platform::HomeDir()};
}

// A recognized switch decides first, then a non-blank path turns the store on, then the bundle
// flag decides. An unrecognized switch value such as "maybe" falls through to the later tests.
bool DesktopAgentStateEnabled(const DesktopStateEnvironment& e) {
  if (e.env) {
    if (auto v = e.env("AGENT_DESKTOP_STATE_ENABLED")) {
      std::string s = ToLower(TrimSpace(*v));
      if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
      if (s == "0" || s == "false" || s == "no" || s == "off") return false;
    }
    if (auto v = e.env("AGENT_DESKTOP_STATE_PATH"); v && !TrimSpace(*v).empty()) return true;
  }
  return e.in_app_bundle;
}

Result<std::string> AgentDesktopStatePath(const DesktopStateEnvironment& e) {
  if (e.env) {
    if (auto v = e.env("AGENT_DESKTOP_STATE_PATH"); v && !TrimSpace(*v).empty()) return Trimmed(*v);
  }
  if (e.home.empty()) return Fail(Wrap(Error("home directory not found"), "resolve user home"));
  return e.home + "/.pellora/agent-desktop-state.json";
}

Result<std::shared_ptr<AgentDesktopStateStore>> NewAgentDesktopStateStore(const DesktopStateEnvironment& e) {
  if (!DesktopAgentStateEnabled(e)) return std::shared_ptr<AgentDesktopStateStore>();
  auto path = AgentDesktopStatePath(e);
  if (!path) return Fail(path.error());
  return std::make_shared<AgentDesktopStateStore>(*path);
}

std::pair<std::shared_ptr<AgentDesktopStateStore>, runner::Config> PrepareDesktopAgentConfig(
    const Logger* logger, runner::Config cfg, const DesktopStateEnvironment& e) {
  auto store = NewAgentDesktopStateStore(e);
  if (!store) {
    if (logger) logger->Warn("desktop agent state unavailable", {{"error", store.error()}});
    return {nullptr, std::move(cfg)};
  }
  if (!*store) return {nullptr, std::move(cfg)};
  auto st = (*store)->Load();
  if (!st) {
    if (logger) logger->Warn("load desktop agent state failed", {{"error", st.error()}, {"path", (*store)->Path()}});
    return {*store, std::move(cfg)};
  }
  // The merge works on a copy, which leaves cfg as the earlier state to compare with. The log line
  // tells only whether a token is set, not its value.
  runner::Config merged = MergeDesktopAgentState(e.env, cfg, *st);
  if (logger && DesktopStateChanged(cfg, merged)) {
    logger->Info("desktop agent state restored",
                 {{"path", (*store)->Path()},
                  {"runner_project_id", merged.RunnerProjectID},
                  {"runner_pool_name", merged.RunnerPoolName},
                  {"runner_api_token_required", !TrimSpace(merged.ControlPlaneToken).empty()}});
  }
  return {*store, std::move(merged)};
}

runner::Config MergeDesktopAgentState(const runner::EnvLookup& env, runner::Config cfg, const AgentDesktopState& st) {
  // A join code means a new identity: whatever was stored belongs to the old one.
  if (Present(env, "RUNNER_JOIN_CODE")) return cfg;
  // Takes a stored value only when it is non-empty and its variable is absent, so an empty stored
  // field cannot wipe a configured default.
  auto take = [&env](std::string& field, const std::string& value, const char* var) {
    if (!value.empty() && !Present(env, var)) field = value;
  };
  take(cfg.ControlPlaneToken, st.control_plane_token, "RUNNER_CONTROLPLANE_TOKEN");
  take(cfg.RunnerProjectID, st.runner_project_id, "RUNNER_PROJECT_ID");
  take(cfg.RunnerPoolName, st.runner_pool_name, "RUNNER_POOL_NAME");
  take(cfg.ExecutionMode, st.execution_mode, "RUNNER_EXECUTION_MODE");
  if (!Present(env, "RUNNER_POLL_INTERVAL")) {
    std::string raw = Trimmed(st.poll_interval);
    if (!raw.empty()) {
      // Text that does not parse, and zero or negative durations, leave PollEvery as configured:
      // "45s" is taken, "0s" and "soon" are not.
      if (auto d = ParseDuration(raw); d && *d > Duration::zero()) cfg.PollEvery = *d;
    }
  }
  // Normalized again because the record may not come from Load; a list such as {" "} shrinks to
  // nothing and then leaves the configured one alone.
  if (!Present(env, "RUNNER_CAPABILITIES")) {
    if (auto caps = NormalizeDesktopCapabilities(st.capabilities); !caps.empty()) cfg.Capabilities = std::move(caps);
  }
  if (!Present(env, "RUNNER_LABELS")) {
    if (auto labels = NormalizeDesktopLabels(st.labels); !labels.empty()) cfg.Labels = std::move(labels);
  }
  take(cfg.FirebaseRefreshToken, st.firebase_refresh_token, "RUNNER_FIREBASE_REFRESH_TOKEN");
  return cfg;
}

// Differences in surrounding blanks do not count for the text fields, but order does for
// capabilities: "a,b" and "b,a" are a change.
bool DesktopStateChanged(const runner::Config& a, const runner::Config& b) {
  return TrimSpace(a.ControlPlaneToken) != TrimSpace(b.ControlPlaneToken) ||
         TrimSpace(a.RunnerProjectID) != TrimSpace(b.RunnerProjectID) ||
         TrimSpace(a.RunnerPoolName) != TrimSpace(b.RunnerPoolName) ||
         TrimSpace(a.ExecutionMode) != TrimSpace(b.ExecutionMode) ||
         Join(a.Capabilities, ",") != Join(b.Capabilities, ",") || a.Labels != b.Labels;
}

std::vector<std::string> NormalizeDesktopCapabilities(const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) {
    std::string v = ToLower(TrimSpace(c));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

std::map<std::string, std::string> NormalizeDesktopLabels(const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : labels) {
    std::string key = Trimmed(k);
    // Keys that become equal by trimming collapse, and the one later in map order wins: with " a"
    // and "a", the value of "a" stays.
    if (!key.empty()) out[key] = Trimmed(v);
  }
  return out;
}

}  // namespace pellora::agent
