/*
 * Exercises the metric encoders, the snapshot collector and the client call that posts the result.
 * OTLP bytes are read back by WireMessage, which sees field numbers and wire types, and Decode
 * unwraps the nesting down to the list of metrics; one further test compares the bytes with fixed
 * hex. Snapshot tests run both against the real machine and with replaced sources, some of which
 * fail. The export test starts a loopback server, switches the client between protocols and
 * inspects the last recorded request, so its steps depend on the client state left by earlier
 * ones.
 */
#include "runner/core/metrics.h"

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
#include "runner/core/proto_wire.h"

namespace pellora::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testutil::FakeControlPlane;
using testutil::Reply;
using testutil::Seen;

// A reading of protocol-buffer bytes that knows nothing of the encoder: only field numbers and
// wire types, as any OTLP receiver sees them.
class WireMessage {
 public:
  // Parses the stored copy and not the argument, because the parsed fields refer to the text they
  // came from and the argument is gone after construction.
  explicit WireMessage(std::string bytes) : bytes_(std::make_shared<std::string>(std::move(bytes))) {
    auto parsed = ParseProtoWire(*bytes_);
    ok_ = parsed.has_value();
    // After a failed parse the field list stays empty, so lookups act as on an empty message; ok()
    // tells the two apart.
    if (ok_) fields_ = std::move(*parsed);
  }
  bool ok() const { return ok_; }

  // Parses each occurrence of the field as a nested message, in wire order. A malformed one fails
  // the test but stays in the list, so positions still match.
  std::vector<WireMessage> Messages(int number) const {
    std::vector<WireMessage> out;
    for (const std::string& b : Bytes(number)) {
      out.emplace_back(b);
      EXPECT_TRUE(out.back().ok()) << "field " << number;
    }
    return out;
  }
  // For fields that must occur exactly once. Otherwise it records a failure and returns the first
  // one or an empty message, so the rest of the test still runs.
  WireMessage Message(int number) const {
    auto all = Messages(number);
    EXPECT_EQ(all.size(), 1u) << "field " << number;
    return all.empty() ? WireMessage("") : all[0];
  }
  std::vector<std::string> Bytes(int number) const {
    std::vector<std::string> out;
    for (const ProtoField* f : Fields(number)) {
      EXPECT_EQ(f->type, ProtoWireType::kLengthDelimited) << "field " << number;
      if (f->type == ProtoWireType::kLengthDelimited) out.emplace_back(f->bytes);
    }
    return out;
  }
  // An absent field and an empty one both give ""; Has() tells them apart, and for a repeated
  // field the first value counts.
  std::string String(int number) const {
    auto all = Bytes(number);
    return all.empty() ? "" : all[0];
  }
  std::optional<uint64_t> Fixed64(int number) const { return Number(number, ProtoWireType::kFixed64); }
  std::optional<uint64_t> Varint(int number) const { return Number(number, ProtoWireType::kVarint); }
  std::optional<double> Double(int number) const {
    auto v = Fixed64(number);
    if (!v) return std::nullopt;
    // The eight bytes are the double's own bit pattern, not a number to convert:
    // 0x3FF0000000000000 reads as 1.0, and -0.0 keeps its sign.
    return std::bit_cast<double>(*v);
  }
  bool Has(int number) const { return !Fields(number).empty(); }
  // Repeats collapse in the set, so this shows which fields occur, not how often; Message() checks
  // the count.
  std::set<int> Numbers() const {
    std::set<int> out;
    for (const ProtoField& f : fields_) out.insert(f.number);
    return out;
  }

  // KeyValue list (key = 1, value = 2 with AnyValue.string_value = 1) as ordered pairs.
  std::vector<std::pair<std::string, std::string>> StringAttributes(int number) const {
    // A vector and not a map, so wire order and duplicate keys stay visible to the tests.
    std::vector<std::pair<std::string, std::string>> out;
    for (const WireMessage& kv : Messages(number)) {
      WireMessage any = kv.Message(2);
      // Holds for an empty value too: the string member must be present, so the set is {1} and not
      // empty.
      EXPECT_EQ(any.Numbers(), std::set<int>{1}) << "only string values are sent";
      out.emplace_back(kv.String(1), any.String(1));
    }
    return out;
  }

 private:
  // The pointers aim into fields_, so they hold only as long as this message does; the public
  // methods copy what they need out of them.
  std::vector<const ProtoField*> Fields(int number) const {
    std::vector<const ProtoField*> out;
    for (const ProtoField& f : fields_) {
      if (f.number == number) out.push_back(&f);
    }
    return out;
  }
  std::optional<uint64_t> Number(int number, ProtoWireType type) const {
    auto f = Fields(number);
    // Missing, repeated and wrongly typed fields all give nullopt, so comparing the result with an
    // expected number fails in each case.
    if (f.size() != 1 || f[0]->type != type) return std::nullopt;
    return f[0]->number_value;
  }

  std::shared_ptr<const std::string> bytes_;  // the fields point into it; shared so copies stay valid
  std::vector<ProtoField> fields_;
  bool ok_ = false;
};

// OTLP field numbers.
constexpr int kRequestResourceMetrics = 1;
// A second set of numbers, independent of the one in the encoder: a wrong number there then shows
// up as a missing field here, where shared constants would hide it.
constexpr int kResourceMetricsResource = 1, kResourceMetricsScopeMetrics = 2;
constexpr int kResourceAttributes = 1;
constexpr int kScopeMetricsScope = 1, kScopeMetricsMetrics = 2;
constexpr int kScopeName = 1, kScopeVersion = 2;
constexpr int kMetricName = 1, kMetricUnit = 3, kMetricGauge = 5, kMetricSum = 7;
constexpr int kDataPoints = 1, kSumTemporality = 2, kSumMonotonic = 3;
// The start time has a number here only to check that points leave it out.
constexpr int kPointStartTime = 2, kPointTime = 3, kPointAsDouble = 4, kPointAttributes = 7;

struct DecodedRequest {
  std::vector<std::pair<std::string, std::string>> resource;
  std::string scopeName, scopeVersion;
  std::vector<WireMessage> metrics;
};

// Peels the request apart layer by layer. Message() demands exactly one resource entry, one
// resource, one scope entry and one scope, even for a request without metrics.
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
  // The rows cover the encoder's rules: padding is trimmed, values that are not finite and blank
  // names are dropped, an unset time takes buildTime, and "Counter" with a capital is no counter.
  std::vector<RunnerMetric> metrics = {
      {"agent.process.goroutines", "count", "gauge", 12, captured, {{"scope", "process"}}},
      {"  agent.host.cpu.percent ", " percent ", "gauge", 37.5, captured, {{" scope ", " host "}, {"  ", "dropped"}}},
      {"agent.bad", "percent", "gauge", nan, captured, {}},
      {"agent.worse", "percent", "gauge", -inf, captured, {}},
      {"   ", "count", "gauge", 1, captured, {}},
      {"agent.tasks.done", "count", "counter", 5, SysTime{}, {}},
      {"agent.tasks.other", "count", "Counter", 6, captured, {}},
  };
  // The id " r1 " must arrive trimmed in both runner.id and service.instance.id, and the resource
  // key of one space must vanish.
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
  // The size assertion above stops the test before this loop could index past the four expected
  // rows.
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
    // Holds for the counter as well, although its points are cumulative.
    EXPECT_FALSE(points[0].Has(kPointStartTime));
    EXPECT_EQ(points[0].StringAttributes(kPointAttributes), want[i].attrs);
  }
}

std::string Hex(std::string_view b) {
  std::string out;
  // Unsigned, so bytes from 0x80 up format as two plain hex digits and not as a negative number.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The bytes the generated protocol-buffer code produced for these requests, before this encoder
// replaced it: field order, left-out defaults, lengths and byte order must stay exactly so.
TEST(OTLPMetricsTest, BytesMatchGeneratedCodeOutput) {
  const SysTime t = At("2026-03-01T12:00:00.25Z");
  const SysTime now = At("2026-03-01T13:00:00Z");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // `now` is part of each case because the encoder's default is the current time, which would
  // change the bytes from run to run. The odd values, such as -0.0 and 4.9e-324, show that a
  // double's bits go out unchanged, and the times at or before the epoch show that the time field
  // is then left out.
  struct Case {
    std::string name;
    std::string runnerID;
    std::map<std::string, std::string> resource;
    std::vector<RunnerMetric> metrics;
    SysTime now;
    std::string hex;
  } cases[] = {
      {"empty", "", {}, {}, now,
       "0a3a0a210a1f0a0c736572766963652e6e616d65120f0a0d70656c6c6f72612d6167656e7412150a130a0d70656c6c6f"
       "72612d6167656e7412027631"},
      {"runner and overrides", " r1 ", {{"service.name", "custom"}, {"runner.id", "other"}, {" ", "x"}}, {}, now,
       "0a660a4d0a140a0972756e6e65722e696412070a056f746865720a1b0a13736572766963652e696e7374616e63652e69"
       "6412040a0272310a180a0c736572766963652e6e616d6512080a06637573746f6d12150a130a0d70656c6c6f72612d61"
       "67656e7412027631"},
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
       now,
       "0a88030a700a100a08686f73742e70696412040a0234320a110a0972756e6e65722e696412040a0272310a1b0a137365"
       "72766963652e696e7374616e63652e696412040a0272310a1f0a0c736572766963652e6e616d65120f0a0d70656c6c6f"
       "72612d6167656e740a0b0a047a6f6e6512030a01621293020a130a0d70656c6c6f72612d6167656e7412027631124b0a"
       "186167656e742e70726f636573732e676f726f7574696e65731a05636f756e742a280a26198032bdc2d9b59818210000"
       "0000000028403a120a0573636f706512090a0770726f6365737312480a166167656e742e686f73742e6370752e706572"
       "63656e741a0770657263656e742a250a23198032bdc2d9b59818210000000000c042403a0f0a0573636f706512060a04"
       "686f737412330a106167656e742e7461736b732e646f6e651a05636f756e743a180a121900208fe41fb9981821000000"
       "00000014401002180112300a116167656e742e7461736b732e6f746865721a05636f756e742a140a12198032bdc2d9b5"
       "9818210000000000001840"},
      {"zero and odd values",
       "r",
       {},
       {{"zero", "", "", 0, t, {}},
        {"negzero", "", "counter", -0.0, t, {}},
        {"neg", "bytes", "", -1e300, t, {}},
        {"tiny", "bytes", "", 4.9e-324, t, {}},
        {"max", "bytes", "counter", std::numeric_limits<double>::max(), t, {}}},
       now,
       "0a9d020a4f0a100a0972756e6e65722e696412030a01720a1a0a13736572766963652e696e7374616e63652e69641203"
       "0a01720a1f0a0c736572766963652e6e616d65120f0a0d70656c6c6f72612d6167656e7412c9010a130a0d70656c6c6f"
       "72612d6167656e7412027631121c0a047a65726f2a140a12198032bdc2d9b5981821000000000000000012230a076e65"
       "677a65726f3a180a12198032bdc2d9b598182100000000000000801002180112220a036e65671a0562797465732a140a"
       "12198032bdc2d9b59818219c7500883ce437fe12230a0474696e791a0562797465732a140a12198032bdc2d9b5981821"
       "010000000000000012260a036d61781a0562797465733a180a12198032bdc2d9b5981821ffffffffffffef7f10021801"},
      {"times at and before the epoch",  // a time of 0 is left out of the point
       "r",
       {},
       {{"before", "", "", 1, SysTime{} - std::chrono::nanoseconds(5), {}},
        {"unset-now-zero", "", "", 2, SysTime{}, {}},
        {"one", "", "", 3, SysTime{} + std::chrono::nanoseconds(1), {}}},
       SysTime{},
       "0abb010a4f0a100a0972756e6e65722e696412030a01720a1a0a13736572766963652e696e7374616e63652e69641203"
       "0a01720a1f0a0c736572766963652e6e616d65120f0a0d70656c6c6f72612d6167656e7412680a130a0d70656c6c6f72"
       "612d6167656e741202763112150a066265666f72652a0b0a0921000000000000f03f121d0a0e756e7365742d6e6f772d"
       "7a65726f2a0b0a09210000000000000040121b0a036f6e652a140a12190100000000000000210000000000000840"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeOTLPMetricsExportRequest(c.runnerID, c.resource, c.metrics, c.now);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(Hex(*bytes), c.hex);
  }
}

// Lengths of two and three varint bytes, in strings and in nested messages.
TEST(OTLPMetricsTest, LongFieldsAndManyMetricsDecode) {
  const SysTime t = At("2026-03-01T12:00:00Z");
  // 130 and 129 exceed 127, the largest length one varint byte can hold, so these strings need two
  // length bytes. The attributes add an empty value, a non-ASCII key and control characters that
  // trimming must keep.
  std::vector<RunnerMetric> metrics = {
      {std::string(130, 'm'), std::string(129, 'u'), "gauge", 1, t, {{"a", ""}, {"\xc3\xa9t\xc3\xa9", "\x01\x02"}}}};
  for (int i = 0; i < 400; ++i) {
    // Multiples of 3 are counters: 0, 3, up to 399, which is 134 of the 400.
    metrics.push_back({"agent.metric." + std::to_string(i), "count", i % 3 ? "gauge" : "counter", i * 1.5, t,
                       {{"scope", "process"}, {"i", std::to_string(i)}}});
  }
  auto bytes = EncodeOTLPMetricsExportRequest("r", {{"k", ""}, {std::string(200, 'x'), std::string(300, 'y')}},
                                              metrics, t);
  ASSERT_TRUE(bytes.has_value());
  // Two varint bytes hold lengths up to 16383; 401 metrics take the request well past that, so the
  // outer messages need three length bytes.
  ASSERT_GT(bytes->size(), 16384u);
  DecodedRequest d = Decode(*bytes);
  EXPECT_THAT(d.resource, ElementsAre(Pair("k", ""), Pair("runner.id", "r"), Pair("service.instance.id", "r"),
                                      Pair("service.name", "pellora-agent"), Pair(std::string(200, 'x'), std::string(300, 'y'))));
  ASSERT_EQ(d.metrics.size(), 401u);
  EXPECT_EQ(d.metrics[0].String(kMetricName), std::string(130, 'm'));
  EXPECT_EQ(d.metrics[0].String(kMetricUnit), std::string(129, 'u'));
  EXPECT_THAT(d.metrics[0].Message(kMetricGauge).Message(kDataPoints).StringAttributes(kPointAttributes),
              ElementsAre(Pair("a", ""), Pair("\xc3\xa9t\xc3\xa9", "\x01\x02")));
  // Index 400 is i = 399, after the one long metric at the front. 399 is a multiple of 3, so it is
  // a counter and its value, 598.5, sits under the sum field.
  const WireMessage& last = d.metrics[400];
  EXPECT_EQ(last.String(kMetricName), "agent.metric.399");
  EXPECT_EQ(last.Message(kMetricSum).Message(kDataPoints).Double(kPointAsDouble), 399 * 1.5);
}

TEST(OTLPMetricsTest, ExistingResourceKeysWin) {
  // The resource sets two of the three keys the encoder would add; service.instance.id is the one
  // still filled from the id.
  auto bytes = EncodeOTLPMetricsExportRequest("r1", {{"service.name", "custom"}, {"runner.id", "other"}}, {});
  ASSERT_TRUE(bytes.has_value());
  DecodedRequest d = Decode(*bytes);
  EXPECT_THAT(d.resource, ElementsAre(Pair("runner.id", "other"), Pair("service.instance.id", "r1"),
                                      Pair("service.name", "custom")));
  EXPECT_TRUE(d.metrics.empty());  // still one resource and one scope

  // An id of blanks counts as none, so neither runner.id nor service.instance.id is added and the
  // service name stands alone.
  auto anonymous = EncodeOTLPMetricsExportRequest("  ", {}, {});
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_THAT(Decode(*anonymous).resource, ElementsAre(Pair("service.name", "pellora-agent")));
}

TEST(OTLPMetricsTest, AttributesTrimmedAndSortedByKey) {
  // Trimming changes the order, which is why the sort has to come after it: " a " sorts before "B"
  // while padded, but "a" (0x61) comes after "B" (0x42). The tab-only key trims to nothing and is
  // dropped.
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
  // std::map puts host.pid before service.name whatever the order given here, while each metric's
  // keys keep the order in which they were set. Whole values print with a fraction, 3 as 3.0, as
  // they are doubles. The metric named bare shows neither unit, type nor attributes, and the NaN
  // one is gone entirely.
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
  // A timeout of 0 selects the default of 2 s and does not mean a deadline that has already
  // expired.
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
  // Indexes follow the order checked above: 1 is memory percent, 2 used bytes, 3 total bytes and 5
  // the process RSS.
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
  // The counter lives outside the closure, so the test can see both that the answer changes, 0
  // then 3, and how often it was asked.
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
  // The RSS and CPU readers from above are still set and would succeed, so the absence of both
  // figures shows that a failed open keeps them from being used.
  src.openProcess = [](const Context&) -> Status { return Fail("no such process"); };
  s = CollectRunnerMetricSnapshot(2s, src);
  EXPECT_THAT(Names(s), ElementsAre("agent.process.goroutines", "agent.host.memory.used.percent",
                                    "agent.host.memory.used.bytes", "agent.host.memory.total.bytes"));
  // The struct above lists total, used and percent; the gauges come out as percent, used and
  // total.
  EXPECT_EQ(s.Metrics[1].Value, 25);
  EXPECT_EQ(s.Metrics[2].Value, 250);
  EXPECT_EQ(s.Metrics[3].Value, 1000);

  // Readings run under the snapshot's time limit.
  src.hostMemory = [](const Context& ctx) -> Result<HostMemoryStats> {
    // Succeeds only with a deadline on the context, so the three memory gauges prove that one was
    // set, even for a timeout of 0.
    if (!ctx.Deadline()) return Fail("no deadline");
    return HostMemoryStats{1000, 500, 50};
  };
  s = CollectRunnerMetricSnapshot(0s, src);
  EXPECT_EQ(s.Metrics.size(), 4u);
}

TEST(MetricsSnapshotTest, ConcurrentFirstSnapshotsAreSafe) {
  TaskGroup g;
  for (int i = 0; i < 4; ++i) {
    // Each task builds its own sources, so what they share is the static CPU sampler and the guard
    // around the first process reading. The thread count gauge keeps the list from being empty
    // even if the other readings fail.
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

  // The slash in the id has to be escaped to %2F; left as it is, it would split the id into two
  // path segments.
  ASSERT_TRUE(c->ReportRunnerMetrics(Context::Background(), "r/1", resource, metrics).has_value());
  Seen json = cp.Last();
  EXPECT_EQ(json.target, "/api/runners/r%2F1/metrics");
  EXPECT_EQ(json.Header("content-type"), "application/json");
  EXPECT_EQ(json.Header("x-tarv-runner-token"), "tok");
  EXPECT_EQ(json.body, reportRunnerMetricsJSONBody(resource, metrics));

  // From here on the same call goes to a path without the runner id, which travels in a header and
  // in the resource, trimmed.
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
  // The handshake path replaces /v1/metrics for later OTLP calls on this client.
  c->ApplyHandshake(h);
  // The route stays in force until the next SetRoute. The empty body leaves the error text with
  // just the status and the retry delay, Retry-After 30 becoming 30s.
  cp.SetRoute([](const Seen&) { return Reply{429, "", {{"Retry-After", "30"}}}; });
  auto limited = c->ReportRunnerMetrics(Context::Background(), "r1", resource, metrics);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(cp.Last().target, "/otlp/r1/v1/metrics");
  EXPECT_EQ(limited.error().Text(), "report runner metrics otlp: status=429 retry_after=30s");
  EXPECT_TRUE(IsRateLimited(limited.error()));

  // Back on JSON the same client reports under the name without otlp, and a body in the reply is
  // added to the text.
  c->SetMetricsExportProtocol("json");
  cp.SetRoute([](const Seen&) { return Reply{500, "down"}; });
  auto failed = c->ReportRunnerMetrics(Context::Background(), "r1", resource, metrics);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "report runner metrics: status=500 body=down");
}

}  // namespace
}  // namespace pellora::runner
