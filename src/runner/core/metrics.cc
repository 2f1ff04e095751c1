/*
 * Collects gauges about this host and process, and encodes metrics either as a JSON document or as
 * an OTLP protobuf request. A snapshot asks replaceable source functions for its readings under
 * one shared deadline and drops those that fail, so callers get a shorter list and not an error.
 * The encoders are separate from collection and take a resource map and a metric list, such as a
 * snapshot holds. State that outlives a snapshot is the host CPU sampler and the flag and mutex
 * around the first process reading.
 */
#include "runner/core/metrics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/text.h"
#include "runner/core/proto_wire.h"

namespace pellora::runner {

namespace {

constexpr Duration kDefaultSnapshotTimeout = 2s;

// The previous host CPU reading of the metrics task, so every snapshot covers its own interval.
HostCPUSampler& MetricsCPUSampler() {
  static HostCPUSampler s;
  return s;
}

// Guards the first reading of the process statistics in the life of the process.
std::mutex processStatsInitMu;
std::atomic<bool> processStatsInitialised{false};

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

uint64_t UnixNanos(SysTime t) {
  int64_t n = t.time_since_epoch().count();
  // Clamps times before the epoch to 0, as a cast would wrap -5 to a huge unsigned number; the
  // encoder then leaves the time out.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

}  // namespace

RunnerMetricSources DefaultRunnerMetricSources() {
  RunnerMetricSources s;
  s.threadCount = [] { return ProcessThreadCount().value_or(1); };
  s.hostMemory = ReadHostMemory;
  s.hostCPUPercent = [](const Context& ctx) { return MetricsCPUSampler().Percent(ctx); };
  // The process is opened once per snapshot; the readers share the handle.
  auto proc = std::make_shared<std::optional<ProcessStats>>();
  // Has to run before the two readers below, since it fills the holder that the three closures
  // share. Calling DefaultRunnerMetricSources again makes a new holder, so separate snapshots
  // taken with the defaults don't share a handle.
  s.openProcess = [proc](const Context& ctx) -> Status {
    auto p = ProcessStats::Open(ctx, CurrentProcessID());
    if (!p) return Fail(p.error());
    *proc = *p;
    return {};
  };
  s.processRSS = [proc](const Context& ctx) -> Result<uint64_t> {
    if (!*proc) return Fail("process not opened");
    return (*proc)->RSSBytes(ctx);
  };
  s.processCPUPercent = [proc](const Context& ctx) -> Result<double> {
    if (!*proc) return Fail("process not opened");
    return (*proc)->CPUPercent(ctx);
  };
  return s;
}

RunnerMetricSnapshot CollectRunnerMetricSnapshot(Duration timeout) {
  return CollectRunnerMetricSnapshot(timeout, DefaultRunnerMetricSources());
}

RunnerMetricSnapshot CollectRunnerMetricSnapshot(Duration timeout, const RunnerMetricSources& src) {
  if (timeout <= Duration::zero()) timeout = kDefaultSnapshotTimeout;
  // One time for the whole snapshot, so its gauges line up even when the readings take a while.
  const SysTime now = SystemClock::Instance().Now();

  RunnerMetricSnapshot snap;
  snap.Resource = {{"service.name", kMetricsServiceName}, {"host.pid", std::to_string(CurrentProcessID())}};
  auto gauge = [&](const char* name, const char* unit, const char* scope, double value) {
    snap.Metrics.push_back(RunnerMetric{name, unit, "gauge", value, now, {{"scope", scope}}});
  };

  int64_t threads = src.threadCount ? src.threadCount() : 1;
  // A count of 0 or less is reported as 1, so this gauge is present in each snapshot and the list
  // is not empty.
  gauge("agent.process.goroutines", "count", "process", static_cast<double>(std::max<int64_t>(1, threads)));

  // The readings below share this one deadline, so a slow one leaves less time for those after it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  CancelOnExit cancelOnExit(cancel);

  if (src.hostMemory) {
    if (auto mem = src.hostMemory(ctx)) {
      gauge("agent.host.memory.used.percent", "percent", "host", mem->UsedPercent);
      gauge("agent.host.memory.used.bytes", "bytes", "host", static_cast<double>(mem->UsedBytes));
      gauge("agent.host.memory.total.bytes", "bytes", "host", static_cast<double>(mem->TotalBytes));
    }
  }
  if (src.hostCPUPercent) {
    if (auto cpu = src.hostCPUPercent(ctx)) gauge("agent.host.cpu.percent", "percent", "host", *cpu);
  }

  if (src.openProcess && src.openProcess(ctx)) {
    std::optional<uint64_t> rss;
    std::optional<double> cpu;
    auto read = [&] {
      if (src.processRSS) {
        if (auto r = src.processRSS(ctx)) rss = *r;
      }
      if (src.processCPUPercent) {
        auto c = src.processCPUPercent(ctx);
        // An exact 0 is read once more and the second result stands: 0 then 3 reports 3, 0 then 0
        // reports 0, and 0 then a failure reports nothing.
        if (c && *c == 0) c = src.processCPUPercent(ctx);
        if (c) cpu = *c;
      }
    };
    // Snapshots that find the flag unset read in turn under the lock; later ones skip it. The
    // release store pairs with this acquire load, so a thread that skips the lock sees what the
    // first reading wrote.
    if (!processStatsInitialised.load(std::memory_order_acquire)) {
      std::lock_guard lock(processStatsInitMu);
      read();
      processStatsInitialised.store(true, std::memory_order_release);
    } else {
      read();
    }
    if (rss) gauge("agent.process.memory.rss.bytes", "bytes", "process", static_cast<double>(*rss));
    if (cpu) gauge("agent.process.cpu.percent", "percent", "process", *cpu);
  }
  return snap;
}

OrderedJson RunnerMetricJson(const RunnerMetric& m) {
  OrderedJson j = OrderedJson::object();
  j["name"] = m.Name;
  if (!m.Unit.empty()) j["unit"] = m.Unit;
  if (!m.Type.empty()) j["type"] = m.Type;
  j["value"] = m.Value;
  j["capturedAt"] = FormatRFC3339Nano(m.CapturedAt);
  if (!m.Attributes.empty()) {
    OrderedJson attrs = OrderedJson::object();
    for (const auto& [k, v] : m.Attributes) attrs[k] = v;
    j["attributes"] = std::move(attrs);
  }
  return j;
}

std::string reportRunnerMetricsJSONBody(const std::map<std::string, std::string>& resource,
                                        const std::vector<RunnerMetric>& metrics) {
  OrderedJson j = OrderedJson::object();
  if (!resource.empty()) {
    OrderedJson r = OrderedJson::object();
    for (const auto& [k, v] : resource) r[k] = v;
    j["resource"] = std::move(r);
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& m : metrics) {
    if (!std::isfinite(m.Value)) continue;
    list.push_back(RunnerMetricJson(m));
  }
  // Set even when the list is empty, so the document then still has "metrics" as an empty array.
  j["metrics"] = std::move(list);
  return DumpJson(j);
}

namespace {

// Field numbers of the OTLP metrics messages the runner sends (opentelemetry.proto.*.v1).
namespace otlp_field {
// Receivers identify fields by these numbers alone, so changing one sends the data under another
// meaning.
constexpr int kRequestResourceMetrics = 1;
constexpr int kResourceMetricsResource = 1, kResourceMetricsScopeMetrics = 2;
constexpr int kResourceAttributes = 1;
constexpr int kScopeMetricsScope = 1, kScopeMetricsMetrics = 2;
constexpr int kScopeName = 1, kScopeVersion = 2;
constexpr int kMetricName = 1, kMetricUnit = 3, kMetricGauge = 5, kMetricSum = 7;
constexpr int kDataPoints = 1, kSumTemporality = 2, kSumMonotonic = 3;
constexpr int kPointTime = 3, kPointAsDouble = 4, kPointAttributes = 7;
constexpr int kKeyValueKey = 1, kKeyValueValue = 2, kAnyValueString = 1;
constexpr uint64_t kTemporalityCumulative = 2;
}  // namespace otlp_field

// One string-valued key-value per non-blank trimmed key, sorted by key.
void WriteOTLPAttributes(ProtoWriter& msg, int field, const std::map<std::string, std::string>& attrs) {
  using namespace otlp_field;
  std::map<std::string, std::string> clean;  // std::string order is byte order
  for (const auto& [k, v] : attrs) {
    std::string key = trimmed(k);
    if (key.empty()) continue;
    // Keys that become equal once trimmed collapse into one, and the last in map order wins: " a"
    // = 1 and "a" = 2 leave a = 2, as a space sorts first.
    clean[std::move(key)] = trimmed(v);
  }
  for (const auto& [k, v] : clean) {
    // Built from the inside out, because a nested message is written with its length in front.
    ProtoWriter any;
    any.LengthDelimited(kAnyValueString, v);  // a set oneof member is written even when empty
    ProtoWriter kv;
    kv.NonEmptyString(kKeyValueKey, k);
    kv.LengthDelimited(kKeyValueValue, any.Bytes());
    msg.LengthDelimited(field, kv.Bytes());
  }
}

}  // namespace

Result<std::string> EncodeOTLPMetricsExportRequest(std::string_view runnerID,
                                                   const std::map<std::string, std::string>& resource,
                                                   const std::vector<RunnerMetric>& metrics, SysTime now) {
  using namespace otlp_field;
  // Trimmed before the defaults go in, so a caller's " service.name " counts as already set.
  std::map<std::string, std::string> attrs;
  for (const auto& [k, v] : resource) {
    std::string key = trimmed(k);
    if (!key.empty()) attrs[std::move(key)] = trimmed(v);
  }
  if (std::string id = trimmed(runnerID); !id.empty()) {
    // Adds a key only where the caller gave none: with id r1 and a resource runner.id of "other",
    // runner.id stays "other" and service.instance.id becomes r1.
    attrs.try_emplace("runner.id", id);
    attrs.try_emplace("service.instance.id", id);
  }
  attrs.try_emplace("service.name", kMetricsServiceName);

  ProtoWriter res;
  WriteOTLPAttributes(res, kResourceAttributes, attrs);

  ProtoWriter scope;
  scope.NonEmptyString(kScopeName, kMetricsServiceName);
  scope.NonEmptyString(kScopeVersion, "v1");
  ProtoWriter scopeMetrics;
  scopeMetrics.LengthDelimited(kScopeMetricsScope, scope.Bytes());

  for (const auto& m : metrics) {
    std::string name = trimmed(m.Name);
    // Blank names are dropped here, while the JSON export keeps them.
    if (name.empty() || !std::isfinite(m.Value)) continue;
    ProtoWriter point;
    // An unset capture time takes `now`; if the result is still 0, the point carries no time
    // field.
    const uint64_t time = UnixNanos(m.CapturedAt == SysTime{} ? now : m.CapturedAt);
    if (time != 0) point.Fixed64(kPointTime, time);
    point.Double(kPointAsDouble, m.Value);
    WriteOTLPAttributes(point, kPointAttributes, m.Attributes);

    ProtoWriter data;
    data.LengthDelimited(kDataPoints, point.Bytes());
    // The match is exact: "Counter" or an empty type is sent as a gauge.
    const bool counter = m.Type == "counter";
    if (counter) {
      data.Varint(kSumTemporality, kTemporalityCumulative);
      data.Varint(kSumMonotonic, 1);
    }
    ProtoWriter metric;
    metric.NonEmptyString(kMetricName, name);
    metric.NonEmptyString(kMetricUnit, trimmed(m.Unit));
    metric.LengthDelimited(counter ? kMetricSum : kMetricGauge, data.Bytes());
    scopeMetrics.LengthDelimited(kScopeMetricsMetrics, metric.Bytes());
  }

  ProtoWriter resourceMetrics;
  // Written with no metrics as well, so a request has one resource and one scope.
  resourceMetrics.LengthDelimited(kResourceMetricsResource, res.Bytes());
  resourceMetrics.LengthDelimited(kResourceMetricsScopeMetrics, scopeMetrics.Bytes());
  ProtoWriter request;
  request.LengthDelimited(kRequestResourceMetrics, resourceMetrics.Bytes());
  return request.Take();
}

}  // namespace pellora::runner
