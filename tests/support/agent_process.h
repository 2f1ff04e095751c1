#pragma once
// Runs the built agent executable as a child for end-to-end tests: its JSON log records are
// collected as they arrive, it can be signalled, and it is always killed and reaped at the end.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "support/engine_env.h"

namespace pellora::testsupport {

struct AgentExit {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
};

class AgentProcess {
 public:
  // Starts `argv` (argv[0] a path) with the test's environment, minus every agent setting of the
  // caller's own (RUNNER_*, CONTROLPLANE_*, AGENT_DESKTOP_*, ...), plus `env` ("KEY=VALUE").
  static Result<std::unique_ptr<AgentProcess>> Start(std::vector<std::string> argv,
                                                      std::vector<std::string> env);
  ~AgentProcess();  // SIGKILL when still running; always reaped
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t Pid() const { return pid_; }
  Status Signal(int sig);
  // The exit status once the child ended, or the context's error.
  Result<AgentExit> Wait(const Context& ctx);
  bool Exited() const;

  // Every standard-output line so far, and those that parse as a JSON object.
  std::vector<std::string> Lines() const;
  std::vector<Json> Records() const;
  std::vector<Json> RecordsWithMsg(std::string_view msg) const;
  std::string Stderr() const;
  // The first record (from the start) for which pred holds; waits for more until ctx ends.
  Result<Json> WaitForRecord(const Context& ctx, const std::function<bool(const Json&)>& pred);
  Result<Json> WaitForMsg(const Context& ctx, std::string_view msg);
  // The last lines of output, for failure messages.
  std::string Tail(size_t lines = 40) const;

 private:
  AgentProcess() = default;
  void ReadStream(int fd, bool is_stdout);
  void Reap();
  // Waits on cv_ until pred holds (called with mu_ held) or ctx ends.
  bool WaitLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, const std::function<bool()>& pred);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::optional<Json>> records_;  // one per line
  std::string stderr_;
  std::optional<AgentExit> exit_;
  bool stop_readers_ = false;
  bool out_done_ = false, err_done_ = false;
  std::thread out_reader_, err_reader_, reaper_;
};

// A scratch home for one agent: state directory, desktop state file, temporary directory and a
// free agent port, and the environment that points the agent at them and at the engine.
class AgentSandbox {
 public:
  AgentSandbox();
  const TempDir& dir() const { return dir_; }
  std::string StateFile() const { return (dir_ / "desktop-state.json").string(); }
  std::string TmpDir() const { return (dir_ / "tmp").string(); }
  int Port() const { return port_; }
  // CONTROLPLANE_URL, RUNNER_PORT, RUNNER_STATE_DIR, AGENT_DESKTOP_STATE_PATH, TMPDIR, podman.
  std::vector<std::string> Env(const std::string& control_plane_url) const;
  // Attempt directories the executor left in TMPDIR.
  std::vector<std::string> LeftoverAttemptDirs() const;

 private:
  TempDir dir_;
  int port_ = 0;
};

// A loopback TCP port that was free a moment ago.
int FreeTCPPort();

// Engine look-ups through podman, for "nothing left behind" checks.
std::vector<std::string> ContainersUsingVolume(const std::string& volume);  // names, any state
std::vector<std::string> ContainerVolumes(const std::string& container);     // named volumes mounted
bool ContainerExists(const std::string& name);
bool VolumeExists(const std::string& name);

}  // namespace pellora::testsupport
