#include "agent/panel/host_system_stats.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace pellora::agent {

namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

double SanitizeStat(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

OrderedJson HostSystemStatsJson(const HostSystemStats& s) {
  OrderedJson j = OrderedJson::object();
  j["checkedAt"] = s.checked_at ? FormatRFC3339Nano(*s.checked_at) : kZeroTime;
  j["cpuPercent"] = SanitizeStat(s.cpu_percent);
  j["memoryUsedPercent"] = SanitizeStat(s.memory_used_percent);
  j["memoryUsedBytes"] = s.memory_used_bytes;
  j["memoryTotalBytes"] = s.memory_total_bytes;
  j["processRssBytes"] = s.process_rss_bytes;
  j["processCpuPercent"] = SanitizeStat(s.process_cpu_percent);
  j["processGoroutines"] = s.process_goroutines;
  j["processPid"] = s.process_pid;
  if (!s.collection_error_msg.empty()) j["collectionError"] = s.collection_error_msg;
  return j;
}

std::string AppendStatsError(std::string_view old_text, std::string_view new_text) {
  std::string_view add = TrimSpace(new_text);
  if (add.empty()) return std::string(old_text);
  if (TrimSpace(old_text).empty()) return std::string(add);
  return std::string(old_text) + "; " + std::string(add);
}

HostStatsSource PlatformHostStatsSource() {
  HostStatsSource src;
  src.host_memory = [](const Context& ctx) { return ReadHostMemory(ctx); };
  src.host_cpu_percent = [](const Context& ctx) {
    // One sampler for the desktop, apart from the metrics task's, so each keeps its interval.
    static HostCPUSampler sampler;
    return sampler.Percent(ctx);
  };
  src.live_tasks = [] { return ProcessThreadCount().value_or(1); };
  src.pid = [] { return CurrentProcessID(); };
  src.open_process = [](const Context& ctx, int64_t pid) -> Result<HostStatsSource::Process> {
    auto p = ProcessStats::Open(ctx, pid);
    if (!p) return Fail(p.error());
    HostStatsSource::Process out;
    out.rss_bytes = [p = *p](const Context& c) { return p.RSSBytes(c); };
    out.cpu_percent = [p = *p](const Context& c) { return p.CPUPercent(c); };
    return out;
  };
  return src;
}

HostSystemStats CollectHostSystemStats(const Context& parent, Duration limit, const HostStatsSource& src) {
  auto [ctx, cancel] = WithTimeout(parent, limit);
  CancelOnExit guard(cancel);

  HostSystemStats s;
  s.checked_at = src.clock->Now();
  s.process_goroutines = std::max<int64_t>(src.live_tasks ? src.live_tasks() : 1, 1);
  s.process_pid = src.pid ? src.pid() : 0;

  if (auto m = src.host_memory(ctx)) {
    s.memory_used_percent = SanitizeStat(m->UsedPercent);
    s.memory_used_bytes = m->UsedBytes;
    s.memory_total_bytes = m->TotalBytes;
  } else {
    s.collection_error_msg = AppendStatsError(s.collection_error_msg, "virtual memory: " + m.error().Text());
  }

  if (auto c = src.host_cpu_percent(ctx)) {
    s.cpu_percent = SanitizeStat(*c);
  } else {
    s.collection_error_msg = AppendStatsError(s.collection_error_msg, "cpu percent: " + c.error().Text());
  }

  auto proc = src.open_process(ctx, s.process_pid);
  if (!proc) {
    s.collection_error_msg = AppendStatsError(s.collection_error_msg, "process info: " + proc.error().Text());
    return s;
  }
  if (auto rss = proc->rss_bytes(ctx)) {
    s.process_rss_bytes = *rss;
  } else {
    s.collection_error_msg = AppendStatsError(s.collection_error_msg, "process rss: " + rss.error().Text());
  }
  if (auto cpu = proc->cpu_percent(ctx)) {
    s.process_cpu_percent = SanitizeStat(*cpu);
  } else {
    s.collection_error_msg = AppendStatsError(s.collection_error_msg, "process cpu: " + cpu.error().Text());
  }
  return s;
}

void TrendSeries::Add(double v) {
  values_.push_back(SanitizeStat(v));
  while (values_.size() > kMaxTrendSamples) values_.pop_front();
}

}  // namespace pellora::agent
