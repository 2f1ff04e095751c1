/*
 * Checks the live log pipeline from both ends: what a viewer reads back from the buffer, and what
 * a pusher receives from the forwarder. Buffer tests append numbered or lettered lines and compare
 * the retained text, next offset and done flag, using extra threads where a subscriber has to
 * block. Forwarder tests swap the network for a recording pusher and an in-memory log, which the
 * flusher thread and the test thread share. Most call Close before the final checks, because it
 * joins the flusher and sends the done push before returning.
 */
#include "runner/runtime/log_pipeline.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace pellora::runner {
namespace {

using testsupport::Eventually;
using testsupport::LogRecords;

LogLine Line(std::string text) { return LogLine{SysTime{}, "stdout", std::move(text)}; }

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Text);
  return out;
}

TEST(LogBufferTest, CapacityDropsOldestAndSubscribeSkipsThem) {
  LogBuffer b(10000);
  // Each text equals its sequence number. After 10001 appends seq_ is 10001 and count_ is 10000,
  // so the oldest retained offset is 1 and "0" is gone.
  for (int i = 0; i < 10001; ++i) b.Append(Line(std::to_string(i)));
  auto lines = b.Lines();
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.front().Text, "1");
  EXPECT_EQ(lines.back().Text, "10000");

  // Offset 0 has been dropped, so the answer starts at max(0, 1) = 1 instead of failing, and next
  // is the total appended, not the number returned.
  auto s = b.Subscribe(0);
  ASSERT_EQ(s.lines.size(), 10000u);
  EXPECT_EQ(s.lines.front().Text, "1");
  EXPECT_EQ(s.next, 10001u);
  EXPECT_FALSE(s.done);

  // A subscriber in the middle gets the rest only.
  s = b.Subscribe(9999);
  EXPECT_EQ(Texts(s.lines), (std::vector<std::string>{"9999", "10000"}));
}

TEST(LogBufferTest, ByteBoundDropsOldestButKeepsNewestLine) {
  LogBuffer b(100, 10);
  b.Append(Line("aaaa"));
  b.Append(Line("bbbb"));
  b.Append(Line("cccc"));  // 12 bytes: "aaaa" goes
  EXPECT_EQ(Texts(b.Lines()), (std::vector<std::string>{"bbbb", "cccc"}));
  b.Append(Line(std::string(50, 'x')));  // larger than the bound on its own: kept alone
  EXPECT_EQ(b.Lines().size(), 1u);
  // Sequence numbers count appended lines, not retained ones, so dropping by bytes leaves viewers'
  // offsets valid.
  EXPECT_EQ(b.Seq(), 4u);
  // The total becomes 51 bytes with two lines held, so the oversized one can now go, leaving 1
  // byte.
  b.Append(Line("d"));
  EXPECT_EQ(Texts(b.Lines()), (std::vector<std::string>{"d"}));
}

TEST(LogBufferTest, RingWrapsAndReusesSlots) {
  LogBuffer b(3);
  // "a", "b", "c" fill slots 0 to 2, then "d" to "h" overwrite slots 0, 1, 2, 0, 1. The 9000-byte
  // "c" sits in slot 2, so "f" lands there and takes the branch that gives back an oversized
  // string's memory.
  for (int i = 0; i < 8; ++i) b.Append(Line(std::string(i == 2 ? 9000 : 1, static_cast<char>('a' + i))));
  // The oldest line is now in slot 2, so reading in order has to wrap from the end of the ring to
  // slot 0.
  EXPECT_EQ(Texts(b.Lines()), (std::vector<std::string>{"f", "g", "h"}));
  auto s = b.Subscribe(6);
  EXPECT_EQ(Texts(s.lines), (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(s.next, 8u);
}

TEST(LogBufferTest, EmptyDoneBufferReturnsAtOnce) {
  LogBuffer b(10);
  b.Close();
  // Nothing was appended, so offset 0 is already the end; only the done flag keeps this call from
  // blocking, as it has no deadline.
  auto s = b.Subscribe(0);
  EXPECT_TRUE(s.lines.empty());
  EXPECT_EQ(s.next, 0u);
  EXPECT_TRUE(s.done);
}

TEST(LogBufferTest, DoneComesWithTheLastLines) {
  LogBuffer b(10);
  b.Append(Line("last"));
  b.Close();
  auto s = b.Subscribe(0);
  EXPECT_EQ(Texts(s.lines), (std::vector<std::string>{"last"}));
  EXPECT_TRUE(s.done);
  // Asking again from next is what a viewer does if it missed done: it gets an empty, completed
  // answer and the same offset.
  s = b.Subscribe(s.next);
  EXPECT_TRUE(s.lines.empty());
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.next, 1u);
}

// A bounded subscribe hands a backlog out slice by slice: each answer resumes where the last one
// ended, a line larger than the byte bound still comes (alone), and done comes only with the
// newest line.
TEST(LogBufferTest, BoundedSubscribeTakesTheBacklogInSlices) {
  LogBuffer b(4);
  // Six appends into four slots leave sequence numbers 2 to 5 held, with the end at 6; the offsets
  // in the table below refer to these.
  for (std::string t : {"a", "b", "cc", "dddddd", "e", "f"}) b.Append(Line(t));  // "a" and "b" are gone
  b.Close();
  struct Slice {
    uint64_t from;
    size_t max_lines, max_bytes;
    std::vector<std::string> texts;
    uint64_t next;
    bool done;
  };
  // With a 3-byte bound from offset 2, "cc" uses 2 bytes and "dddddd" would make 8, so the slice
  // stops with next 3. From offset 4, "e" and "f" total 2 bytes and reach the end, so done is set.
  const std::vector<Slice> cases = {
      {0, 2, 0, {"cc", "dddddd"}, 4, false},  // from the oldest held line on
      {2, 0, 3, {"cc"}, 3, false},
      {3, 0, 3, {"dddddd"}, 4, false},  // over the byte bound alone
      {4, 0, 3, {"e", "f"}, 6, true},
      {4, 1, 0, {"e"}, 5, false},
      {5, 8, 8, {"f"}, 6, true},
      {6, 1, 1, {}, 6, true},
      {0, 0, 0, {"cc", "dddddd", "e", "f"}, 6, true},  // no bound: everything held
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.max_lines) + " " + std::to_string(c.max_bytes));
    // No deadline is needed: each offset is either below the end or at the end of a closed buffer,
    // so no case waits.
    auto s = b.Subscribe(Context::Background(), c.from, std::nullopt, c.max_lines, c.max_bytes);
    EXPECT_EQ(Texts(s.lines), c.texts);
    EXPECT_EQ(s.next, c.next);
    EXPECT_EQ(s.done, c.done);
  }
}

TEST(LogBufferTest, SubscribeAtTheEndBlocksUntilAppendAndTwoViewersGetTheSameLine) {
  LogBuffer b(10);
  b.Append(Line("one"));
  // Sized before the threads start, so each viewer writes its own element and the vector does not
  // reallocate under them.
  std::vector<LogSubscription> got(2);
  std::atomic<int> returned{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < 2; ++i) {
    viewers.emplace_back([&, i] {
      // Offset 1 is one past "one", the only line so far, so there is nothing to return yet.
      got[i] = b.Subscribe(1);
      returned++;
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), 0);
  b.Append(Line("two"));
  // The joins must come before got is read, since its elements are written without a lock.
  for (auto& t : viewers) t.join();
  for (const auto& s : got) {
    EXPECT_EQ(Texts(s.lines), (std::vector<std::string>{"two"}));
    EXPECT_EQ(s.next, 2u);
    EXPECT_FALSE(s.done);
  }
}

TEST(LogBufferTest, SubscribeAtTheEndEndsOnClose) {
  LogBuffer b(10);
  b.Append(Line("one"));
  LogSubscription s;
  std::thread viewer([&] { s = b.Subscribe(1); });
  std::this_thread::sleep_for(20ms);
  b.Close();
  viewer.join();
  EXPECT_TRUE(s.lines.empty());
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.next, 1u);
}

TEST(LogBufferTest, SubscribeWithContextOrMaxWaitReturnsEmpty) {
  LogBuffer b(10);
  // A timeout leaves the loop without collecting, so next stays at the asked offset and done stays
  // false; the viewer can simply ask again.
  auto s = b.Subscribe(Context::Background(), 0, 20ms);
  EXPECT_TRUE(s.lines.empty());
  EXPECT_FALSE(s.done);
  EXPECT_EQ(s.next, 0u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // No max_wait is given, so only the cancellation from the other thread can end this wait.
  s = b.Subscribe(ctx, 0);
  canceller.join();
  EXPECT_TRUE(s.lines.empty());
  EXPECT_FALSE(s.done);

  // Lines already there are returned even with an ended context.
  b.Append(Line("x"));
  // Subscribe looks for lines before it checks the context, which is why the cancelled ctx still
  // yields "x".
  s = b.Subscribe(ctx, 0);
  EXPECT_EQ(s.lines.size(), 1u);
}

TEST(LogRegistryTest, RegisterReplacesGetAndRemove) {
  LogRegistry r;
  auto first = r.Register("a1", 0);  // counts as 1
  EXPECT_EQ(first->Cap(), 1u);
  auto second = r.Register("a1", 5);
  EXPECT_EQ(r.Get("a1"), second);
  EXPECT_EQ(r.Get("nope"), nullptr);
  second->Append(Line("kept"));
  second->Close();
  // This drops only the registry's reference; second still owns the buffer.
  r.Remove("a1");
  EXPECT_EQ(r.Get("a1"), nullptr);
  EXPECT_EQ(r.Size(), 0u);
  auto s = second->Subscribe(0);  // the holder's buffer stays usable
  EXPECT_EQ(s.lines.size(), 1u);
  EXPECT_TRUE(s.done);
}

// Records every push; can be told to fail.
class FakePusher final : public LogPusher {
 public:
  struct push {
    std::vector<std::string> texts;
    bool done;
  };
  Status PushLogLines(const Context&, std::string_view runnerID, std::string_view attemptID,
                      const std::vector<LogLine>& lines, bool done) override {
    // Pushes arrive on the flusher thread, or on the thread calling Close, while the test polls
    // Count.
    std::lock_guard l(mu);
    runner = runnerID;
    attempt = attemptID;
    // Recorded before the failure check, so rejected pushes count in Pushes and Count too.
    pushes.push_back({Texts(lines), done});
    if (fail_next > 0) {
      --fail_next;
      return Fail("status=500");
    }
    return {};
  }
  // Returns a copy, so the caller can inspect it after the lock is released.
  std::vector<push> Pushes() {
    std::lock_guard l(mu);
    return pushes;
  }
  size_t Count() {
    std::lock_guard l(mu);
    return pushes.size();
  }

  std::mutex mu;
  std::vector<push> pushes;
  std::string runner, attempt;
  // How many of the next pushes to reject. Tests set it without mu, so that must happen while no
  // push can be reading it: before the forwarder exists, or with nothing pending.
  int fail_next = 0;
};

// Both objects are shared with the forwarder, so a test can still read them after Close.
struct ForwarderFixture {
  std::shared_ptr<FakePusher> pusher = std::make_shared<FakePusher>();
  std::shared_ptr<MemoryLogWriter> logs = std::make_shared<MemoryLogWriter>();
  LogForwarderOptions Opts(Duration interval) {
    LogForwarderOptions o;
    o.flush_interval = interval;
    o.log = Logger(logs, LogLevel::kDebug);
    return o;
  }
};

TEST(LogForwarderTest, FastLinesGoInBatchesOfAboutAHundred) {
  ForwarderFixture f;
  // A long tick: only the batch-size wake-ups can push before Close.
  auto fwd = NewLogForwarder(f.pusher, "r1", "a1", f.Opts(1h));
  for (int i = 0; i < 250; ++i) fwd->Append(Line(std::to_string(i)));
  // Close alone would deliver all 250 lines, so a push has to be seen first to prove the wake-up
  // at 100 pending lines works.
  ASSERT_TRUE(Eventually([&] { return f.pusher->Count() >= 1; }));
  fwd->Close();
  auto pushes = f.pusher->Pushes();
  size_t total = 0;
  for (size_t i = 0; i < pushes.size(); ++i) {
    EXPECT_EQ(pushes[i].done, i + 1 == pushes.size());
    // Flusher and Close both take at most 100 from the front, and Close sets done only once
    // nothing is left: 100, 100, then 50 with done.
    if (!pushes[i].done) {
      EXPECT_GE(pushes[i].texts.size(), 100u);
    }
    total += pushes[i].texts.size();
  }
  EXPECT_LE(pushes.size(), 3u);  // two batches and the final push, not one push per line
  EXPECT_EQ(total, 250u);
  EXPECT_EQ(pushes.front().texts.front(), "0");
  EXPECT_EQ(f.pusher->runner, "r1");
  EXPECT_EQ(f.pusher->attempt, "a1");
}

TEST(LogForwarderTest, BacklogGoesOutInBatchesOfAtMostBatchSizeInOrder) {
  ForwarderFixture f;
  auto o = f.Opts(1h);
  o.batch_size = 10;
  auto fwd = NewLogForwarder(f.pusher, "r1", "a1", o);
  for (int i = 0; i < 95; ++i) fwd->Append(Line(std::to_string(i)));
  // How many batches the flusher sends before this depends on timing. Order holds anyway, because
  // Close waits for the flusher to end before taking the rest from the front.
  fwd->Close();
  auto pushes = f.pusher->Pushes();
  std::vector<std::string> all;
  for (size_t i = 0; i < pushes.size(); ++i) {
    EXPECT_LE(pushes[i].texts.size(), 10u);
    EXPECT_EQ(pushes[i].done, i + 1 == pushes.size());
    all.insert(all.end(), pushes[i].texts.begin(), pushes[i].texts.end());
  }
  ASSERT_EQ(all.size(), 95u);
  for (int i = 0; i < 95; ++i) EXPECT_EQ(all[i], std::to_string(i));
}

TEST(LogForwarderTest, SingleLineIsPushedAtTheNextTick) {
  ForwarderFixture f;
  auto fwd = NewLogForwarder(f.pusher, "r1", "a1", f.Opts(20ms));
  fwd->Append(Line("hello"));
  // One line is far below the batch size of 100, so only the tick can send it.
  ASSERT_TRUE(Eventually([&] { return f.pusher->Count() == 1; }));
  auto p = f.pusher->Pushes().at(0);
  EXPECT_EQ(p.texts, (std::vector<std::string>{"hello"}));
  EXPECT_FALSE(p.done);
  // Idle ticks push nothing.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(f.pusher->Count(), 1u);
  fwd->Close();
}

TEST(LogForwarderTest, CloseSendsOneEmptyDonePushAndDropsLaterLines) {
  ForwarderFixture f;
  auto fwd = NewLogForwarder(f.pusher, "r1", "a1", f.Opts(10ms));
  fwd->Close();
  fwd->Close();
  fwd->Append(Line("late"));
  // Long enough for several 10ms ticks, so a flusher still running or a queued "late" would show
  // up as a second push.
  std::this_thread::sleep_for(30ms);
  auto pushes = f.pusher->Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(pushes[0].texts.empty());
  EXPECT_TRUE(pushes[0].done);
}

TEST(LogForwarderTest, CloseCarriesPendingLinesWithDone) {
  ForwarderFixture f;
  auto fwd = NewLogForwarder(f.pusher, "r1", "a1", f.Opts(1h));
  fwd->Append(Line("a"));
  fwd->Append(Line("b"));
  fwd->Close();
  auto pushes = f.pusher->Pushes();
  // The first batch empties the queue, so the lines and the done flag travel in one push rather
  // than being followed by an empty one.
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(pushes[0].done);
}

TEST(LogForwarderTest, RejectedBatchIsLoggedAndNotRetried) {
  ForwarderFixture f;
  f.pusher->fail_next = 1;
  auto fwd = NewLogForwarder(f.pusher, "r1", "a1", f.Opts(10ms));
  fwd->Append(Line("old"));
  ASSERT_TRUE(Eventually([&] { return f.pusher->Count() == 1; }));
  fwd->Append(Line("new"));
  ASSERT_TRUE(Eventually([&] { return f.pusher->Count() == 2; }));
  // A failed batch put back in the queue would show "old" here again.
  EXPECT_EQ(f.pusher->Pushes()[1].texts, (std::vector<std::string>{"new"}));
  // The warning is already written: the flusher logs a failed push before it can start the next
  // one, and the second push has been seen.
  auto warn = LogRecords(*f.logs, "log forwarder flush failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["attempt_id"], "a1");
  EXPECT_EQ(warn[0]["lines"], 1);
  EXPECT_EQ(warn[0]["err"], "status=500");

  f.pusher->fail_next = 1;
  // The final push runs inside Close on this thread, so its warning exists on return. It has its
  // own message, separate from the one for ordinary batches.
  fwd->Close();
  auto final_warn = LogRecords(*f.logs, "log forwarder final flush failed");
  ASSERT_EQ(final_warn.size(), 1u);
  EXPECT_EQ(final_warn[0]["err"], "status=500");
}

TEST(LogForwarderTest, PendingBytesAreBoundedWhileThePusherLags) {
  ForwarderFixture f;
  auto o = f.Opts(1h);
  o.max_pending_bytes = 10;
  // Above the number of lines sent, and with a one-hour tick, so nothing leaves the queue before
  // Close.
  o.batch_size = 1000;
  auto fwd = NewLogForwarder(f.pusher, "r1", "a1", o);
  // The first two lines bring the pending text to 8 bytes; a third would make 12, over the limit
  // of 10, so it and the two after it are dropped.
  for (int i = 0; i < 5; ++i) fwd->Append(Line("abcd"));
  fwd->Close();
  auto pushes = f.pusher->Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].texts.size(), 2u);
  // The flusher sees the closed flag before it takes the drop count, so Close reports all three
  // drops in a single record.
  auto dropped = LogRecords(*f.logs, "log forwarder dropped lines");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["lines"], 3);
}

}  // namespace
}  // namespace pellora::runner
