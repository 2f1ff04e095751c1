#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "base/task_group.h"
#include "platform/spawn.h"

extern char** environ;

namespace pellora {
namespace {

constexpr size_t kReadChunk = 64 << 10;
// A gathering line reader's pipe and first buffer: a 60 MB/s writer fills 120 KiB in 2 ms.
constexpr int kGatherPipeBytes = 1 << 20;
constexpr size_t kGatherChunk = 256 << 10;

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

void CloseFd(int& fd) {
  if (fd >= 0) {
    while (close(fd) != 0 && errno == EINTR) {
    }
    fd = -1;
  }
}

// Both ends close-on-exec, so no child (ours or a sibling's) inherits them by accident.
int MakePipe(int fds[2]) { return platform::MakeCloexecPipe(fds); }

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// All pipes of one run; closes whatever is still open.
struct Fds {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int abort[2] = {-1, -1};  // written once when the context ends: wakes every poller
  ~Fds() {
    for (int* p : {in, out, err, abort}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  }
};

// Waits until fd is ready for `events`; false when the abort pipe fired.
bool WaitFd(int fd, short events, int abort_fd) {
  pollfd p[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
  while (true) {
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// Reads one pipe to its end: either captured (up to a limit) or split into lines.
class StreamReader {
 public:
  using LineFunc = std::function<void(std::string_view)>;
  using LinesFunc = std::function<void(std::span<const std::string_view>)>;
  StreamReader(const char* name, int fd, int abort_fd, const LineFunc* on_line, const LinesFunc* on_lines,
               size_t max_line, size_t max_capture, std::string* capture, int gather_ms)
      : name_(name), fd_(fd), abort_fd_(abort_fd), on_line_(on_line), on_lines_(on_lines), max_line_(max_line),
        max_capture_(max_capture), capture_(capture), gather_ms_(gather_ms) {}

  std::optional<Error> Run() {
    try {
      if ((on_lines_ != nullptr && *on_lines_) || (on_line_ != nullptr && *on_line_)) return ReadLines();
      return ReadCapture();
    } catch (const std::exception& e) {  // from the caller's line callback
      err_ = Errorf("read {}: {}", name_, e.what());
    } catch (...) {
      err_ = Errorf("read {}: line handler failed", name_);
    }
    Drain();
    return err_;
  }

 private:
  // Returns >0 bytes read, 0 at end of stream, -1 when aborted, -2 on a read error (err_ set).
  ssize_t Read(char* p, size_t n) {
    while (true) {
      ssize_t r = read(fd_, p, n);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFd(fd_, POLLIN, abort_fd_)) return -1;
        continue;
      }
      err_ = Errorf("read {}: {}", name_, ErrnoText(errno));
      return -2;
    }
  }

  // Lets more output collect in the pipe; the context's end cuts the wait short.
  void Gather() const {
    pollfd p = {abort_fd_, POLLIN, 0};
    while (poll(&p, 1, gather_ms_) < 0 && errno == EINTR) {
    }
  }

  // Keeps the child from blocking on a full pipe once we stopped using the stream.
  void Drain() {
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    while (Read(buf.get(), kReadChunk) > 0) {
    }
  }

  std::optional<Error> ReadCapture() {
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    while (true) {
      ssize_t n = Read(buf.get(), kReadChunk);
      if (n <= 0) break;
      if (capture_->size() < max_capture_) {
        capture_->append(buf.get(), std::min<size_t>(static_cast<size_t>(n), max_capture_ - capture_->size()));
      }
    }
    return err_;
  }

  // Hands the lines gathered from one read to the caller and forgets them.
  void Emit(std::vector<std::string_view>& batch) {
    if (batch.empty()) return;
    if (on_lines_ != nullptr && *on_lines_) {
      (*on_lines_)(std::span<const std::string_view>(batch));
    } else {
      for (std::string_view l : batch) (*on_line_)(l);
    }
    batch.clear();
  }

  std::optional<Error> ReadLines() {
    std::vector<std::string_view> batch;  // views into buf, delivered before buf moves
    const size_t cap = max_line_ + 1;  // a longest line plus its newline
    std::vector<char> buf(std::min(gather_ms_ > 0 ? kGatherChunk : kReadChunk, cap));
    size_t start = 0, end = 0;
    bool too_long = false;
    while (true) {
      if (start == end) {
        start = end = 0;
      } else if (start > 0 && (end == buf.size() || buf.size() - end < buf.size() / 4)) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      }
      if (end == buf.size()) {  // only a partial line is held, and it fills the buffer
        if (buf.size() >= cap) {
          too_long = true;
          break;
        }
        buf.resize(std::min(buf.size() * 2, cap));
      }
      ssize_t n = Read(buf.data() + end, buf.size() - end);
      if (n < 0) return err_;
      if (n == 0) break;
      const char* base = buf.data();
      const char* scan = base + end;
      const char* stop = scan + n;
      end += static_cast<size_t>(n);
      while (scan < stop) {
        const char* nl = static_cast<const char*>(std::memchr(scan, '\n', stop - scan));
        if (nl == nullptr) break;
        size_t len = static_cast<size_t>(nl - (base + start));
        if (len > max_line_) {
          too_long = true;
          break;
        }
        batch.emplace_back(base + start, len);
        start = static_cast<size_t>(nl + 1 - base);
        scan = nl + 1;
      }
      Emit(batch);
      if (too_long) break;
      if (end - start > max_line_) {
        too_long = true;
        break;
      }
      if (gather_ms_ > 0 && static_cast<size_t>(n) < buf.size() / 4) Gather();
    }
    if (too_long) {
      err_ = Errorf("read {}: line too long", name_);
      Drain();
      return err_;
    }
    if (end > start) {
      batch.emplace_back(buf.data() + start, end - start);
      Emit(batch);
    }
    return err_;
  }

  const char* name_;
  int fd_;
  int abort_fd_;
  const LineFunc* on_line_;
  const LinesFunc* on_lines_;
  size_t max_line_;
  size_t max_capture_;
  std::string* capture_;
  int gather_ms_;
  std::optional<Error> err_;
};

// Writes stdin without ever blocking the readers; a child that stops reading ends it quietly.
void WriteStdin(int fd, std::string_view data, int abort_fd) {
  // A write to a closed pipe raises SIGPIPE on this thread; blocked here, it stays pending on
  // this thread and vanishes with it, so the process never sees it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, std::min<size_t>(data.size() - off, 1 << 20));
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd, POLLOUT, abort_fd)) break;
      continue;
    }
    break;  // EPIPE or another error: the child does not want more input
  }
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return "signal " + std::to_string(sig);
  }
}

// Builds the child's environment: the inherited one with env_add entries replacing same keys.
std::vector<std::string> MergeEnv(const std::vector<std::string>& add) {
  std::unordered_set<std::string> keys;
  for (const auto& kv : add) keys.insert(kv.substr(0, kv.find('=')));
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (keys.contains(std::string(kv.substr(0, kv.find('='))))) continue;
    out.emplace_back(kv);
  }
  // A later entry for the same key wins.
  for (size_t i = 0; i < add.size(); ++i) {
    std::string key = add[i].substr(0, add[i].find('='));
    bool later = false;
    for (size_t j = i + 1; j < add.size(); ++j) {
      if (add[j].substr(0, add[j].find('=')) == key) later = true;
    }
    if (!later) out.push_back(add[i]);
  }
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Shared with the context's end callback, which may run on any thread.
struct KillState {
  std::mutex mu;
  pid_t pid = -1;
  bool group = false;
  bool reaped = false;  // once set, pid may belong to someone else: never signal it again
  bool killed = false;
  int abort_w = -1;
};

Error ExitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return Error::WithDetail(ExitError{code, 0}, "exit status " + std::to_string(code));
  }
  int sig = WTERMSIG(status);
  std::string text = "signal: " + SignalName(sig);
#ifdef WCOREDUMP
  if (WCOREDUMP(status)) text += " (core dumped)";
#endif
  return Error::WithDetail(ExitError{-1, sig}, std::move(text));
}

}  // namespace

ProcessResult RunProcess(const Context& parent, const ProcessOptions& opts) {
  ProcessResult res;
  if (opts.argv.empty() || opts.argv[0].empty()) {
    res.error = Error("exec: no command");
    return res;
  }
  Context ctx = parent;
  CancelFunc cancel_timeout;
  if (opts.timeout) {
    auto [c, cf] = WithTimeout(parent, *opts.timeout);
    ctx = c;
    cancel_timeout = cf;
  }
  CancelOnExit timeout_guard(cancel_timeout);
  if (auto e = ctx.Err()) {
    res.error = *e;
    return res;
  }

  const std::string& argv0 = opts.argv[0];
  auto start_error = [&](int e) { return Errorf("fork/exec {}: {}", argv0, ErrnoText(e)); };

  Fds fds;
  for (int* p : {fds.out, fds.err, fds.abort}) {
    if (int e = MakePipe(p); e != 0) {
      res.error = start_error(e);
      return res;
    }
  }
  if (opts.stdin_data) {
    if (int e = MakePipe(fds.in); e != 0) {
      res.error = start_error(e);
      return res;
    }
    SetNonBlocking(fds.in[1]);
  }
  SetNonBlocking(fds.out[0]);
  const int gather_ms = static_cast<int>(
      std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(opts.lines_gather).count(), 0, 1000));
  if (gather_ms > 0) {
    // Room for what a fast writer prints while the reader gathers, so it never blocks on us.
    platform::GrowPipe(fds.out[0], kGatherPipeBytes);
    platform::GrowPipe(fds.err[0], kGatherPipeBytes);
  }
  SetNonBlocking(fds.err[0]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct SpawnCleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~SpawnCleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } spawn_cleanup{&fa, &attr};

  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa, fds.in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opts.discard_output) {
    // The pipes' write ends are closed below, so the readers see end of file at once.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, fds.out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds.err[1], 2);
  }
  // Belt and braces: even a descriptor some library opened without close-on-exec stays out.
  platform::AddCloseFromAction(&fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  // The agent blocks its termination signals and ignores SIGPIPE; the child starts clean.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | platform::ExtraSpawnFlags();
  if (opts.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t mask, all;
  sigemptyset(&mask);
  for (int sig : opts.blocked_signals) sigaddset(&mask, sig);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_store = opts.argv;
  std::vector<char*> argv = CStrings(argv_store);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (!opts.env_add.empty()) {
    env_store = MergeEnv(opts.env_add);
    envp = CStrings(env_store);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc;
  {
    platform::SpawnLock spawning;
    rc = argv0.find('/') == std::string::npos ? posix_spawnp(&pid, argv0.c_str(), &fa, &attr, argv.data(), env)
                                              : posix_spawn(&pid, argv0.c_str(), &fa, &attr, argv.data(), env);
  }
  CloseFd(fds.in[0]);
  CloseFd(fds.out[1]);
  CloseFd(fds.err[1]);
  if (rc != 0) {
    res.error = start_error(rc);
    return res;
  }

  auto ks = std::make_shared<KillState>();
  ks->pid = pid;
  ks->group = opts.own_process_group;
  ks->abort_w = fds.abort[1];
  DoneCallback on_done = ctx.OnDone([ks] {
    std::lock_guard l(ks->mu);
    if (!ks->reaped) {
      kill(ks->group ? -ks->pid : ks->pid, SIGKILL);
      ks->killed = true;
    }
    // Also frees the readers when a descendant that left the group still holds a pipe.
    [[maybe_unused]] ssize_t n = write(ks->abort_w, "x", 1);
  });
  if (opts.on_started) {
    opts.on_started(static_cast<int>(pid), [ks](int sig) {
      std::lock_guard l(ks->mu);
      if (ks->reaped) return false;
      // A child that has exited but is not reaped yet would take the signal silently.
      siginfo_t si{};
      if (waitid(P_PID, static_cast<id_t>(ks->pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0) {
        return false;
      }
      return kill(ks->pid, sig) == 0;
    });
  }

  std::optional<Error> out_err, err_err;
  {
    TaskGroup tg;
    if (opts.stdin_data) {
      tg.Go("proc-stdin", [&] {
        WriteStdin(fds.in[1], *opts.stdin_data, fds.abort[0]);
        CloseFd(fds.in[1]);
      });
    }
    tg.Go("proc-stderr", [&] {
      err_err = StreamReader("stderr", fds.err[0], fds.abort[0], &opts.on_stderr_line, &opts.on_stderr_lines,
                             opts.max_line_bytes, opts.max_capture_bytes, &res.stderr_data, gather_ms)
                    .Run();
    });
    out_err = StreamReader("stdout", fds.out[0], fds.abort[0], &opts.on_stdout_line, &opts.on_stdout_lines,
                           opts.max_line_bytes, opts.max_capture_bytes, &res.stdout_data, gather_ms)
                  .Run();
    tg.Wait();
  }

  // Wait without reaping, so the kill callback never signals a recycled pid.
  while (true) {
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
  }
  {
    std::lock_guard l(ks->mu);
    ks->reaped = true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  on_done.Reset();  // before the abort pipe closes with `fds`
  bool killed;
  {
    std::lock_guard l(ks->mu);
    killed = ks->killed;
  }

  res.stdout_error = std::move(out_err);
  res.stderr_error = std::move(err_err);
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (killed) {
    res.error = ctx.Err().value_or(ErrCanceled());
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.error = ExitStatusError(status);
  } else if (res.stdout_error) {
    res.error = res.stdout_error;
  } else if (res.stderr_error) {
    res.error = res.stderr_error;
  }
  return res;
}

namespace {

std::optional<std::string> FindExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string cand = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st {};
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

// A double fork: the intermediate child exits at once and is reaped here, so the real child is
// adopted by init and nothing of ours waits for it (or leaves a zombie).
Status StartDetachedProcess(const std::vector<std::string>& argv_in) {
  if (argv_in.empty() || argv_in[0].empty()) return Fail("exec: no command");
  const std::string& argv0 = argv_in[0];
  auto path = FindExecutable(argv0);
  if (!path) return Fail(Errorf("fork/exec {}: {}", argv0, ErrnoText(ENOENT)));

  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> argv_store = argv_in;
  std::vector<char*> argv = CStrings(argv_store);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Fail(Errorf("fork/exec {}: {}", argv0, ErrnoText(errno)));
  int report[2];
  if (int e = MakePipe(report); e != 0) {
    CloseFd(devnull);
    return Fail(Errorf("fork/exec {}: {}", argv0, ErrnoText(e)));
  }
  sigset_t empty;
  sigemptyset(&empty);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);

  pid_t mid = fork();
  if (mid < 0) {
    int e = errno;
    CloseFd(devnull);
    CloseFd(report[0]);
    CloseFd(report[1]);
    return Fail(Errorf("fork/exec {}: {}", argv0, ErrnoText(e)));
  }
  if (mid == 0) {
    pid_t child = fork();
    if (child < 0) {
      int e = errno;
      [[maybe_unused]] ssize_t n = write(report[1], &e, sizeof e);
      _exit(1);
    }
    if (child > 0) _exit(0);
    setsid();
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(path->c_str(), argv.data(), environ);
    int e = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &e, sizeof e);
    _exit(127);
  }
  CloseFd(report[1]);
  CloseFd(devnull);
  while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return Fail(Errorf("fork/exec {}: {}", argv0, ErrnoText(child_errno)));
  }
  return {};
}

}  // namespace pellora
