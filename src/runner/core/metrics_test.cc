#include "runner/core/metrics.h"

#include <google/protobuf/unknown_field_set.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/task_group.h"
#include "base/text.h"
#include "runner/core/client.h"
#include "runner/core/loopback_server_test_util.h"

namespace pellora::runner {
namespace {

using ::google::protobuf::UnknownField;
using ::google::protobuf::UnknownFieldSet;
using ::testing::ElementsAre;
using ::testing::Pair;
using testutil::FakeControlPlane;
using testutil::Reply;
using testutil::Seen;

// A reading of protocol-buffer bytes that knows nothing of our .proto: only field numbers and
// wire types, as any OTLP receiver sees them.
class WireMessage {
 public:
  explicit WireMessage(const std::string& bytes) : set_(std::make_shared<UnknownFieldSet>()) {
    ok_ = set_->ParseFromString(bytes);
  }
  bool ok() const { return ok_; }

  std::vector<WireMessage> Messages(int number) const {
    std::vector<WireMessage> out;
    for (const std::string& b : Bytes(number)) out.emplace_back(b);
    return out;
  }
  WireMessage Message(int number) const {
    auto all = Messages(number);
    EXPECT_EQ(all.size(), 1u) << "field " << number;
    return all.empty() ? WireMessage("") : all[0];
  }
  std::vector<std::string> Bytes(int number) const {
    std::vector<std::string> out;
    for (const UnknownField* f : Fields(number)) {
      EXPECT_EQ(f->type(), UnknownField::TYPE_LENGTH_DELIMITED) << "field " << number;
      if (f->type() == UnknownField::TYPE_LENGTH_DELIMITED) out.push_back(f->length_delimited());
    }
    return out;
  }
  std::string String(int number) const {
    auto all = Bytes(number);
    return all.empty() ? "" : all[0];
  }
  std::optional<uint64_t> Fixed64(int number) const {
    auto f = Fields(number);
    if (f.size() != 1 || f[0]->type() != UnknownField::TYPE_FIXED64) return std::nullopt;
    return f[0]->fixed64();
  }
  std::optional<uint64_t> Varint(int number) const {
    auto f = Fields(number);
    if (f.size() != 1 || f[0]->type() != UnknownField::TYPE_VARINT) return std::nullopt;
    return f[0]->varint();
  }
  std::optional<double> Double(int number) const {
    auto v = Fixed64(number);
    if (!v) return std::nullopt;
    return std::bit_cast<double>(*v);
  }
  bool Has(int number) const { return !Fields(number).empty(); }
  std::set<int> Numbers() const {
    std::set<int> out;
    for (int i = 0; i < set_->field_count(); ++i) out.insert(set_->field(i).number());
    return out;
  }

  // KeyValue list (key = 1, value = 2 with AnyValue.string_value = 1) as ordered pairs.
  std::vector<std::pair<std::string, std::string>> StringAttributes(int number) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const WireMessage& kv : Messages(number)) {
      WireMessage any = kv.Message(2);
      EXPECT_EQ(any.Numbers(), std::set<int>{1}) << "only string values are sent";
      out.emplace_back(kv.String(1), any.String(1));
    }
    return out;
  }

 private:
  std::vector<const UnknownField*> Fields(int number) const {
    std::vector<const UnknownField*> out;
    for (int i = 0; i < set_->field_count(); ++i) {
      if (set_->field(i).number() == number) out.push_back(&set_->field(i));
    }
    return out;
  }

  std::shared_ptr<UnknownFieldSet> set_;  // not copyable itself
  bool ok_ = false;
};

// OTLP field numbers.
constexpr int kRequestResourceMetrics = 1;
constexpr int kResourceMetricsResource = 1, kResourceMetricsScopeMetrics = 2;
constexpr int kResourceAttributes = 1;
constexpr int kScopeMetricsScope = 1, kScopeMetricsMetrics = 2;
constexpr int kScopeName = 1, kScopeVersion = 2;
constexpr int kMetricName = 1, kMetricUnit = 3, kMetricGauge = 5, kMetricSum = 7;
constexpr int kDataPoints = 1, kSumTemporality = 2, kSumMonotonic = 3;
constexpr int kPointStartTime = 2, kPointTime = 3, kPointAsDouble = 4, kPointAttributes = 7;

struct DecodedRequest {
  std::vector<std::pair<std::string, std::string>> resource;
  std::string scopeName, scopeVersion;
  std::vector<WireMessage> metrics;
};

DecodedRequest Decode(const std::string& bytes) {
  DecodedRequest d;
  WireMessage req(bytes);
  EXPECT_TRUE(req.ok());
  EXPECT_EQ(req.Numbers(), std::set<int>{kRequestResourceMetrics});
  WireMessage rm = req.Message(kRequestResourceMetrics);
  d.resource = rm.Message(kResourceMetricsResource).StringAttributes(kResourceAttributes);
  WireMessage sm = rm.Message(kResourceMetricsScopeMetrics);
  WireMessage scope = sm.Message(kScopeMetricsScope);
  d.scopeName = scope.String(kScopeName);
  d.scopeVersion = scope.String(kScopeVersion);
  d.metrics = sm.Messages(kScopeMetricsMetrics);
  return d;
}

SysTime At(std::string_view s) {
  auto t = ParseRFC3339(s);
  EXPECT_TRUE(t.has_value());
  return *t;
}

uint64_t Nanos(SysTime t) { return static_cast<uint64_t>(t.time_since_epoch().count()); }

TEST(OTLPMetricsTest, RequestDecodesWithFieldNumbersOnly) {
  const SysTime captured = At("2026-03-01T12:00:00.25Z");
  const SysTime buildTime = At("2026-03-01T13:00:00Z");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<RunnerMetric> metrics = {
      {"agent.process.goroutines", "count", "gauge", 12, captured, {{"scope", "process"}}},
      {"  agent.host.cpu.percent ", " percent ", "gauge", 37.5, captured, {{" scope ", " host "}, {"  ", "dropped"}}},
      {"agent.bad", "percent", "gauge", nan, captured, {}},
      {"agent.worse", "percent", "gauge", -inf, captured, {}},
      {"   ", "count", "gauge", 1, captured, {}},
      {"agent.tasks.done", "count", "counter", 5, SysTime{}, {}},
      {"agent.tasks.other", "count", "Counter", 6, captured, {}},
  };
  auto bytes = EncodeOTLPMetricsExportRequest(" r1 ", {{"host.pid", "42"}, {" zone ", " b "}, {" ", "x"}}, metrics, buildTime);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();

  DecodedRequest d = Decode(*bytes);
  EXPECT_THAT(d.resource, ElementsAre(Pair("host.pid", "42"), Pair("runner.id", "r1"), Pair("service.instance.id", "r1"),
                                      Pair("service.name", "pellora-agent"), Pair("zone", "b")));
  EXPECT_EQ(d.scopeName, "pellora-agent");
  EXPECT_EQ(d.scopeVersion, "v1");
  ASSERT_EQ(d.metrics.size(), 4u);  // NaN, infinity and the blank name are left out

  struct Want {
    std::string name, unit;
    bool sum;
    double value;
    uint64_t time;
    std::vector<std::pair<std::string, std::string>> attrs;
  } want[] = {
      {"agent.process.goroutines", "count", false, 12, Nanos(captured), {{"scope", "process"}}},
      {"agent.host.cpu.percent", "percent", false, 37.5, Nanos(captured), {{"scope", "host"}}},
      {"agent.tasks.done", "count", true, 5, Nanos(buildTime), {}},
      {"agent.tasks.other", "count", false, 6, Nanos(captured), {}},
  };
  for (size_t i = 0; i < d.metrics.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const WireMessage& m = d.metrics[i];
    EXPECT_EQ(m.String(kMetricName), want[i].name);
    EXPECT_EQ(m.String(kMetricUnit), want[i].unit);
    EXPECT_EQ(m.Has(kMetricSum), want[i].sum);
    EXPECT_EQ(m.Has(kMetricGauge), !want[i].sum);
    WireMessage data = m.Message(want[i].sum ? kMetricSum : kMetricGauge);
    if (want[i].sum) {
      EXPECT_EQ(data.Varint(kSumTemporality), 2u);  // cumulative
      EXPECT_EQ(data.Varint(kSumMonotonic), 1u);
    }
    auto points = data.Messages(kDataPoints);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].Double(kPointAsDouble), want[i].value);
    EXPECT_EQ(points[0].Fixed64(kPointTime), want[i].time);
    EXPECT_FALSE(points[0].Has(kPointStartTime));
    EXPECT_EQ(points[0].StringAttributes(kPointAttributes), want[i].attrs);
  }
}

// TEMPORARY: the wire encoder against the generated-code encoder, byte for byte.
struct EncodeCase {
  std::string name;
  std::string runnerID;
  std::map<std::string, std::string> resource;
  std::vector<RunnerMetric> metrics;
  SysTime now;
};

std::vector<EncodeCase> EncodeCases() {
  const SysTime t = At("2026-03-01T12:00:00.25Z");
  const SysTime now = At("2026-03-01T13:00:00Z");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<EncodeCase> cases = {
      {"empty", "", {}, {}, now},
      {"runner and overrides", " r1 ", {{"service.name", "custom"}, {"runner.id", "other"}, {" ", "x"}}, {}, now},
      {"mixed",
       "r1",
       {{"host.pid", "42"}, {" zone ", " b "}},
       {{"agent.process.goroutines", "count", "gauge", 12, t, {{"scope", "process"}}},
        {"  agent.host.cpu.percent ", " percent ", "gauge", 37.5, t, {{" scope ", " host "}, {"  ", "dropped"}}},
        {"agent.bad", "percent", "gauge", nan, t, {}},
        {"agent.worse", "percent", "gauge", -inf, t, {}},
        {"   ", "count", "gauge", 1, t, {}},
        {"agent.tasks.done", "count", "counter", 5, SysTime{}, {}},
        {"agent.tasks.other", "count", "Counter", 6, t, {}}},
       now},
      {"zero and odd values",
       "r",
       {},
       {{"zero", "", "", 0, t, {}},
        {"negzero", "", "counter", -0.0, t, {}},
        {"neg", "bytes", "", -1e300, t, {}},
        {"tiny", "bytes", "", 4.9e-324, t, {}},
        {"max", "bytes", "counter", std::numeric_limits<double>::max(), t, {}}},
       now},
      {"empty values and long strings",
       "r",
       {{"k", ""}, {std::string(200, 'x'), std::string(300, 'y')}},
       {{std::string(130, 'm'), std::string(129, 'u'), "gauge", 1, t, {{"a", ""}, {"\xc3\xa9t\xc3\xa9", "\x01\x02"}}}},
       now},
      {"times at and before the epoch",
       "r",
       {},
       {{"before", "", "", 1, SysTime{} - std::chrono::nanoseconds(5), {}},
        {"unset-now-zero", "", "", 2, SysTime{}, {}},
        {"one", "", "", 3, SysTime{} + std::chrono::nanoseconds(1), {}}},
       SysTime{}},
  };
  EncodeCase many{"many metrics", "runner-many", {{"host.pid", "7"}}, {}, now};
  for (int i = 0; i < 400; ++i) {
    many.metrics.push_back({"agent.metric." + std::to_string(i), i % 2 ? "count" : "", i % 3 ? "gauge" : "counter",
                            i * 1.5, t + std::chrono::milliseconds(i), {{"scope", "process"}, {"i", std::to_string(i)}}});
  }
  cases.push_back(many);
  auto snap = CollectRunnerMetricSnapshot(2s);
  cases.push_back({"snapshot", "r-snap", snap.Resource, snap.Metrics, now});
  return cases;
}

std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(OTLPMetricsTest, WireEncoderMatchesGeneratedCode) {
  for (const auto& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    auto ours = EncodeOTLPMetricsExportRequest(c.runnerID, c.resource, c.metrics, c.now);
    auto theirs = EncodeOTLPMetricsExportRequestProtobuf(c.runnerID, c.resource, c.metrics, c.now);
    ASSERT_TRUE(ours.has_value());
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(Hex(*ours), Hex(*theirs));
    if (ours->size() < 800) std::printf("GOLDEN %s: %s\n", c.name.c_str(), Hex(*ours).c_str());
  }
}

TEST(OTLPMetricsTest, ExistingResourceKeysWin) {
  auto bytes = EncodeOTLPMetricsExportRequest("r1", {{"service.name", "custom"}, {"runner.id", "other"}}, {});
  ASSERT_TRUE(bytes.has_value());
  DecodedRequest d = Decode(*bytes);
  EXPECT_THAT(d.resource, ElementsAre(Pair("runner.id", "other"), Pair("service.instance.id", "r1"),
                                      Pair("service.name", "custom")));
  EXPECT_TRUE(d.metrics.empty());  // still one resource and one scope

  auto anonymous = EncodeOTLPMetricsExportRequest("  ", {}, {});
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_THAT(Decode(*anonymous).resource, ElementsAre(Pair("service.name", "pellora-agent")));
}

TEST(OTLPMetricsTest, AttributesTrimmedAndSortedByKey) {
  std::vector<RunnerMetric> metrics = {
      {"m", "count", "gauge", 1, SysTime{}, {{"b", " 2 "}, {" a ", "1"}, {"\t", "x"}, {"B", "3"}}},
      {"n", "count", "gauge", 1, SysTime{}, {}},
  };
  auto bytes = EncodeOTLPMetricsExportRequest("", {}, metrics);
  ASSERT_TRUE(bytes.has_value());
  DecodedRequest d = Decode(*bytes);
  ASSERT_EQ(d.metrics.size(), 2u);
  auto points = d.metrics[0].Message(kMetricGauge).Messages(kDataPoints);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_THAT(points[0].StringAttributes(kPointAttributes),
              ElementsAre(Pair("B", "3"), Pair("a", "1"), Pair("b", "2")));  // byte order
  EXPECT_TRUE(d.metrics[1].Message(kMetricGauge).Messages(kDataPoints)[0].StringAttributes(kPointAttributes).empty());
}

TEST(MetricsJSONTest, BodyKeysOrderAndOmissions) {
  const SysTime t = At("2026-03-01T12:00:00.5Z");
  std::vector<RunnerMetric> metrics = {
      {"agent.process.goroutines", "count", "gauge", 3, t, {{"scope", "process"}}},
      {"agent.host.cpu.percent", "percent", "gauge", 12.25, t, {{"scope", "host"}}},
      {"bare", "", "", 1, t, {}},
      {"nan", "", "", std::numeric_limits<double>::quiet_NaN(), t, {}},
  };
  EXPECT_EQ(reportRunnerMetricsJSONBody({{"service.name", "pellora-agent"}, {"host.pid", "42"}}, metrics),
            R"({"resource":{"host.pid":"42","service.name":"pellora-agent"},"metrics":[)"
            R"({"name":"agent.process.goroutines","unit":"count","type":"gauge","value":3.0,)"
            R"("capturedAt":"2026-03-01T12:00:00.5Z","attributes":{"scope":"process"}},)"
            R"({"name":"agent.host.cpu.percent","unit":"percent","type":"gauge","value":12.25,)"
            R"("capturedAt":"2026-03-01T12:00:00.5Z","attributes":{"scope":"host"}},)"
            R"({"name":"bare","value":1.0,"capturedAt":"2026-03-01T12:00:00.5Z"}]})");
  EXPECT_EQ(reportRunnerMetricsJSONBody({}, {}), R"({"metrics":[]})");
}

TEST(MetricsSnapshotTest, NamesOrderScopesAndResource) {
  RunnerMetricSnapshot snap = CollectRunnerMetricSnapshot(0s);
  EXPECT_THAT(snap.Resource, ElementsAre(Pair("host.pid", std::to_string(::getpid())),
                                         Pair("service.name", "pellora-agent")));
  ASSERT_FALSE(snap.Metrics.empty());
  const RunnerMetric& tasks = snap.Metrics[0];
  EXPECT_EQ(tasks.Name, "agent.process.goroutines");
  EXPECT_GE(tasks.Value, 1);

  // On Linux every reading is available; the order is fixed.
  std::vector<std::string> names;
  for (const auto& m : snap.Metrics) {
    names.push_back(m.Name);
    EXPECT_EQ(m.Type, "gauge");
    EXPECT_EQ(m.CapturedAt, tasks.CapturedAt);
    EXPECT_TRUE(std::isfinite(m.Value)) << m.Name;
    EXPECT_GE(m.Value, 0) << m.Name;
    ASSERT_EQ(m.Attributes.size(), 1u);
    EXPECT_EQ(m.Attributes.at("scope"), HasPrefix(m.Name, "agent.host.") ? "host" : "process");
  }
  EXPECT_THAT(names, ElementsAre("agent.process.goroutines", "agent.host.memory.used.percent",
                                 "agent.host.memory.used.bytes", "agent.host.memory.total.bytes",
                                 "agent.host.cpu.percent", "agent.process.memory.rss.bytes",
                                 "agent.process.cpu.percent"));
  EXPECT_LE(snap.Metrics[1].Value, 100);
  EXPECT_LE(snap.Metrics[2].Value, snap.Metrics[3].Value);
  EXPECT_GT(snap.Metrics[5].Value, 0);

  // A second snapshot compares CPU with the first and needs no wait.
  RunnerMetricSnapshot again = CollectRunnerMetricSnapshot(2s);
  EXPECT_EQ(again.Metrics.size(), snap.Metrics.size());
}

std::vector<std::string> Names(const RunnerMetricSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Metrics) out.push_back(m.Name);
  return out;
}

TEST(MetricsSnapshotTest, FailedReadingsAreLeftOut) {
  RunnerMetricSources src;
  src.threadCount = [] { return int64_t{0}; };  // still reported as at least 1
  src.hostMemory = [](const Context&) -> Result<HostMemoryStats> { return Fail("no memory info"); };
  src.hostCPUPercent = [](const Context&) -> Result<double> { return 12.5; };
  src.openProcess = [](const Context&) -> Status { return {}; };
  src.processRSS = [](const Context&) -> Result<uint64_t> { return uint64_t{4096}; };
  int cpuReads = 0;
  src.processCPUPercent = [&](const Context&) -> Result<double> { return ++cpuReads == 1 ? 0.0 : 3.0; };

  RunnerMetricSnapshot s = CollectRunnerMetricSnapshot(2s, src);
  EXPECT_THAT(Names(s), ElementsAre("agent.process.goroutines", "agent.host.cpu.percent",
                                    "agent.process.memory.rss.bytes", "agent.process.cpu.percent"));
  EXPECT_EQ(s.Metrics[0].Value, 1);
  EXPECT_EQ(s.Metrics[1].Value, 12.5);
  EXPECT_EQ(s.Metrics[2].Value, 4096);
  EXPECT_EQ(s.Metrics[3].Value, 3);  // a first 0 is read once more
  EXPECT_EQ(cpuReads, 2);

  // Without the process, neither process figure; a failed CPU reading only drops itself.
  src.hostMemory = [](const Context&) -> Result<HostMemoryStats> { return HostMemoryStats{1000, 250, 25}; };
  src.hostCPUPercent = [](const Context&) -> Result<double> { return Fail("no cpu"); };
  src.openProcess = [](const Context&) -> Status { return Fail("no such process"); };
  s = CollectRunnerMetricSnapshot(2s, src);
  EXPECT_THAT(Names(s), ElementsAre("agent.process.goroutines", "agent.host.memory.used.percent",
                                    "agent.host.memory.used.bytes", "agent.host.memory.total.bytes"));
  EXPECT_EQ(s.Metrics[1].Value, 25);
  EXPECT_EQ(s.Metrics[2].Value, 250);
  EXPECT_EQ(s.Metrics[3].Value, 1000);

  // Readings run under the snapshot's time limit.
  src.hostMemory = [](const Context& ctx) -> Result<HostMemoryStats> {
    if (!ctx.Deadline()) return Fail("no deadline");
    return HostMemoryStats{1000, 500, 50};
  };
  s = CollectRunnerMetricSnapshot(0s, src);
  EXPECT_EQ(s.Metrics.size(), 4u);
}

TEST(MetricsSnapshotTest, ConcurrentFirstSnapshotsAreSafe) {
  TaskGroup g;
  for (int i = 0; i < 4; ++i) {
    g.Go("snap", [] { EXPECT_FALSE(CollectRunnerMetricSnapshot(1s).Metrics.empty()); });
  }
  g.Wait();
}

TEST(MetricsExportTest, ProtocolChoosesPathHeadersAndBody) {
  FakeControlPlane cp;
  auto client = NewClient(cp.URL());
  ASSERT_TRUE(client.has_value());
  auto c = *client;
  c->SetControlPlaneToken("tok");
  const SysTime t = At("2026-03-01T12:00:00Z");
  std::vector<RunnerMetric> metrics = {{"agent.process.goroutines", "count", "gauge", 4, t, {{"scope", "process"}}},
                                       {"agent.nan", "count", "gauge", std::nan(""), t, {}}};
  StringMap resource = {{"service.name", "pellora-agent"}, {"host.pid", "42"}};

  ASSERT_TRUE(c->ReportRunnerMetrics(Context::Background(), "r/1", resource, metrics).has_value());
  Seen json = cp.Last();
  EXPECT_EQ(json.target, "/api/runners/r%2F1/metrics");
  EXPECT_EQ(json.Header("content-type"), "application/json");
  EXPECT_EQ(json.Header("x-tarv-runner-token"), "tok");
  EXPECT_EQ(json.body, reportRunnerMetricsJSONBody(resource, metrics));

  c->SetMetricsExportProtocol("otlp-http/protobuf");
  ASSERT_TRUE(c->ReportRunnerMetrics(Context::Background(), " r1 ", resource, metrics).has_value());
  Seen otlp = cp.Last();
  EXPECT_EQ(otlp.method, "POST");
  EXPECT_EQ(otlp.target, "/v1/metrics");
  EXPECT_EQ(otlp.Header("content-type"), "application/x-protobuf");
  EXPECT_EQ(otlp.Header("accept"), "application/x-protobuf");
  EXPECT_EQ(otlp.Header("x-tarv-runner-id"), "r1");
  EXPECT_EQ(otlp.Header("x-tarv-runner-token"), "tok");
  DecodedRequest d = Decode(otlp.body);
  EXPECT_THAT(d.resource, ElementsAre(Pair("host.pid", "42"), Pair("runner.id", "r1"), Pair("service.instance.id", "r1"),
                                      Pair("service.name", "pellora-agent")));
  ASSERT_EQ(d.metrics.size(), 1u);
  EXPECT_EQ(d.metrics[0].String(kMetricName), "agent.process.goroutines");

  // A handshake path with {runnerId} is filled; failures carry the OTLP operation name.
  AgentHandshake h;
  h.OTLPMetricsEndpoint.Path = "/otlp/{runnerId}/v1/metrics";
  c->ApplyHandshake(h);
  cp.SetRoute([](const Seen&) { return Reply{429, "", {{"Retry-After", "30"}}}; });
  auto limited = c->ReportRunnerMetrics(Context::Background(), "r1", resource, metrics);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(cp.Last().target, "/otlp/r1/v1/metrics");
  EXPECT_EQ(limited.error().Text(), "report runner metrics otlp: status=429 retry_after=30s");
  EXPECT_TRUE(IsRateLimited(limited.error()));

  c->SetMetricsExportProtocol("json");
  cp.SetRoute([](const Seen&) { return Reply{500, "down"}; });
  auto failed = c->ReportRunnerMetrics(Context::Background(), "r1", resource, metrics);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "report runner metrics: status=500 body=down");
}

}  // namespace
}  // namespace pellora::runner
