#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellora {
namespace {

bool Blocked(int sig) {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
}

TEST(SignalContext, InterruptAndTerminationCancelQuitKeepsItsDefault) {
  BlockProcessSignals();
  EXPECT_TRUE(Blocked(SIGINT));
  EXPECT_TRUE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGQUIT));

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    BlockProcessSignals();
    SignalContext sc(Context::Background());
    EXPECT_FALSE(sc.ctx().Done());
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(sc.ctx().Sleep(std::chrono::seconds(30)) == false);  // ends with the signal
    EXPECT_EQ(sc.ReceivedSignal(), sig);
    sc.Release();
    EXPECT_FALSE(Blocked(sig));
  }
}

// The signal thread waits with no timer; Release ends that wait without cancelling anything.
TEST(SignalContext, ReleaseWithoutASignalLeavesTheContextRunning) {
  BlockProcessSignals();
  SignalContext sc(Context::Background());
  sc.Release();
  EXPECT_FALSE(sc.ctx().Done());
  EXPECT_EQ(sc.ReceivedSignal(), 0);
  EXPECT_FALSE(Blocked(SIGTERM));
}

}  // namespace
}  // namespace pellora
