/*
 * Sends real signals to the test process with kill() and checks that a SignalContext turns them
 * into a cancellation or a drain request. BlockProcessSignals() comes before each construction
 * because the listening thread inherits the caller's mask. Release() unblocks the signals in the
 * calling thread, so the loops block them again on every pass.
 */
#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellora {
namespace {

bool Blocked(int sig) {
  sigset_t cur;
  // With a null new set the call only reads the current mask, and SIG_BLOCK has no effect.
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, sig) == 1;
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

TEST(SignalContext, FirstQuitAsksForDrainThenAnySignalCancels) {
  for (int second : {SIGQUIT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(second);
    BlockProcessSignals();
    SignalContext sc(Context::Background(), {.drain_on_quit = true});
    ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
    auto [wait, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    // The second signal has to wait for this: two SIGQUITs pending together merge into one, which
    // would ask for a drain and never cancel.
    ASSERT_TRUE(sc.DrainRequested().Wait(wait));
    cancel();
    EXPECT_FALSE(sc.ctx().Done());
    EXPECT_EQ(sc.ReceivedSignal(), SIGQUIT);

    ASSERT_EQ(kill(getpid(), second), 0);
    EXPECT_FALSE(sc.ctx().Sleep(std::chrono::seconds(30)));
    EXPECT_EQ(sc.ReceivedSignal(), second);
    sc.Release();
  }
}

}  // namespace
}  // namespace pellora
