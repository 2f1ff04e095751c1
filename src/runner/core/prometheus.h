#pragma once
// Operator metrics for GET /metrics on the agent's own server, in the Prometheus text format 0.0.4:
// process-wide counters and histograms that the hot paths bump with relaxed atomics, the host and
// process gauges of a snapshot, and the work loop's runtime gauges.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "runner/core/metrics.h"

namespace pellora::runner {

// Fixed upper bounds (ascending, finite); the +Inf bucket is implied. Observe is lock-free.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Reading {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  Reading Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative; last is +Inf
  std::atomic<uint64_t> sumBits_{0};                 // a double's bits, added by compare-exchange
};

enum class PollResult { kLease, kEmpty, kRateLimited, kError };

struct AgentCounters {
  AgentCounters();

  std::atomic<uint64_t> attemptsStarted{0};
  std::atomic<uint64_t> polls[4]{};  // by PollResult
  std::atomic<uint64_t> heartbeatFailures{0};
  std::atomic<uint64_t> metricsReportFailures{0};
  std::atomic<uint64_t> logLinesForwarded{0};
  std::atomic<uint64_t> logBytesForwarded{0};
  std::atomic<uint64_t> artifactBytesUploaded{0};
  Histogram attemptDurationSeconds;
  Histogram leaseToContainerStartSeconds;

  void CountPoll(PollResult r) { polls[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed); }
  // Once per attempt, so a lock is cheap enough; statuses are few.
  void AttemptFinished(std::string_view status, double durationSeconds);
  std::map<std::string, uint64_t> FinishedByStatus() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> finished_;
};

// The process's counters: they outlive work-loop restarts, as a Prometheus counter should.
AgentCounters& ProcessCounters();

inline void CountAdd(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
inline double SecondsSince(SteadyTime t) { return std::chrono::duration<double>(SteadyNow() - t).count(); }

struct AgentRuntimeGauges {
  int64_t activeLeases = 0;
  bool signalConnected = false;
  std::string signalDriver;  // empty when no subscriber runs
  uint64_t signalReconnects = 0;
  std::map<std::string, uint64_t> attemptsFinishedByStatus;  // this work loop's; kept for its callers
};

// The snapshot's metrics as pellora_ gauges (agent.host.cpu.percent -> pellora_host_cpu_percent),
// the runtime gauges, the counters and pellora_build_info. Non-finite values are written as
// NaN/+Inf/-Inf, as the format allows.
std::string RenderPrometheusMetrics(const RunnerMetricSnapshot& snap, const AgentRuntimeGauges& g,
                                    const AgentCounters& counters = ProcessCounters(),
                                    std::string_view version = PELLORA_VERSION);

}  // namespace pellora::runner
