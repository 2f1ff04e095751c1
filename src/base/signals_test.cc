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

}  // namespace
}  // namespace pellora
