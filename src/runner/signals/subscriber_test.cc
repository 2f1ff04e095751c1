/*
 * Pins down what callers rely on: repeated cancels fill one queue slot, a burst of notifications
 * gives one wake-up, the receipt window is strict, and the JSON forms and parse errors hold. The
 * tests share no state; each builds the objects it needs.
 */
#include "runner/signals/subscriber.h"

#include <gtest/gtest.h>

namespace pellora::runner {
namespace {

TEST(CancelRouter, RoutesToTheWatchedAttemptOnly) {
  AttemptCancelRouter r;
  auto q = r.watchAttempt("a1");
  // Two cancels before the attempt reacts: one is queued, both report watched.
  EXPECT_TRUE(r.routeCancel("a1"));
  EXPECT_TRUE(r.routeCancel(" a1 "));
  EXPECT_EQ(q->Size(), 1u);
  EXPECT_EQ(q->TryRecv(), std::optional<std::string>("CANCELED"));

  auto q2 = r.watchAttempt("a1");  // replaces the first queue
  EXPECT_TRUE(r.routeCancel("a1"));
  // The first queue stays empty although the test still holds it: watching again moved delivery to
  // the new queue.
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(q2->Size(), 1u);

  r.unwatchAttempt(" a1");
  EXPECT_FALSE(r.routeCancel("a1"));
  EXPECT_FALSE(r.routeCancel("never-watched"));
}

TEST(WorkAvailable, BurstCollapsesIntoOneWakeUp) {
  WakeQueue s;
  for (int i = 0; i < 10; ++i) s.Notify();
  EXPECT_EQ(WaitFirst(Context::Background(), {&s}, 1ms), 0);
  EXPECT_EQ(WaitFirst(Context::Background(), {&s}, 1ms), kWaitTimeout);
}

TEST(ReceiptClock, WindowAndZero) {
  ReceiptClock c;
  SysTime now = SysTime(std::chrono::seconds(1'700'000'000));
  EXPECT_FALSE(c.Within(now, 10s));
  EXPECT_EQ(c.Last(), SysTime{});
  c.Mark(now - 9s);
  EXPECT_TRUE(c.Within(now, 10s));
  // A receipt exactly 9 s old lies outside a 9 s window, because the comparison is strict.
  EXPECT_FALSE(c.Within(now, 9s));
  EXPECT_EQ(c.Last(), now - 9s);
}

TEST(SignalHealth, JsonShape) {
  SignalHealth h{true, "sse", SysTime{}, 3};
  auto j = SignalHealthJson(h);
  EXPECT_EQ(DumpJson(j), R"({"connected":true,"driver":"sse","lastReceivedAt":"0001-01-01T00:00:00Z","reconnectCount":3})");
}

TEST(CancelMessage, DecodesAndRejectsWrongTypes) {
  auto m = ParseAttemptCanceledMessage(R"({"messageType":"attempt_canceled","attemptId":" a1 ","reason":"user"})");
  ASSERT_TRUE(m);
  // The parser keeps the blanks; trimming is left to the router's lookup.
  EXPECT_EQ(m->AttemptID, " a1 ");
  EXPECT_EQ(m->Reason, "user");
  EXPECT_FALSE(ParseAttemptCanceledMessage(R"({"attemptId":5})"));
  EXPECT_FALSE(ParseAttemptCanceledMessage("not json"));
  EXPECT_FALSE(ParseAttemptCanceledMessage("[]"));
}

}  // namespace
}  // namespace pellora::runner
