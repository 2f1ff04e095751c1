#include "base/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"

namespace pellora {
namespace {

using Lines = std::vector<std::string>;

ProcessOptions Argv(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}
ProcessOptions Sh(const std::string& script) { return Argv({"sh", "-c", script}); }

// Collects streamed lines; callbacks may come from two threads.
// batched: through the callbacks that take all lines of one read at once.
struct LineSink {
  std::mutex mu;
  Lines out, err;
  void Attach(ProcessOptions& o, bool batched = false) {
    if (batched) {
      o.on_stdout_lines = [this](std::span<const std::string_view> ls) {
        std::lock_guard g(mu);
        out.insert(out.end(), ls.begin(), ls.end());
      };
      o.on_stderr_lines = [this](std::span<const std::string_view> ls) {
        std::lock_guard g(mu);
        err.insert(err.end(), ls.begin(), ls.end());
      };
      return;
    }
    o.on_stdout_line = [this](std::string_view l) {
      std::lock_guard g(mu);
      out.emplace_back(l);
    };
    o.on_stderr_line = [this](std::string_view l) {
      std::lock_guard g(mu);
      err.emplace_back(l);
    };
  }
};

// True once pid is gone or a zombie.
bool ProcessDead(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(RunProcess, CapturesOutputAndExitStatus) {
  auto r = RunProcess(Context::Background(), Sh("printf out; printf err >&2"));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data, "out");
  EXPECT_EQ(r.stderr_data, "err");

  r = RunProcess(Context::Background(), Sh("echo partial; echo why >&2; exit 3"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "exit status 3");
  ASSERT_NE(r.error->As<ExitError>(), nullptr);
  EXPECT_EQ(r.error->As<ExitError>()->exit_code, 3);
  EXPECT_EQ(r.error->As<ExitError>()->signal, 0);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_data, "partial\n");
  EXPECT_EQ(r.stderr_data, "why\n");
}

TEST(RunProcess, ReportsDeathBySignal) {
  auto r = RunProcess(Context::Background(), Sh("kill -TERM $$"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "signal: terminated");
  ASSERT_NE(r.error->As<ExitError>(), nullptr);
  EXPECT_EQ(r.error->As<ExitError>()->exit_code, -1);
  EXPECT_EQ(r.error->As<ExitError>()->signal, SIGTERM);
  EXPECT_FALSE(IsContextError(*r.error));
}

// The agent blocks its termination signals and ignores SIGPIPE; children must not inherit that.
TEST(RunProcess, ChildStartsWithDefaultSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto prev_pipe = signal(SIGPIPE, SIG_IGN);

  auto term = RunProcess(Context::Background(), Sh("kill -TERM $$; sleep 5"));
  auto pipe = RunProcess(Context::Background(), Sh("kill -PIPE $$; sleep 5"));

  signal(SIGPIPE, prev_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(term.ok());
  EXPECT_EQ(term.error->Text(), "signal: terminated");
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error->Text(), "signal: broken pipe");
}

// A child that takes a signal itself once it is ready starts with it blocked; others do not.
TEST(RunProcess, BlockedSignalsStayBlockedInTheChild) {
  auto blocked = Sh("kill -USR1 $$; echo alive");
  blocked.blocked_signals = {SIGUSR1};
  auto r = RunProcess(Context::Background(), blocked);
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->Text() : "");
  EXPECT_EQ(r.stdout_data, "alive\n");

  auto plain = RunProcess(Context::Background(), Sh("kill -USR1 $$; echo alive"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error->Text(), "signal: user defined signal 1");
}

// The signal function given at start reaches the child while it runs, and nothing once it has
// exited: neither while it waits unreaped (a descendant still holds its output) nor after.
TEST(RunProcess, StartedChildCanBeSignalledOnlyWhileItRuns) {
  struct Started {
    std::mutex mu;
    int pid = 0;
    ChildSignalFunc signal;
    void Attach(ProcessOptions& o) {
      o.on_started = [this](int p, ChildSignalFunc f) {
        std::lock_guard l(mu);
        pid = p;
        signal = std::move(f);
      };
    }
    bool Ready() {
      std::lock_guard l(mu);
      return signal != nullptr;
    }
  };

  Started running;
  auto o = Argv({"sleep", "30"});
  running.Attach(o);
  ProcessResult r;
  std::thread t([&] { r = RunProcess(Context::Background(), o); });
  ASSERT_TRUE(Eventually([&] { return running.Ready(); }));
  EXPECT_TRUE(running.signal(SIGTERM));
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "signal: terminated");
  EXPECT_FALSE(running.signal(SIGTERM));

  Started exited;
  auto held = Sh("sleep 1 & exit 0");
  exited.Attach(held);
  std::thread t2([&] { r = RunProcess(Context::Background(), held); });
  ASSERT_TRUE(Eventually([&] { return exited.Ready(); }));
  ASSERT_TRUE(Eventually([&] { return ProcessDead(exited.pid); }));
  EXPECT_FALSE(exited.signal(SIGUSR1));
  t2.join();
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(exited.signal(SIGUSR1));
}

TEST(RunProcess, StartFailureNamesTheProgram) {
  struct Case {
    std::string argv0, want;
  };
  for (const auto& c : std::vector<Case>{
           {"pellora-no-such-binary", "fork/exec pellora-no-such-binary: No such file or directory"},
           {"/nonexistent/dir/tool", "fork/exec /nonexistent/dir/tool: No such file or directory"},
       }) {
    auto r = RunProcess(Context::Background(), Argv({c.argv0, "x"}));
    ASSERT_FALSE(r.ok()) << c.argv0;
    EXPECT_EQ(r.error->Text(), c.want);
    EXPECT_EQ(r.error->As<ExitError>(), nullptr);
  }
  auto r = RunProcess(Context::Background(), ProcessOptions{});
  EXPECT_FALSE(r.ok());
}

TEST(RunProcess, StdinRoundTripWhileOutputFlows) {
  // Larger than every pipe buffer in both directions: a writer that blocks the readers deadlocks.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  ProcessOptions o = Argv({"cat"});
  o.stdin_data = data;
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.stdout_data.size(), data.size());
  EXPECT_TRUE(r.stdout_data == data);
}

TEST(RunProcess, StdinIgnoredByChildIsNotAnError) {
  // Writes hit a closed pipe (EPIPE); SIGPIPE is at its default here, so a stray one kills the test.
  ProcessOptions o = Argv({"true"});
  o.stdin_data = std::string(8 << 20, 'x');
  auto r = RunProcess(Context::Background(), o);
  EXPECT_TRUE(r.ok());
}

TEST(RunProcess, StdinIsDevNullByDefault) {
  auto r = RunProcess(Context::Background(), Sh("cat; echo end"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_data, "end\n");
}

TEST(RunProcess, StreamsLines) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "line by line");
    LineSink sink;
    ProcessOptions o = Sh("printf 'a\\nb\\r\\n\\n'; printf 'e1\\ne2' >&2; printf last");
    sink.Attach(o, batched);
    auto r = RunProcess(Context::Background(), o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(sink.out, (Lines{"a", "b\r", "", "last"}));
    EXPECT_EQ(sink.err, (Lines{"e1", "e2"}));
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_EQ(r.stderr_data, "");
  }
}

TEST(RunProcess, StreamsManyLinesAcrossBufferBoundaries) {
  // Lines of varying length cut at arbitrary read boundaries, and one as long as the limit;
  // delivered in batches, also gathered after short reads, the same lines in the same order.
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode == 0 ? "line by line" : mode == 1 ? "batched" : "batched, gathered");
    LineSink sink;
    ProcessOptions o =
        Sh("i=0; while [ $i -lt 3000 ]; do printf '%0*d\\n' $((i % 97)) $i; i=$((i+1)); done;"
           "head -c 2000 /dev/zero | tr '\\0' y; echo");
    o.max_line_bytes = 2000;
    if (mode == 2) o.lines_gather = 1ms;
    sink.Attach(o, mode != 0);
    auto r = RunProcess(Context::Background(), o);
    ASSERT_TRUE(r.ok()) << r.error->Text();
    ASSERT_EQ(sink.out.size(), 3001u);
    for (int i = 0; i < 3000; ++i) {
      std::string num = std::to_string(i);
      std::string want = std::string(std::max(0, i % 97 - static_cast<int>(num.size())), '0') + num;
      ASSERT_EQ(sink.out[i], want) << i;
    }
    EXPECT_EQ(sink.out.back(), std::string(2000, 'y'));
  }
}

TEST(RunProcess, LineTooLongEndsTheStreamButNotTheChild) {
  struct Case {
    std::string name, script;
    Lines want_out;
  };
  for (const auto& c : std::vector<Case>{
           // A long line in the middle, after a good one; then a megabyte the child must still write.
           {"middle", "echo ok; echo 0123456789A; echo after; head -c 1000000 /dev/zero; echo done >&2", {"ok"}},
           // A final line without newline that is too long.
           {"final partial", "printf 0123456789AB; echo done >&2", {}},
       }) {
    LineSink sink;
    ProcessOptions o = Sh(c.script);
    // Batched: the lines of the read that holds the long one, up to it, still arrive.
    o.on_stdout_lines = [&](std::span<const std::string_view> ls) {
      sink.out.insert(sink.out.end(), ls.begin(), ls.end());
    };
    o.max_line_bytes = 10;
    auto r = RunProcess(Context::Background(), o);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error->Text(), "read stdout: line too long") << c.name;
    ASSERT_TRUE(r.stdout_error.has_value());
    EXPECT_FALSE(r.stderr_error.has_value());
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.stderr_data, "done\n") << c.name;
    EXPECT_EQ(sink.out, c.want_out) << c.name;
  }
}

TEST(RunProcess, ThrowingLineHandlerEndsTheStreamOnly) {
  ProcessOptions o = Sh("echo first; head -c 1000000 /dev/zero; echo done >&2");
  o.on_stdout_line = [](std::string_view) { throw std::runtime_error("boom"); };
  auto r = RunProcess(Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "read stdout: boom");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_data, "done\n");
}

TEST(RunProcess, ExitStatusOutranksReadErrorWhichStaysVisible) {
  ProcessOptions o = Sh("echo 0123456789ABCDEF >&2; exit 4");
  o.on_stderr_line = [](std::string_view) {};
  o.max_line_bytes = 8;
  auto r = RunProcess(Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "exit status 4");
  ASSERT_TRUE(r.stderr_error.has_value());
  EXPECT_EQ(r.stderr_error->Text(), "read stderr: line too long");
}

TEST(RunProcess, CaptureLimitDropsTheRest) {
  ProcessOptions o = Sh("head -c 100000 /dev/zero");
  o.max_capture_bytes = 10;
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_data.size(), 10u);
}

TEST(RunProcess, CancelKillsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<pid_t> grandchild{0};
  ProcessOptions o = Sh("sleep 30 & echo $!; wait");
  o.on_stdout_line = [&, cancel = cancel](std::string_view l) {
    grandchild = std::atoi(std::string(l).c_str());
    cancel();
  };
  auto started = SteadyNow();
  auto r = RunProcess(ctx, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCanceled(*r.error)) << r.error->Text();
  EXPECT_FALSE(IsDeadlineExceeded(*r.error));
  EXPECT_EQ(r.error->As<ExitError>(), nullptr);
  EXPECT_LT(SteadyNow() - started, 20s);  // the sleep's 30 s did not have to pass
  ASSERT_GT(grandchild.load(), 0);
  EXPECT_TRUE(Eventually([&] { return ProcessDead(grandchild); })) << "grandchild survived";
}

TEST(RunProcess, AlreadyCancelledContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto dir = std::filesystem::temp_directory_path() / ("pellora-proc-" + std::to_string(getpid()));
  auto r = RunProcess(ctx, Sh("touch " + dir.string()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCanceled(*r.error));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RunProcess, TimeoutReportsDeadlineExceeded) {
  ProcessOptions o = Argv({"sleep", "30"});
  o.timeout = 100ms;
  auto r = RunProcess(Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsDeadlineExceeded(*r.error)) << r.error->Text();
  EXPECT_EQ(r.error->Text(), "context deadline exceeded");
}

// A descendant that left the process group still holds the pipes: cancellation must not hang.
TEST(RunProcess, CancelReturnsWhenEscapedDescendantHoldsPipes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<pid_t> escaped{0};
  ProcessOptions o = Argv({"setsid", "sh", "-c", "sleep 30 & echo $!; wait"});
  o.own_process_group = false;
  // setsid forks when it is a group leader; without own_process_group it is not, so it just execs.
  o.on_stdout_line = [&, cancel = cancel](std::string_view l) {
    escaped = std::atoi(std::string(l).c_str());
    cancel();
  };
  auto started = SteadyNow();
  auto r = RunProcess(ctx, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCanceled(*r.error));
  EXPECT_LT(SteadyNow() - started, 20s);  // did not wait for the escaped sleep
  if (escaped > 0) kill(escaped, SIGKILL);
}

// A child that leaves a background process behind (as clipboard tools do) returns at its own
// exit when its output is discarded, and its exit status still counts.
TEST(RunProcess, DiscardedOutputDoesNotWaitForBackgroundDescendants) {
  ProcessOptions o = Argv({"sh", "-c", "echo out; echo err >&2; sleep 30 & echo $! > \"$0\"; exit 3"});
  auto pid_file = std::filesystem::temp_directory_path() / ("discard-" + std::to_string(getpid()));
  o.argv.push_back(pid_file.string());
  o.discard_output = true;
  o.own_process_group = false;  // the background sleep must survive the child
  auto started = SteadyNow();
  auto r = RunProcess(Context::Background(), o);
  EXPECT_LT(SteadyNow() - started, 20s);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data, "");
  std::ifstream in(pid_file);
  pid_t bg = 0;
  in >> bg;
  if (bg > 0) kill(bg, SIGKILL);
  std::filesystem::remove(pid_file);
}

TEST(RunProcess, NoPipeLeaksIntoConcurrentChildren) {
  // A starts while B's stdin writer still holds its pipe end (the child does not read yet); if A
  // inherited that end, B's child would never see end of input and B would wait for A's end.
  auto flag = std::filesystem::temp_directory_path() / ("pellora-proc-flag-" + std::to_string(getpid()));
  std::filesystem::remove(flag);
  WakeQueue b_up, a_up;
  std::atomic<bool> a_done{false};
  auto [a_ctx, a_cancel] = WithTimeout(Context::Background(), 120s);
  ProcessResult b_result, a_result;
  std::thread b([&] {
    ProcessOptions o = Sh("echo up; while [ ! -e " + flag.string() + " ]; do sleep 0.02; done; cat >/dev/null");
    o.stdin_data = std::string(4 << 20, 'x');
    o.on_stdout_line = [&](std::string_view l) {
      if (l == "up") b_up.Notify();
    };
    o.timeout = 60s;  // a leak fails the test instead of hanging it
    b_result = RunProcess(Context::Background(), o);
  });
  ASSERT_TRUE(b_up.Wait(a_ctx));
  std::thread a([&, ctx = a_ctx] {
    ProcessOptions o = Sh("echo up; exec sleep 60");
    o.on_stdout_line = [&](std::string_view) { a_up.Notify(); };
    a_result = RunProcess(ctx, o);
    a_done = true;
  });
  ASSERT_TRUE(a_up.Wait(a_ctx));
  std::ofstream(flag).put('x');
  b.join();
  EXPECT_FALSE(a_done.load()) << "B returned only after A ended";
  EXPECT_TRUE(b_result.ok()) << b_result.error->Text();
  a_cancel();
  a.join();
  EXPECT_TRUE(a_result.error && IsCanceled(*a_result.error));
  std::filesystem::remove(flag);

  // And the child sees nothing beyond its three standard descriptors.
  auto r = RunProcess(Context::Background(), Sh("ls /proc/$$/fd"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_data, "0\n1\n2\n");
}

TEST(RunProcess, EnvironmentAndDirectory) {
  setenv("PELLORA_PROC_T_OLD", "old", 1);
  ProcessOptions o = Sh("echo \"$PELLORA_PROC_T_OLD $PELLORA_PROC_T_NEW ${PATH:+path}\"; pwd");
  o.env_add = {"PELLORA_PROC_T_OLD=replaced", "PELLORA_PROC_T_NEW=a", "PELLORA_PROC_T_NEW=b"};
  o.dir = "/";
  auto r = RunProcess(Context::Background(), o);
  unsetenv("PELLORA_PROC_T_OLD");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_data, "replaced b path\n/\n");
}

TEST(RunProcess, NoZombiesLeft) {
  RunProcess(Context::Background(), Sh("exit 1"));
  ProcessOptions o = Argv({"sleep", "5"});
  o.timeout = 10ms;
  RunProcess(Context::Background(), o);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartDetachedProcess, RunsWithoutWaitingAndLeavesNoChild) {
  auto file = std::filesystem::temp_directory_path() / ("pellora-detached-" + std::to_string(getpid()));
  std::filesystem::remove(file);
  auto st = StartDetachedProcess({"sh", "-c", "sleep 0.2; echo hi > " + file.string()});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the intermediate child was reaped already
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) == 3; }));
  std::filesystem::remove(file);

  auto missing = StartDetachedProcess({"pellora-no-such-binary"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "fork/exec pellora-no-such-binary: No such file or directory");
  auto not_exec = StartDetachedProcess({"/dev/null"});
  ASSERT_FALSE(not_exec.has_value());
  EXPECT_EQ(not_exec.error().Text(), "fork/exec /dev/null: Permission denied");
}

}  // namespace
}  // namespace pellora
