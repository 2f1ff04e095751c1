#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/context.h"
#include "support/wait.h"

namespace pellora {
namespace {

using testsupport::Eventually;

// A group that lives long, beside one task that runs throughout: the ended tasks are joined by the
// next Go, so the group holds the running task and at most the one just started.
TEST(TaskGroup, EndedThreadsAreJoinedByTheNextGo) {
  TaskGroup g;
  auto [hold, release] = WithCancel(Context::Background());
  g.Go("long", [hold = hold] { hold.Wait(); });
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    g.Go("short", [&] { ++ran; });
    EXPECT_EQ(g.Held(), 2u) << "round " << i;
    ASSERT_TRUE(Eventually([&] { return g.Running() == 1; })) << "round " << i;
  }
  EXPECT_EQ(ran.load(), 200);
  release();
  g.Wait();
  EXPECT_EQ(g.Held(), 0u);
  EXPECT_EQ(g.Running(), 0u);
}

// Wait joins what its tasks start while it waits, also after ended tasks were joined by Go.
TEST(TaskGroup, WaitJoinsTasksStartedWhileWaiting) {
  TaskGroup g;
  std::atomic<int> ran{0};
  g.Go("first", [&] {
    ++ran;
    g.Go("second", [&] {
      ++ran;
      g.Go("third", [&] { ++ran; });
    });
  });
  g.Wait();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(g.Held(), 0u);
}

}  // namespace
}  // namespace pellora
