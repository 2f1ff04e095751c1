/*
 * Checks host and process readings on the live machine, and the percentage arithmetic on fixed
 * counter pairs. Live figures change between runs, so they are held only to bounds and to
 * agreement with each other. The memory and sampler tests skip when the platform reports
 * NotAvailableError.
 */
#include "platform/host_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/task_group.h"

namespace pellora {
namespace {

// Readings this platform does not offer are skipped, with the reason.
#define SKIP_IF_NOT_AVAILABLE(r) \
  if (!(r).has_value() && (r).error().Is<NotAvailableError>()) GTEST_SKIP() << (r).error().Text()

TEST(HostStatsTest, HostMemoryIsConsistent) {
  auto m = ReadHostMemory(Context::Background());
  SKIP_IF_NOT_AVAILABLE(m);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_GT(m->TotalBytes, 0u);
  EXPECT_LE(m->UsedBytes, m->TotalBytes);
  EXPECT_GE(m->UsedPercent, 0);
  EXPECT_LE(m->UsedPercent, 100);
  EXPECT_NEAR(m->UsedPercent, 100.0 * static_cast<double>(m->UsedBytes) / static_cast<double>(m->TotalBytes), 1e-9);
}

TEST(HostStatsTest, CPUPercentBetweenReadings) {
  struct Case {
    HostCPUTimes prev, cur;
    double want;
  } cases[] = {
      {{100, 1000}, {150, 1100}, 50},
      {{100, 1000}, {100, 1100}, 0},   // nothing busy
      {{100, 1000}, {90, 1100}, 0},    // counter went backwards
      {{100, 1000}, {150, 1000}, 100}, // busy grew but total did not
      {{0, 0}, {250, 1000}, 25},       // first reading: since boot
  };
  // In the first case busy grows by 50 while total grows by 100, which gives 50.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(HostCPUPercentBetween(c.prev, c.cur), c.want);
  }
}

TEST(HostStatsTest, SamplerNeverWaits) {
  // The first pass compares with zero counters. Later passes follow at once, when the counters may
  // not have moved, and must still give a value from 0 to 100.
  HostCPUSampler s;
  for (int i = 0; i < 3; ++i) {
    auto p = s.Percent(Context::Background());
    SKIP_IF_NOT_AVAILABLE(p);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_GE(*p, 0);
    EXPECT_LE(*p, 100);
  }
}

TEST(HostStatsTest, EndedContextFailsEveryReading) {
  // Cancelling comes before the calls, and the process id is this process's own, so the ended
  // context is what must make them fail.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ReadHostMemory(ctx).has_value());
  EXPECT_FALSE(ReadHostCPUTimes(ctx).has_value());
  EXPECT_FALSE(ProcessStats::Open(ctx, CurrentProcessID()).has_value());
}

TEST(HostStatsTest, OwnProcess) {
  auto p = ProcessStats::Open(Context::Background(), CurrentProcessID());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto rss = p->RSSBytes(Context::Background());
  ASSERT_TRUE(rss.has_value()) << rss.error().Text();
  EXPECT_GT(*rss, 1024u * 1024u);

  // Burn some CPU so the lifetime average is above zero.
  volatile uint64_t x = 0;
  // Where CPU time is counted in 10 ms ticks, 50 ms of spinning is about five ticks, enough to
  // show up.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  auto cpu = p->CPUPercent(Context::Background());
  ASSERT_TRUE(cpu.has_value()) << cpu.error().Text();
  EXPECT_GT(*cpu, 0);

  // Zero is never a valid id to open, and the id below lies far above the largest pid Linux hands
  // out.
  EXPECT_FALSE(ProcessStats::Open(Context::Background(), 0).has_value());
  EXPECT_FALSE(ProcessStats::Open(Context::Background(), 999999999).has_value());
}

TEST(HostStatsTest, ThreadCountSeesLiveThreads) {
  const std::optional<int64_t> counted = ProcessThreadCount();
  if (!counted) GTEST_SKIP() << "this platform does not count threads";
  const int64_t before = *counted;
  EXPECT_GE(before, 1);
  auto [release, releaseAll] = WithCancel(Context::Background());
  std::atomic<int> started{0};
  TaskGroup g;
  for (int i = 0; i < 3; ++i) {
    g.Go("idle", [&] {
      started.fetch_add(1);
      release.Wait();
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  // All three tasks have started and stay parked in release.Wait(), so they must be counted before
  // the release.
  EXPECT_GE(ProcessThreadCount().value_or(0), before + 3);
  // The release has to precede g.Wait(), which would otherwise wait for tasks that never finish.
  releaseAll();
  g.Wait();
}

}  // namespace
}  // namespace pellora
