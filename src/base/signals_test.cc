#include "base/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace pellora {
namespace {

bool Blocked(int sig) {
  sigset_t cur;
  // With a null new set the call only reads the current mask, and SIG_BLOCK has no effect.
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

bool Pending(int sig) {
  sigset_t p;
  sigemptyset(&p);
  sigpending(&p);
  return sigismember(&p, sig) == 1;
}

// Started with SIGQUIT and SIGTERM ignored (a shell's background command), the agent still
// receives them. Linux keeps a blocked signal pending even while it is ignored; macOS drops it
// at once, so the inherited "ignore" has to go.
TEST(BlockProcessSignals, TakesBackAnInheritedIgnore) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    BlockProcessSignals();
    bool ok = true;
    for (int sig : {SIGQUIT, SIGTERM}) {
      struct sigaction now {};
      ok = ok && sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
      raise(sig);
      ok = ok && Pending(sig);
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SignalContext, EachTerminatingSignalCancels) {
  BlockProcessSignals();
  EXPECT_TRUE(Blocked(SIGINT));
  EXPECT_TRUE(Blocked(SIGTERM));
  EXPECT_TRUE(Blocked(SIGQUIT));

  // Without a drain, SIGQUIT stops like the other two.
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    BlockProcessSignals();
    SignalContext sc(Context::Background());
    EXPECT_FALSE(sc.ctx().Done());
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(sc.ctx().Sleep(std::chrono::seconds(30)) == false);  // ends with the signal
    EXPECT_EQ(sc.ReceivedSignal(), sig);
    EXPECT_FALSE(sc.DrainRequested().Pending());
    sc.Release();
    EXPECT_TRUE(Blocked(sig));  // a later one must not end the process with its default action
    EXPECT_FALSE(Pending(sig));
  }
}

// Once the context is cancelled, a process shutting down takes further signals and ends nothing:
// neither the signal thread nor Release leaves one pending to kill the process when the mask
// goes or at exit, so the exit status stays the one the mode returns.
TEST(SignalContext, SignalsDuringShutdownAreTakenAndEndNothing) {
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain);
    BlockProcessSignals();
    SignalContext sc(Context::Background(), {.drain_on_quit = drain});
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_FALSE(sc.ctx().Sleep(std::chrono::seconds(30)));
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
      const int before = sc.AbsorbedSignals();
      ASSERT_EQ(kill(getpid(), sig), 0);
      ASSERT_TRUE(testsupport::Eventually([&] { return sc.AbsorbedSignals() == before + 1; })) << sig;
    }
    EXPECT_EQ(sc.ReceivedSignal(), SIGTERM);
    EXPECT_FALSE(sc.DrainRequested().Pending());

    // One that comes while Release stops the thread is taken by Release.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    sc.Release();
    EXPECT_FALSE(Pending(SIGINT));
    EXPECT_TRUE(Blocked(SIGINT));
    ASSERT_EQ(kill(getpid(), SIGINT), 0);  // after Release: stays pending, ends nothing
    EXPECT_TRUE(Pending(SIGINT));
    int taken = 0;
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    ASSERT_EQ(sigwait(&s, &taken), 0);
    EXPECT_EQ(taken, SIGINT);
  }
}

// The signal thread waits with no timer; Release ends that wait without cancelling anything.
TEST(SignalContext, ReleaseWithoutASignalLeavesTheContextRunning) {
  BlockProcessSignals();
  SignalContext sc(Context::Background());
  sc.Release();
  EXPECT_FALSE(sc.ctx().Done());
  EXPECT_EQ(sc.ReceivedSignal(), 0);
  EXPECT_TRUE(Blocked(SIGTERM));
}

// The first signal an option names asks for a drain; any signal after it cancels.
TEST(SignalContext, FirstDrainingSignalAsksForDrainThenAnySignalCancels) {
  const struct {
    SignalContextOptions opts;
    int first;
  } cases[] = {
      {{.drain_on_quit = true}, SIGQUIT},
      {{.drain_on_term = true}, SIGTERM},
      {{.drain_on_quit = true, .drain_on_term = true}, SIGTERM},
      {{.drain_on_quit = true, .drain_on_term = true}, SIGQUIT},
  };
  for (const auto& tc : cases) {
    for (int second : {SIGQUIT, SIGTERM, SIGINT}) {
      SCOPED_TRACE(testing::Message() << "first " << tc.first << " second " << second);
      BlockProcessSignals();
      SignalContext sc(Context::Background(), tc.opts);
      ASSERT_EQ(kill(getpid(), tc.first), 0);
      auto [wait, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
      ASSERT_TRUE(sc.DrainRequested().Wait(wait));
      cancel();
      EXPECT_FALSE(sc.ctx().Done());
      EXPECT_EQ(sc.ReceivedSignal(), tc.first);

      ASSERT_EQ(kill(getpid(), second), 0);
      EXPECT_FALSE(sc.ctx().Sleep(std::chrono::seconds(30)));
      EXPECT_EQ(sc.ReceivedSignal(), second);
      sc.Release();
    }
  }
}

// A signal no option names cancels at once, as without any drain.
TEST(SignalContext, SignalsNotNamedByADrainOptionCancel) {
  const struct {
    SignalContextOptions opts;
    int sig;
  } cases[] = {
      {{.drain_on_quit = true}, SIGTERM},
      {{.drain_on_quit = true}, SIGINT},
      {{.drain_on_term = true}, SIGQUIT},
      {{.drain_on_term = true}, SIGINT},
      {{.drain_on_quit = true, .drain_on_term = true}, SIGINT},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sig);
    BlockProcessSignals();
    SignalContext sc(Context::Background(), tc.opts);
    ASSERT_EQ(kill(getpid(), tc.sig), 0);
    EXPECT_FALSE(sc.ctx().Sleep(std::chrono::seconds(30)));
    EXPECT_EQ(sc.ReceivedSignal(), tc.sig);
    EXPECT_FALSE(sc.DrainRequested().Pending());
    sc.Release();
  }
}

}  // namespace
}  // namespace pellora
