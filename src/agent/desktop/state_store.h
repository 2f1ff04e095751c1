#pragma once
// The desktop state file (~/.pellora/agent-desktop-state.json): what a desktop agent learned
// (runner token, project, pool, defaults, Firebase refresh token) so that it survives restarts,
// and its merge into the configuration loaded from the environment.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "runner/core/config.h"

namespace pellora::agent {

// The file's record. Empty strings and lists are not written.
struct AgentDesktopState {
  std::string control_plane_token;
  std::string runner_project_id;
  std::string runner_pool_name;
  std::string execution_mode;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> labels;
  std::string poll_interval;  // duration text, as read
  std::string firebase_refresh_token;
  std::optional<SysTime> updated_at;  // nullopt: the zero time
};

// Encodes the record as the file holds it: table order, two-space indent, final newline.
std::string EncodeAgentDesktopState(const AgentDesktopState& st);
// Empty text is an empty record; bad JSON or a wrong type is an error.
Result<AgentDesktopState> DecodeAgentDesktopState(std::string_view text);

// Writes `data` to `path` through a temporary file of this writer's own in the same directory:
// write, fsync, rename, fsync of the directory. Readers see the old or the new file whole.
// The file gets `mode`; a failure leaves the old file untouched and no temporary behind.
// A failed rename carries AtomicRenameError.
struct AtomicRenameError {};
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

class AgentDesktopStateStore {
 public:
  explicit AgentDesktopStateStore(std::string path, const Clock* clock = &SystemClock::Instance())
      : path_(std::move(path)), clock_(clock) {}

  const std::string& Path() const { return path_; }

  // Missing or empty file: an empty record, no error.
  Result<AgentDesktopState> Load() const;
  // Derives the record from a configuration; a placeholder project keeps a stored "*"/"org:" one.
  Status SaveConfig(const runner::Config& cfg);
  Status SaveState(const AgentDesktopState& st);

 private:
  std::string path_;
  const Clock* clock_;
  std::mutex mu_;  // SaveConfig's read of the old project and its write are one step
};

// Where the process finds its switches; injectable for tests.
struct DesktopStateEnvironment {
  runner::EnvLookup env;  // empty: nothing is set
  bool in_app_bundle = false;
  std::string home;  // empty: unknown
};
DesktopStateEnvironment ProcessDesktopStateEnvironment();

bool DesktopAgentStateEnabled(const DesktopStateEnvironment& e);
// AGENT_DESKTOP_STATE_PATH, else ~/.pellora/agent-desktop-state.json.
Result<std::string> AgentDesktopStatePath(const DesktopStateEnvironment& e);
// nullptr when the store is off.
Result<std::shared_ptr<AgentDesktopStateStore>> NewAgentDesktopStateStore(const DesktopStateEnvironment& e);

// The start-up step: opens the store and merges the file into cfg (the environment wins).
// The store is returned whenever it is on, also after a failed load, so a later save repairs it.
std::pair<std::shared_ptr<AgentDesktopStateStore>, runner::Config> PrepareDesktopAgentConfig(
    const Logger* logger, runner::Config cfg, const DesktopStateEnvironment& e = ProcessDesktopStateEnvironment());

runner::Config MergeDesktopAgentState(const runner::EnvLookup& env, runner::Config cfg, const AgentDesktopState& st);
bool DesktopStateChanged(const runner::Config& before, const runner::Config& after);

// Lower-cased, trimmed, blanks and later duplicates dropped.
std::vector<std::string> NormalizeDesktopCapabilities(const std::vector<std::string>& caps);
// Keys and values trimmed, blank keys dropped.
std::map<std::string, std::string> NormalizeDesktopLabels(const std::map<std::string, std::string>& labels);

}  // namespace pellora::agent
