/*
 * Turns cumulative host CPU counters into a busy percentage over an interval, with each sampler
 * keeping its last successful reading as the start of the next interval.
 */
#include "platform/host_stats.h"

namespace pellora {

double HostCPUPercentBetween(const HostCPUTimes& prev, const HostCPUTimes& cur) {
  if (cur.Busy <= prev.Busy) return 0;
  // Busy has risen here, so a stalled total counts as full load, and the division below never sees
  // zero.
  if (cur.Total <= prev.Total) return 100;
  double pct = static_cast<double>(cur.Busy - prev.Busy) / static_cast<double>(cur.Total - prev.Total) * 100.0;
  if (pct < 0) return 0;
  if (pct > 100) return 100;
  return pct;
}

Result<double> HostCPUSampler::Percent(const Context& ctx) {
  auto cur = ReadHostCPUTimes(ctx);
  if (!cur) return Fail(cur.error());
  std::lock_guard lock(mu_);
  HostCPUTimes prev = prev_.value_or(HostCPUTimes{});
  prev_ = *cur;
  return HostCPUPercentBetween(prev, *cur);
}

}  // namespace pellora
