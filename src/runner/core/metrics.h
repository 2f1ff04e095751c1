#pragma once
// Host and process gauges of the runner, and their two export encodings.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/host_stats.h"

namespace pellora::runner {

struct RunnerMetric {
  std::string Name;
  std::string Unit;  // "count", "bytes" or "percent"; left out of JSON when empty
  std::string Type;  // "gauge" or "counter"; left out of JSON when empty
  double Value = 0;
  SysTime CapturedAt{};
  std::map<std::string, std::string> Attributes;  // left out of JSON when empty
};

inline constexpr const char* kMetricsServiceName = "pellora-agent";

struct RunnerMetricSnapshot {
  std::map<std::string, std::string> Resource;
  std::vector<RunnerMetric> Metrics;
};

// Takes one snapshot; readings that fail or exceed `timeout` (0 or less: 2 s) are left out.
// Never waits for a CPU sampling interval.
RunnerMetricSnapshot CollectRunnerMetricSnapshot(Duration timeout);

// Where a snapshot's readings come from; the defaults read this host and process. Tests replace
// single readings to see how the snapshot copes without them.
struct RunnerMetricSources {
  std::function<int64_t()> threadCount;
  std::function<Result<HostMemoryStats>(const Context&)> hostMemory;
  std::function<Result<double>(const Context&)> hostCPUPercent;
  // Opens the process for statistics; the two readers below are used only after it succeeded.
  std::function<Status(const Context&)> openProcess;
  std::function<Result<uint64_t>(const Context&)> processRSS;
  std::function<Result<double>(const Context&)> processCPUPercent;
};
RunnerMetricSources DefaultRunnerMetricSources();
RunnerMetricSnapshot CollectRunnerMetricSnapshot(Duration timeout, const RunnerMetricSources& sources);

// {"name","unit"?,"type"?,"value","capturedAt","attributes"?}
OrderedJson RunnerMetricJson(const RunnerMetric& m);
// The JSON export document: "resource" (left out when empty) and "metrics". Metrics whose value
// is not finite are left out, since JSON has no form for them.
std::string reportRunnerMetricsJSONBody(const std::map<std::string, std::string>& resource,
                                        const std::vector<RunnerMetric>& metrics);

// The OTLP metrics-service export request, serialised; `now` stamps metrics without a capture time.
// Attribute keys and values are trimmed, blank keys dropped and the rest sorted by key.
Result<std::string> EncodeOTLPMetricsExportRequest(std::string_view runnerID,
                                                   const std::map<std::string, std::string>& resource,
                                                   const std::vector<RunnerMetric>& metrics,
                                                   SysTime now = SystemClock::Instance().Now());

}  // namespace pellora::runner
