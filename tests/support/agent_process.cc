/*
 * Runs the agent as a child process, collects its output and exit status, and asks podman what
 * containers and volumes exist. Start builds the environment, spawns the child with both output
 * streams on pipes, and launches three threads: one waits for the exit, and two split the pipes
 * into lines. They store what they find under one mutex, and the waiting methods sleep on a shared
 * condition variable until their predicate holds or the context ends. The destructor kills a child
 * that is still running, then joins the reaper before the readers.
 */
#include "support/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/process.h"
#include "base/text.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace pellora::testsupport {
namespace {

// Settings the agent reads that must come from the test alone, never from the caller's shell.
bool IsAgentSetting(std::string_view entry) {
  // Entries ending in `=` match one variable, the others a whole family: `PORT=` matches
  // `PORT=8080` but not `PORTAL=x`, while `RUNNER_` matches `RUNNER_PORT=1`.
  static constexpr std::string_view kPrefixes[] = {
      "RUNNER_", "CONTROLPLANE_", "AGENT_DESKTOP_", "PELLORA_AGENT_", "PORT=", "READINESS_TIMEOUT=",
      "PUBSUB_EMULATOR_HOST=", "GOOGLE_APPLICATION_CREDENTIALS=", "GCE_METADATA_HOST=", "TMPDIR="};
  for (auto p : kPrefixes) {
    if (entry.starts_with(p)) return true;
  }
  return false;
}

// Cuts at the first `=`, so `A=b=c` gives `A`; an entry without one is returned whole.
std::string EnvKey(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

Error Errno(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

ProcessResult Podman(std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"podman"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = 30s;
  return RunProcess(Context::Background(), o);
}

std::vector<std::string> NonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : Split(text, "\n")) {
    auto t = TrimSpace(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(std::vector<std::string> argv,
                                                          std::vector<std::string> env) {
  if (argv.empty()) return Fail("no program");
  // Keep the caller's environment (engine settings, PATH, HOME) minus agent settings; later
  // entries of `env` replace earlier ones.
  std::vector<std::string> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!IsAgentSetting(*e)) envp.emplace_back(*e);
  }
  for (auto& kv : env) {
    // The `=` keeps `PORT` from also erasing `PORTAL`. Entries added earlier in this loop are
    // erased too, so `A=1` followed by `A=2` leaves `A=2`.
    auto key = EnvKey(kv) + "=";
    std::erase_if(envp, [&](const std::string& s) { return s.starts_with(key); });
    envp.push_back(std::move(kv));
  }

  int out[2], err[2];
  if (::pipe(out) != 0) return Fail(Errno("pipe", errno));
  if (::pipe(err) != 0) {
    // The calls to close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(Errno("pipe", e));
  }
  // The child must not keep the original descriptors. The copies that dup2 makes on 1 and 2 do not
  // carry the flag, so they survive the exec.
  for (int fd : {out[0], out[1], err[0], err[1]}) SetCloexec(fd);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> cargv, cenv;
  // These arrays point into the strings of `argv` and `envp`, which must stay unchanged until the
  // spawn returns.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envp) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH, so
  // `argv[0]` must be a path.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  // The parent's write ends are closed next, on success as well as failure; while they stayed
  // open, the readers would not see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return Fail(Errno("spawn " + argv[0], rc));
  }

  std::unique_ptr<AgentProcess> p(new AgentProcess());
  // Set before the threads start, because Reap reads it without the lock. The raw pointers stay
  // valid when the unique_ptr moves, and the destructor joins all three threads.
  p->pid_ = pid;
  p->reaper_ = std::thread([raw = p.get()] { raw->Reap(); });
  p->out_reader_ = std::thread([raw = p.get(), fd = out[0]] { raw->ReadStream(fd, true); });
  p->err_reader_ = std::thread([raw = p.get(), fd = err[0]] { raw->ReadStream(fd, false); });
  return p;
}

AgentProcess::~AgentProcess() {
  // SIGKILL cannot be caught or ignored, so the join below does not depend on the agent's
  // cooperation.
  if (!Exited()) ::kill(pid_, SIGKILL);
  reaper_.join();
  {
    // A grandchild that inherited the pipes could keep them open: give the readers a moment to
    // see the end, then stop them.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 2s, [&] { return out_done_ && err_done_; });
    stop_readers_ = true;
  }
  out_reader_.join();
  err_reader_.join();
}

void AgentProcess::Reap() {
  int st = 0;
  pid_t r;
  do {
    // Retried when a signal interrupts it, since giving up would record an exit that has not
    // happened.
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  AgentExit e;
  if (r == pid_ && WIFEXITED(st)) e.exit_code = WEXITSTATUS(st);
  if (r == pid_ && WIFSIGNALED(st)) e.signal = WTERMSIG(st);
  std::lock_guard lk(mu_);
  // Set even if waitpid failed, with both fields left at their defaults, so that waiters still
  // wake.
  exit_ = e;
  cv_.notify_all();
}

void AgentProcess::ReadStream(int fd, bool is_stdout) {
  std::string pending;
  char buf[65536];
  // Each stdout line adds one entry to both `records_` and `lines_`, so their indexes match. A
  // line that is not a JSON object gets an empty record. Stderr is kept as plain text and wakes
  // nobody.
  auto emit = [&](std::string line) {
    std::lock_guard lk(mu_);
    if (!is_stdout) {
      stderr_ += line;
      stderr_ += '\n';
      return;
    }
    std::optional<Json> rec;
    if (auto j = ParseJson(line); j && j->is_object()) rec = std::move(*j);
    records_.push_back(std::move(rec));
    lines_.push_back(std::move(line));
    cv_.notify_all();
  };
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_readers_) break;
    }
    pollfd pfd{fd, POLLIN, 0};
    // The 100 ms limit brings the loop back to check `stop_readers_` even when the pipe is silent.
    int n = ::poll(&pfd, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buf, static_cast<size_t>(got));
    size_t nl;
    // One read may hold several lines or part of one: `a\nb` emits `a` and keeps `b` until its
    // newline arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      emit(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // A last line without a newline is emitted as well, before the done flag is set, so a set flag
  // means all the lines read are stored.
  if (!pending.empty()) emit(std::move(pending));
  ::close(fd);
  std::lock_guard lk(mu_);
  (is_stdout ? out_done_ : err_done_) = true;
  cv_.notify_all();
}

// The caller holds `lk`, and `pred` runs under it. The predicate is tested before the context, so
// a condition that already holds wins over an expired context. The 50 ms wake-ups are there
// because the end of the context does not notify `cv_`.
bool AgentProcess::WaitLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                              const std::function<bool()>& pred) {
  while (!pred()) {
    if (ctx.Done()) return false;
    cv_.wait_for(lk, 50ms);
  }
  return true;
}

Status AgentProcess::Signal(int sig) {
  if (Exited()) return Fail("agent already exited");
  if (::kill(pid_, sig) != 0) return Fail(Errno("kill", errno));
  return {};
}

Result<AgentExit> AgentProcess::Wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (!WaitLocked(lk, ctx, [&] { return exit_.has_value(); })) return Fail(*ctx.Err());
  // Let the last lines of output land before the caller looks at them.
  cv_.wait_for(lk, 2s, [&] { return out_done_ && err_done_; });
  return *exit_;
}

bool AgentProcess::Exited() const {
  std::lock_guard lk(mu_);
  return exit_.has_value();
}

std::vector<std::string> AgentProcess::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<Json> AgentProcess::Records() const {
  std::lock_guard lk(mu_);
  std::vector<Json> out;
  for (const auto& r : records_) {
    if (r) out.push_back(*r);
  }
  return out;
}

std::vector<Json> AgentProcess::RecordsWithMsg(std::string_view msg) const {
  std::vector<Json> out;
  // Records() takes the lock itself, so this method must not hold it: `mu_` is not recursive.
  for (auto& r : Records()) {
    if (JsonString(r, "msg") == msg) out.push_back(std::move(r));
  }
  return out;
}

std::string AgentProcess::Stderr() const {
  std::lock_guard lk(mu_);
  return stderr_;
}

// The search starts at the oldest record, so one written before the call counts too. `seen`
// survives between wake-ups, so no record is tested twice. `pred` runs with `mu_` held and must
// not call methods of this object that lock it.
Result<Json> AgentProcess::WaitForRecord(const Context& ctx, const std::function<bool(const Json&)>& pred) {
  std::unique_lock lk(mu_);
  size_t seen = 0;
  std::optional<Json> found;
  auto check = [&] {
    for (; seen < records_.size() && !found; ++seen) {
      if (records_[seen] && pred(*records_[seen])) found = *records_[seen];
    }
    // An agent that exited writes nothing more.
    return found.has_value() || (exit_.has_value() && out_done_);
  };
  if (!WaitLocked(lk, ctx, check)) return Fail(*ctx.Err());
  if (!found) return Fail("agent exited without that record");
  return *found;
}

Result<Json> AgentProcess::WaitForMsg(const Context& ctx, std::string_view msg) {
  return WaitForRecord(ctx, [&](const Json& j) { return JsonString(j, "msg") == msg; });
}

std::string AgentProcess::Tail(size_t lines) const {
  std::lock_guard lk(mu_);
  std::string out;
  // With 10 lines stored and `lines` at 3 it starts at index 7. The comparison comes first because
  // the unsigned subtraction would wrap with fewer lines stored.
  for (size_t i = lines_.size() > lines ? lines_.size() - lines : 0; i < lines_.size(); ++i) {
    out += lines_[i].substr(0, 2000);
    out += '\n';
  }
  if (!stderr_.empty()) out += "stderr:\n" + stderr_.substr(stderr_.size() > 4000 ? stderr_.size() - 4000 : 0);
  return out;
}

// The port is picked once, so repeated calls to Env name the same port and directories, and a
// restarted agent finds its earlier state.
AgentSandbox::AgentSandbox() : port_(FreeTCPPort()) {
  std::error_code ec;
  std::filesystem::create_directories(TmpDir(), ec);
  std::filesystem::create_directories(dir_ / "state", ec);
}

std::vector<std::string> AgentSandbox::Env(const std::string& control_plane_url) const {
  // Podman is the engine the checks look at; PodmanAvailable() has exported CONTAINERS_CONF.
  return {"CONTROLPLANE_URL=" + control_plane_url,
          "RUNNER_PORT=" + std::to_string(port_),
          "RUNNER_STATE_DIR=" + (dir_ / "state").string(),
          "AGENT_DESKTOP_STATE_PATH=" + StateFile(),
          "TMPDIR=" + TmpDir(),
          "RUNNER_PREFER_PODMAN=1"};
}

std::vector<std::string> AgentSandbox::LeftoverAttemptDirs() const {
  std::vector<std::string> out;
  std::error_code ec;
  // Env points the agent's TMPDIR at this directory. An error, such as a missing directory, ends
  // the scan and returns the names found so far.
  for (auto it = std::filesystem::directory_iterator(TmpDir(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("pellora-runner-")) out.push_back(name);
  }
  return out;
}

int FreeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 lets the kernel choose a port, and getsockname reads it back. Closing the socket frees
  // it for the agent; a result of 0 means failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::string> ContainersUsingVolume(const std::string& volume) {
  // `-a` includes stopped containers, so one that was left behind without running still shows up.
  auto r = Podman({"ps", "-a", "--filter", "volume=" + volume, "--format", "{{.Names}}"});
  return NonEmptyLines(r.stdout_data);
}

std::vector<std::string> ContainerVolumes(const std::string& container) {
  // Mounts without a name, such as bind mounts, are skipped.
  auto r = Podman({"inspect", "--format", "{{range .Mounts}}{{if .Name}}{{.Name}}\n{{end}}{{end}}", container});
  return NonEmptyLines(r.stdout_data);
}

bool ContainerExists(const std::string& name) { return Podman({"container", "exists", name}).ok(); }

bool VolumeExists(const std::string& name) { return Podman({"volume", "exists", name}).ok(); }

}  // namespace pellora::testsupport
