#pragma once
// Host and own-process statistics: memory, CPU and thread counts (Linux: /proc; macOS: mach;
// elsewhere what POSIX offers: sysconf and ps).
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace pellora {

// The reading does not exist on this platform.
struct NotAvailableError {};

struct HostMemoryStats {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;  // total minus what is available to new programs
  double UsedPercent = 0;  // UsedBytes / TotalBytes * 100
};
Result<HostMemoryStats> ReadHostMemory(const Context& ctx);

// Cumulative CPU time of all processors since boot, in the platform's ticks.
struct HostCPUTimes {
  uint64_t Busy = 0;
  uint64_t Total = 0;
};
Result<HostCPUTimes> ReadHostCPUTimes(const Context& ctx);

// Whole-host CPU busy percent (all processors together) between two readings.
double HostCPUPercentBetween(const HostCPUTimes& prev, const HostCPUTimes& cur);

// Busy percent since this sampler's previous reading, never waiting for an interval; the first
// reading compares with boot. Each caller that wants its own interval keeps its own sampler.
// Safe for concurrent use.
class HostCPUSampler {
 public:
  Result<double> Percent(const Context& ctx);

 private:
  std::mutex mu_;
  std::optional<HostCPUTimes> prev_;
};

// The process id of this process.
int64_t CurrentProcessID();
// Live threads of this process (at least 1); nullopt where the platform cannot count them.
std::optional<int64_t> ProcessThreadCount();

// Statistics of one process, opened by id.
class ProcessStats {
 public:
  // Fails when no process with that id can be inspected.
  static Result<ProcessStats> Open(const Context& ctx, int64_t pid);
  int64_t PID() const { return pid_; }
  // Resident set size in bytes.
  Result<uint64_t> RSSBytes(const Context& ctx) const;
  // 100 x (user + system CPU time) / seconds since the process started: a lifetime average,
  // percent of one core.
  Result<double> CPUPercent(const Context& ctx) const;

 private:
  explicit ProcessStats(int64_t pid) : pid_(pid) {}
  int64_t pid_ = 0;
};

}  // namespace pellora
