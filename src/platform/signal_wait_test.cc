/*
 * Drives both forms of TakeBlockedSignal with SIGUSR1. Each test blocks the signal first, since
 * its default action would end the process, and puts the old mask back at the end.
 */
#include "platform/signal_wait.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

namespace pellora::platform {
namespace {

using namespace std::chrono_literals;

TEST(SignalWaitTest, TakesABlockedSignalOrTimesOut) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);

  EXPECT_EQ(TakeBlockedSignal(set, 10ms), 0);  // nothing pending

  // Being blocked, the signal stays pending on this thread until the next call takes it.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
  EXPECT_EQ(TakeBlockedSignal(set, 10ms), SIGUSR1);
  EXPECT_EQ(TakeBlockedSignal(set, 1ms), 0);  // taken once

  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

TEST(SignalWaitTest, UntimedWaitEndsWithASignalSentToTheThread) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);  // the waiter inherits the mask
  int got = 0;
  std::thread waiter([&] { got = TakeBlockedSignal(set); });
  // The waiter need not have reached its wait yet: a signal sent earlier stays pending for it.
  ASSERT_EQ(pthread_kill(waiter.native_handle(), SIGUSR1), 0);
  waiter.join();
  EXPECT_EQ(got, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

}  // namespace
}  // namespace pellora::platform
