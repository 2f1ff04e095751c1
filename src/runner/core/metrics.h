#pragma once
// Host and process gauges of the runner, and their two export encodings.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/otlp_metrics.pb.h"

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
RunnerMetricSnapshot collectRunnerMetricSnapshot(Duration timeout);

// {"name","unit"?,"type"?,"value","capturedAt","attributes"?}
OrderedJson RunnerMetricJson(const RunnerMetric& m);
// The JSON export document: "resource" (left out when empty) and "metrics". Metrics whose value
// is not finite are left out, since JSON has no form for them.
std::string reportRunnerMetricsJSONBody(const std::map<std::string, std::string>& resource,
                                        const std::vector<RunnerMetric>& metrics);

// The OTLP metrics-service export request; `now` stamps metrics without a capture time.
otlp::ExportMetricsServiceRequest buildOTLPMetricsExportRequest(
    std::string_view runnerID, const std::map<std::string, std::string>& resource,
    const std::vector<RunnerMetric>& metrics, SysTime now = SystemClock::Instance().Now());
// One string-valued key-value per non-blank trimmed key, sorted by key.
std::vector<otlp::KeyValue> stringMapToOTLPAttributes(const std::map<std::string, std::string>& attrs);

}  // namespace pellora::runner
