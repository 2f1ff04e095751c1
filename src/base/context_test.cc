/*
 * Exercises context cancellation and deadlines, wake queues, channels and error chains, using real
 * threads and short real delays. Limits of an hour stand for "not during this test": a wait that
 * misses its wake-up hangs instead of passing by timeout. The timer's entry count is read through
 * an internal function, because a leftover entry doesn't show in a context's own state.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sync.h"
#include "base/task_group.h"

namespace pellora {
namespace detail {
// Declared here because context.h does not offer it; the signature and namespace must match the
// definition or the test won't link.
size_t PendingDeadlines();  // context.cc: deadlines the timer still waits for
}  // namespace detail
namespace {

TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  // ASSERT rather than EXPECT, since Err() is nullopt while a context runs and the next lines
  // dereference it.
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(IsCanceled(*grandchild.Err()));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  cancel_parent();
  cancel_parent();  // twice is harmless
  EXPECT_TRUE(parent.Done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  CancelOnExit guard(cancel);
  ctx.Wait();
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.Err()));
  EXPECT_FALSE(IsCanceled(*ctx.Err()));
}

// A long-lived loop derives a timed context for every command it runs; one that ended early
// (cancelled, its parent ended, or just dropped) must not wait in the timer until its deadline.
TEST(Context, EndedOrDroppedTimeoutsLeaveTheTimer) {
  // The timer is shared by the whole process, so the checks compare against this starting count
  // instead of zero.
  const size_t before = detail::PendingDeadlines();
  {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::vector<Context> kept;
    for (int i = 0; i < 100; ++i) {
      auto [c, cancel] = WithTimeout(parent, 1h);
      // Of the 100 contexts, 34 are cancelled here, 33 are kept and 33 dropped. Dropping c
      // destroys its state although cancel still exists, because the cancel function holds just a
      // weak reference.
      if (i % 3 == 0) cancel();           // cancelled by its owner
      if (i % 3 == 1) kept.push_back(c);  // ended with its parent below
      // i % 3 == 2: dropped without a cancel
    }
    cancel_parent();
    for (const Context& c : kept) EXPECT_TRUE(c.Done());
  }
  // No waiting is needed: cancelling and destroying a state both take its entry out before they
  // return.
  EXPECT_EQ(detail::PendingDeadlines(), before);
  auto [live, cancel] = WithTimeout(Context::Background(), 1h);
  EXPECT_EQ(detail::PendingDeadlines(), before + 1);
  cancel();
  EXPECT_EQ(detail::PendingDeadlines(), before);
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  // The parent's error is passed down while the child is being attached, so the hour-long deadline
  // plays no part and the result is cancelled, not deadline exceeded.
  auto [late, c3] = WithTimeout(parent, 1h);
  EXPECT_TRUE(IsCanceled(*late.Err()));
}

TEST(Context, ShorterParentDeadlineWins) {
  auto [parent, c1] = WithTimeout(Context::Background(), 10ms);
  // The parent's 10ms deadline is earlier, so the child becomes a plain cancellable one without a
  // timer entry; it ends, with the same error, when the parent does.
  auto [child, c2] = WithTimeout(parent, 1h);
  child.Wait();
  EXPECT_TRUE(IsDeadlineExceeded(*child.Err()));
}

TEST(Context, OnDoneRunsOnceAndCanBeUnregistered) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> a{0}, b{0};
  auto cb1 = ctx.OnDone([&] { ++a; });
  auto cb2 = ctx.OnDone([&] { ++b; });
  cb2.Reset();
  cancel();
  cancel();
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 0);
  auto cb3 = ctx.OnDone([&] { ++b; });  // already ended: runs at once
  EXPECT_EQ(b.load(), 1);
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup g;
  g.Go("canceller", [&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = SteadyNow();
  EXPECT_FALSE(ctx.Sleep(1h));
  // A loose bound: it tolerates a slow machine yet still tells a 10ms wake-up from an hour's
  // sleep.
  EXPECT_LT(SteadyNow() - start, 10s);
  g.Wait();
  EXPECT_TRUE(Context::Background().Sleep(1ms));
}

TEST(Signal, ManyNotifiesCollapseIntoOne) {
  WakeQueue s;
  for (int i = 0; i < 10; ++i) s.Notify();
  EXPECT_TRUE(s.TryConsume());
  EXPECT_FALSE(s.TryConsume());
}

TEST(WaitFirst, ReturnsReadyCaseTimeoutOrDone) {
  WakeQueue a, b;
  b.Notify();
  // The result is the index of the ready case, here b. That wait also consumes the notification,
  // so the next one finds nothing and times out.
  EXPECT_EQ(WaitFirst(Context::Background(), {&a, &b}, 1h), 1);
  EXPECT_EQ(WaitFirst(Context::Background(), {&a, &b}, 5ms), kWaitTimeout);

  auto [ctx, cancel] = WithCancel(Context::Background());
  a.Notify();
  cancel();
  EXPECT_EQ(WaitFirst(ctx, {&a}), kWaitDone);  // an ended context wins
  // The notification was not consumed, so a later wait can still see it.
  EXPECT_TRUE(a.Pending());
}

TEST(WaitFirst, WakesOnNotifyFromAnotherThread) {
  WakeQueue s;
  Chan<int> ch(4);
  TaskGroup g;
  g.Go("sender", [&] {
    std::this_thread::sleep_for(5ms);
    ch.TrySend(7);
  });
  int v = 0;
  Chan<int>::RecvCase rc(&ch, &v);
  EXPECT_EQ(WaitFirst(Context::Background(), {&s, &rc}, 1h), 1);
  EXPECT_EQ(v, 7);
}

TEST(Chan, BoundedSendBlocksUntilRoomOrCancel) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  // The channel already holds 1, so this waits out the 10ms and 3 is never queued; the receives
  // below therefore see 1 and then 4.
  EXPECT_FALSE(ch.Send(ctx, 3));
  TaskGroup g;
  g.Go("receiver", [&] {
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ch.TryRecv(), 1);
  });
  EXPECT_TRUE(ch.Send(Context::Background(), 4));
  g.Wait();
  EXPECT_EQ(ch.Recv(Context::Background()), 4);
  ch.Close();
  // Closed and empty gives nullopt at once, even though this context never ends.
  EXPECT_EQ(ch.Recv(Context::Background()), std::nullopt);
}

TEST(Error, WrapKeepsCauseAndDetail) {
  struct Detail {
    int code;
  };
  Error base = Error::WithDetail(Detail{429}, "too many");
  Error e = Wrap(Wrap(base, "poll"), "work loop");
  EXPECT_EQ(e.Text(), "work loop: poll: too many");
  // The detail sits two causes down, below both wraps, so this checks that As walks the chain.
  ASSERT_NE(e.As<Detail>(), nullptr);
  EXPECT_EQ(e.As<Detail>()->code, 429);
  EXPECT_FALSE(IsCanceled(e));
  EXPECT_TRUE(IsCanceled(Wrap(ErrCanceled(), "x")));
}

}  // namespace
}  // namespace pellora
