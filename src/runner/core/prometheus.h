#pragma once
// Operator metrics for GET /metrics on the agent's own server, in the Prometheus text format 0.0.4.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runner/core/metrics.h"

namespace pellora::runner {

struct AgentRuntimeGauges {
  int64_t activeLeases = 0;
  bool signalConnected = false;
  std::string signalDriver;  // empty when no subscriber runs
  uint64_t signalReconnects = 0;
  std::map<std::string, uint64_t> attemptsFinishedByStatus;  // "SUCCEEDED" -> 3, ...
};

// The snapshot's metrics with dots turned into underscores (agent_host_cpu_percent), then the
// runtime gauges. Non-finite values are written as NaN/+Inf/-Inf, as the format allows.
std::string RenderPrometheusMetrics(const RunnerMetricSnapshot& snap, const AgentRuntimeGauges& g);

}  // namespace pellora::runner
