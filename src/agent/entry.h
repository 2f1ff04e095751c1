#pragma once
// The executable's entry: flags, logging, configuration, stale-agent sweep and mode dispatch.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/desktop/desktop_host.h"
#include "agent/desktop/supervisor.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "runner/core/config.h"

namespace pellora::agent {

struct Flags {
  bool headless = false;
  bool panelServer = false;
  bool cloudLogin = false;
  bool cloudLoginOpen = true;
  bool cloudLoginReuseSession = false;
  bool cloudLoginExitAfterConnect = false;
  Duration cloudLoginTimeout = std::chrono::minutes(10);
  std::string cloudLoginAgentName;
  std::string panelURL;
  std::string panelTitle = "Pellora Agent";
};

struct FlagParse {
  Flags flags;
  bool help = false;  // -h / -help: print usage, exit 0
};

// The common flag syntax: one or two hyphens, "=value" or the next argument, bare booleans.
// Parsing stops at the first argument that is not a flag, or after "--". Errors read like
// `flag provided but not defined: -x`.
Result<FlagParse> ParseFlags(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

// Log destination: standard output, plus ~/.pellora/agent-desktop.log inside an app bundle.
std::shared_ptr<LogWriter> AgentLogWriter();

// Stale-agent sweep. `tasks` owns the delayed SIGKILL threads.
void KillStaleAgents(const Logger& logger, TaskGroup& tasks);
struct StaleSweepDeps {
  std::function<std::optional<std::string>()> ps;  // output of `ps -axo pid,command`, nullopt on failure
  std::function<void(int pid, int sig)> kill;
  Duration killDelay = 3s;
};
void KillStaleAgentsPS(const Logger& logger, int ownPID, TaskGroup& tasks, const StaleSweepDeps& deps);
bool isAgentProcessLine(const std::string& line);
bool macOSAppRunning();
// The pgrep half of macOSAppRunning on given output.
bool pgrepFindsOther(const std::string& output, int ownPID);

enum class RunMode { kCloudLogin, kPanelServer, kHeadless, kTray };
RunMode SelectMode(const Flags& f, const runner::EnvLookup& env);

// "auto" for zero or negative, else the compact duration form.
std::string RenderInterval(Duration d);

struct HeadlessOptions {
  Duration stop_limit = 10s;
  // Notified by SIGQUIT: drain (stop leasing, let running attempts finish) for at most
  // drain_timeout before stopping. nullptr: no drain.
  WakeQueue* drain_requested = nullptr;
  Duration drain_timeout = std::chrono::minutes(10);
  // A one-job runner: the mode also ends once the supervisor's run loop has ended on its own.
  bool one_job = false;
};

// The headless mode: starts the supervisor, waits for ctx (the interrupt or termination signal)
// or a drain request (or, one_job, the end of the run loop), drains while ctx lasts, and stops it
// within stop_limit. 0 with "shutdown complete" on standard output; 1 when the stop timed out or
// a one-job run loop gave up after its restarts; 2 when the start failed.
int RunHeadless(const Context& ctx, AgentSupervisor& supervisor, const Logger& logger, const HeadlessOptions& opts = {});

// The whole process entry; returns the exit status.
int AgentMain(int argc, char** argv);

}  // namespace pellora::agent
