#include "platform/signal_wait.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>

namespace pellora::platform {
namespace {

using namespace std::chrono_literals;

TEST(SignalWaitTest, TakesABlockedSignalOrTimesOut) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);

  EXPECT_EQ(TakeBlockedSignal(set, 10ms), 0);  // nothing pending

  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
  EXPECT_EQ(TakeBlockedSignal(set, 10ms), SIGUSR1);
  EXPECT_EQ(TakeBlockedSignal(set, 1ms), 0);  // taken once

  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

}  // namespace
}  // namespace pellora::platform
