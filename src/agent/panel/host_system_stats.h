#pragma once
// Host and agent-process load as the desktop shows it, and the short trend series kept of it.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/host_stats.h"

namespace pellora::agent {

struct HostSystemStats {
  std::optional<SysTime> checked_at;  // UTC; nullopt is the zero time
  double cpu_percent = 0;
  double memory_used_percent = 0;
  uint64_t memory_used_bytes = 0;
  uint64_t memory_total_bytes = 0;
  uint64_t process_rss_bytes = 0;
  double process_cpu_percent = 0;
  int64_t process_goroutines = 0;  // at least 1 once collected
  int64_t process_pid = 0;
  std::string collection_error_msg;
};
// {"checkedAt","cpuPercent",...,"processPid","collectionError"(omitted when empty)}
OrderedJson HostSystemStatsJson(const HostSystemStats& s);

// The old text, "; ", the new one; blank parts drop out.
std::string AppendStatsError(std::string_view old_text, std::string_view new_text);

// A figure that is not finite or is negative becomes 0: the state JSON must stay valid for
// strict decoders, which reject NaN and infinities.
double SanitizeStat(double v);

// Where the collector reads the operating system; the defaults are the platform readings.
struct HostStatsSource {
  std::function<Result<HostMemoryStats>(const Context&)> host_memory;
  std::function<Result<double>(const Context&)> host_cpu_percent;  // since the previous call
  std::function<int64_t()> live_tasks;
  std::function<int64_t()> pid;
  // Opens the own process; the returned readers give its resident bytes and CPU percent.
  struct Process {
    std::function<Result<uint64_t>(const Context&)> rss_bytes;
    std::function<Result<double>(const Context&)> cpu_percent;
  };
  std::function<Result<Process>(const Context&, int64_t pid)> open_process;
  const Clock* clock = &SystemClock::Instance();
};
// The platform's readings; the host CPU percent is measured since the previous collection of
// any desktop caller in this process.
HostStatsSource PlatformHostStatsSource();

// Never fails as a whole: parts that fail stay 0 and their errors are joined into
// collection_error_msg. Every reading runs under one context limited to `limit`. The stored
// figures are sanitized (SanitizeStat).
HostSystemStats CollectHostSystemStats(const Context& ctx, Duration limit,
                                       const HostStatsSource& src = PlatformHostStatsSource());

// A series of at most kMaxTrendSamples figures, oldest first.
inline constexpr size_t kMaxTrendSamples = 45;
class TrendSeries {
 public:
  // Appends the sanitized figure and drops the oldest past the limit.
  void Add(double v);
  std::vector<double> Values() const { return {values_.begin(), values_.end()}; }
  size_t Size() const { return values_.size(); }

 private:
  std::deque<double> values_;
};

}  // namespace pellora::agent
