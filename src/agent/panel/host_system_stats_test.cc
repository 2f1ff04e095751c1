#include "agent/panel/host_system_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace pellora::agent {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A source whose every reading succeeds with fixed figures; tests break the parts they need.
HostStatsSource FixedSource(const FakeClock* clock) {
  HostStatsSource src;
  src.clock = clock;
  src.host_memory = [](const Context&) -> Result<HostMemoryStats> { return HostMemoryStats{1000, 250, 25}; };
  src.host_cpu_percent = [](const Context&) -> Result<double> { return 12.5; };
  src.live_tasks = [] { return int64_t{7}; };
  src.pid = [] { return int64_t{4242}; };
  src.open_process = [](const Context&, int64_t) -> Result<HostStatsSource::Process> {
    HostStatsSource::Process p;
    p.rss_bytes = [](const Context&) -> Result<uint64_t> { return uint64_t{2048}; };
    p.cpu_percent = [](const Context&) -> Result<double> { return 3.0; };
    return p;
  };
  return src;
}

SysTime At(int64_t unix_seconds) { return SysTime(std::chrono::seconds(unix_seconds)); }

TEST(HostSystemStatsTest, CollectsEveryPart) {
  FakeClock clock(At(1767225600));
  HostSystemStats s = CollectHostSystemStats(Context::Background(), 2s, FixedSource(&clock));
  ASSERT_TRUE(s.checked_at.has_value());
  EXPECT_EQ(*s.checked_at, At(1767225600));
  EXPECT_EQ(s.memory_total_bytes, 1000u);
  EXPECT_EQ(s.memory_used_bytes, 250u);
  EXPECT_EQ(s.memory_used_percent, 25);
  EXPECT_EQ(s.cpu_percent, 12.5);
  EXPECT_EQ(s.process_rss_bytes, 2048u);
  EXPECT_EQ(s.process_cpu_percent, 3.0);
  EXPECT_EQ(s.process_goroutines, 7);
  EXPECT_EQ(s.process_pid, 4242);
  EXPECT_EQ(s.collection_error_msg, "");
  EXPECT_EQ(DumpJson(HostSystemStatsJson(s)),
            R"({"checkedAt":"2026-01-01T00:00:00Z","cpuPercent":12.5,"memoryUsedPercent":25.0,)"
            R"("memoryUsedBytes":250,"memoryTotalBytes":1000,"processRssBytes":2048,"processCpuPercent":3.0,)"
            R"("processGoroutines":7,"processPid":4242})");
}

TEST(HostSystemStatsTest, FailedPartsStayZeroAndTheirErrorsJoinInOrder) {
  FakeClock clock;
  HostStatsSource src = FixedSource(&clock);
  src.host_memory = [](const Context&) -> Result<HostMemoryStats> { return Fail("no meminfo"); };
  src.open_process = [](const Context&, int64_t) -> Result<HostStatsSource::Process> { return Fail("gone"); };
  src.live_tasks = [] { return int64_t{0}; };
  HostSystemStats s = CollectHostSystemStats(Context::Background(), 2s, src);
  EXPECT_EQ(s.collection_error_msg, "virtual memory: no meminfo; process info: gone");
  EXPECT_EQ(s.memory_total_bytes, 0u);
  EXPECT_EQ(s.process_rss_bytes, 0u);
  EXPECT_EQ(s.process_cpu_percent, 0);
  EXPECT_EQ(s.cpu_percent, 12.5);
  EXPECT_EQ(s.process_goroutines, 1);  // never less than one
  EXPECT_EQ(
      DumpJson(HostSystemStatsJson(s)).find(R"("collectionError":"virtual memory: no meminfo; process info: gone")") !=
          std::string::npos,
      true);

  src = FixedSource(&clock);
  src.host_cpu_percent = [](const Context&) -> Result<double> { return Fail("no stat"); };
  src.open_process = [](const Context&, int64_t) -> Result<HostStatsSource::Process> {
    HostStatsSource::Process p;
    p.rss_bytes = [](const Context&) -> Result<uint64_t> { return Fail("statm"); };
    p.cpu_percent = [](const Context&) -> Result<double> { return Fail("stat"); };
    return p;
  };
  s = CollectHostSystemStats(Context::Background(), 2s, src);
  EXPECT_EQ(s.collection_error_msg, "cpu percent: no stat; process rss: statm; process cpu: stat");
}

// Raw readings can be NaN or infinite (a zero interval, a clock step); the stored figures and the
// JSON never are.
TEST(HostSystemStatsTest, NonFiniteAndNegativeReadingsAreStoredAsZero) {
  FakeClock clock;
  HostStatsSource src = FixedSource(&clock);
  src.host_memory = [](const Context&) -> Result<HostMemoryStats> { return HostMemoryStats{0, 0, kNaN}; };
  src.host_cpu_percent = [](const Context&) -> Result<double> { return kInf; };
  src.open_process = [](const Context&, int64_t) -> Result<HostStatsSource::Process> {
    HostStatsSource::Process p;
    p.rss_bytes = [](const Context&) -> Result<uint64_t> { return uint64_t{1}; };
    p.cpu_percent = [](const Context&) -> Result<double> { return -5; };
    return p;
  };
  HostSystemStats s = CollectHostSystemStats(Context::Background(), 2s, src);
  EXPECT_EQ(s.memory_used_percent, 0);
  EXPECT_EQ(s.cpu_percent, 0);
  EXPECT_EQ(s.process_cpu_percent, 0);
  std::string text = DumpJson(HostSystemStatsJson(s));
  EXPECT_EQ(text.find("null"), std::string::npos) << text;

  // A record filled by hand is sanitized when written too.
  HostSystemStats raw;
  raw.cpu_percent = kNaN;
  EXPECT_EQ(DumpJson(HostSystemStatsJson(raw)).find("null"), std::string::npos);
}

TEST(HostSystemStatsTest, EveryReadingRunsUnderTheLimit) {
  FakeClock clock;
  HostStatsSource src = FixedSource(&clock);
  bool limited = false;
  src.host_memory = [&](const Context& ctx) -> Result<HostMemoryStats> {
    limited = ctx.Deadline().has_value();
    ctx.Wait();  // a hung query
    return Fail(ctx.Err().value_or(Error("?")));
  };
  HostSystemStats s = CollectHostSystemStats(Context::Background(), 20ms, src);
  EXPECT_TRUE(limited);
  EXPECT_TRUE(HasPrefix(s.collection_error_msg, "virtual memory: ")) << s.collection_error_msg;
}

TEST(HostSystemStatsTest, AppendStatsError) {
  EXPECT_EQ(AppendStatsError("", "  a "), "a");
  EXPECT_EQ(AppendStatsError("a", "  "), "a");
  EXPECT_EQ(AppendStatsError(" ", "b"), "b");
  EXPECT_EQ(AppendStatsError("a", "b"), "a; b");
}

TEST(HostSystemStatsTest, TrendKeepsTheNewest45AndZeroesBadSamples) {
  TrendSeries t;
  for (int i = 1; i <= 45; ++i) t.Add(i);
  EXPECT_EQ(t.Size(), 45u);
  t.Add(46);  // the 46th drops the first
  auto v = t.Values();
  ASSERT_EQ(v.size(), 45u);
  EXPECT_EQ(v.front(), 2);
  EXPECT_EQ(v.back(), 46);
  t.Add(kNaN);
  t.Add(-1);
  t.Add(kInf);
  v = t.Values();
  EXPECT_EQ(v[42], 0);
  EXPECT_EQ(v[43], 0);
  EXPECT_EQ(v[44], 0);
  EXPECT_EQ(v.front(), 5);
}

TEST(HostSystemStatsTest, PlatformReadingsOfThisProcess) {
  HostSystemStats s = CollectHostSystemStats(Context::Background(), 2s);
  EXPECT_EQ(s.process_pid, CurrentProcessID());
  EXPECT_GE(s.process_goroutines, 1);
  EXPECT_GT(s.process_rss_bytes, 0u) << s.collection_error_msg;
}

}  // namespace
}  // namespace pellora::agent
