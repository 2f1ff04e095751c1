/*
 * Tests the Prometheus export from both ends: the rendered text is checked against a line grammar
 * and then searched for exact lines, and histogram readings are compared with totals worked out by
 * hand. The tests use their own AgentCounters instead of the process-wide ones, so counts from one
 * test do not reach another. One test observes from several threads to show that no update is
 * lost.
 */
#include "runner/core/prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "base/text.h"

namespace pellora::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks each line against the text format's grammar: comments, or name{labels} value; each
// family is typed once, before its samples, and counters end in _total.
void ExpectValidExposition(const std::string& text) {
  // Accepts a name, an optional label block, one space and a value, with no timestamp after it.
  // Inside a label value a quote or backslash passes only as part of an escape pair, so missing
  // escaping fails the match.
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? (NaN|[+-]Inf|-?[0-9.eE+-]+)$)");
  static const std::regex meta(R"(^# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) .*$)");
  // A failed ASSERT returns from this helper only; the calling test carries on with its own
  // checks.
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::set<std::string> typed;
  std::map<std::string, std::string> types;
  // The final newline is cut off first, since an empty last line would match neither pattern.
  for (const auto& line : Split(text.substr(0, text.size() - 1), "\n")) {
    std::smatch m;
    if (line.starts_with("#")) {
      ASSERT_TRUE(std::regex_match(line, m, meta)) << line;
      if (line.starts_with("# TYPE ")) {
        EXPECT_TRUE(typed.insert(m[2]).second) << "duplicate " << line;
        // In "# TYPE name counter" the fourth field, index 3, is the type.
        types[m[2]] = Fields(line)[3];
        if (Fields(line)[3] == "counter") {
          EXPECT_TRUE(std::string(m[2]).ends_with("_total")) << line;
        }
      }
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
    std::string name = m[1];
    // Histogram samples carry a suffix and have no TYPE line of their own, so the suffix is
    // removed and the base name must be typed as a histogram. For example, x_bucket is looked up
    // as x. An untyped name yields an empty type here and fails the comparison.
    if (!types.contains(name)) {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (name.ends_with(suffix)) name.resize(name.size() - std::string_view(suffix).size());
      }
      EXPECT_EQ(types[name], "histogram") << "sample before its TYPE: " << line;
    }
  }
}

TEST(Prometheus, SnapshotGaugesAreRenamedAndLabelsEscaped) {
  RunnerMetricSnapshot snap;
  // The two agent.weird entries share a name, so they must come out as one family with two
  // samples; a second TYPE line would fail the grammar check. They also cover NaN, infinity and
  // the three escaped characters.
  snap.Metrics = {
      {"agent.host.cpu.percent", "percent", "gauge", 12.5, SysTime{}, {{"scope", "host"}}},
      {"agent.process.memory.rss.bytes", "bytes", "gauge", 1048576, SysTime{}, {{"scope", "process"}}},
      {"agent.weird", "", "gauge", std::numeric_limits<double>::quiet_NaN(), SysTime{}, {{"q", "a\"b\\c\nd"}}},
      {"agent.weird", "", "gauge", std::numeric_limits<double>::infinity(), SysTime{}, {{"q", "second"}}},
      {"agent.restarts", "count", "counter", 3, SysTime{}, {}},
  };
  AgentRuntimeGauges g{2, true, "sse", 4, {}};
  AgentCounters c;
  std::string text = RenderPrometheusMetrics(snap, g, c, "1.2.3");
  ExpectValidExposition(text);
  // The trailing newline in each expected string pins the end of the value, so 12.5 cannot match
  // the start of a longer number.
  for (const char* want : {
           "pellora_host_cpu_percent{scope=\"host\"} 12.5\n",
           "pellora_process_memory_rss_bytes{scope=\"process\"} 1048576\n",
           "pellora_weird{q=\"a\\\"b\\\\c\\nd\"} NaN\n",
           "pellora_weird{q=\"second\"} +Inf\n",
           "# TYPE pellora_restarts_total counter\npellora_restarts_total 3\n",
           "pellora_active_leases 2\n",
           "pellora_signal_connected{driver=\"sse\"} 1\n",
           "pellora_signal_reconnects_total{driver=\"sse\"} 4\n",
           "pellora_build_info{version=\"1.2.3\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(want));
  }
  // Help texts still quote the original dotted names such as agent.host.cpu.percent, so only the
  // underscore form is ruled out.
  EXPECT_THAT(text, Not(HasSubstr("agent_"))) << "old names";
}

TEST(Prometheus, CountersRenderUnderTheirNames) {
  AgentCounters c;
  // The plain counters get different amounts, 3 and then 5 to 9, so two of them swapped in the
  // render would show up. No error poll is counted, yet its line must appear with 0.
  CountAdd(c.attemptsStarted, 3);
  c.AttemptFinished("SUCCEEDED", 1);
  c.AttemptFinished("SUCCEEDED", 2);
  c.AttemptFinished("FAILED", 3);
  c.CountPoll(PollResult::kLease);
  c.CountPoll(PollResult::kEmpty);
  c.CountPoll(PollResult::kEmpty);
  c.CountPoll(PollResult::kRateLimited);
  CountAdd(c.heartbeatFailures, 5);
  CountAdd(c.metricsReportFailures, 6);
  CountAdd(c.logLinesForwarded, 7);
  CountAdd(c.logBytesForwarded, 8);
  CountAdd(c.artifactBytesUploaded, 9);
  std::string text = RenderPrometheusMetrics({}, {}, c, "v");
  ExpectValidExposition(text);
  for (const char* want : {
           "pellora_attempts_started_total 3\n",
           "pellora_attempts_finished_total{status=\"FAILED\"} 1\n",
           "pellora_attempts_finished_total{status=\"SUCCEEDED\"} 2\n",
           "pellora_polls_total{result=\"lease\"} 1\n",
           "pellora_polls_total{result=\"empty\"} 2\n",
           "pellora_polls_total{result=\"rate_limited\"} 1\n",
           "pellora_polls_total{result=\"error\"} 0\n",
           "pellora_heartbeat_failures_total 5\n",
           "pellora_metrics_report_failures_total 6\n",
           "pellora_log_lines_forwarded_total 7\n",
           "pellora_log_forwarded_bytes_total 8\n",
           "pellora_artifact_uploaded_bytes_total 9\n",
           "pellora_attempt_duration_seconds_count 3\n",
           "pellora_attempt_duration_seconds_sum 6\n",
       }) {
    EXPECT_THAT(text, HasSubstr(want));
  }
}

TEST(Prometheus, HistogramBucketsAreCumulativeAndEndInInf) {
  Histogram h({0.1, 1, 10});
  // On a bound counts in that bucket (le is "less or equal"); above the last: +Inf only; NaN
  // counts but leaves the sum alone.
  for (double v : {0.05, 0.1, 0.5, 1.0, 5.0, 50.0, 500.0, std::numeric_limits<double>::quiet_NaN()}) h.Observe(v);
  auto r = h.Read();
  // Per bucket the eight values fall 2, 2, 1 and 3, the last three being 50, 500 and NaN. Added up
  // that gives 2, 4, 5, 8.
  EXPECT_EQ(r.cumulative, (std::vector<uint64_t>{2, 4, 5, 8}));
  EXPECT_EQ(r.count, 8u);
  // The seven real numbers add up to 556.65, with NaN left out.
  EXPECT_DOUBLE_EQ(r.sum, 556.65);

  AgentCounters c;
  // One value each for the 0.5, 1 and 60 buckets, and 7200 above the last bound of 3600. The
  // buckets between them repeat the running count, which is why le="2.5" still shows 2.
  for (double v : {0.2, 0.7, 40.0, 7200.0}) c.AttemptFinished("SUCCEEDED", v);
  std::string text = RenderPrometheusMetrics({}, {}, c, "v");
  ExpectValidExposition(text);
  EXPECT_THAT(text, HasSubstr("# TYPE pellora_attempt_duration_seconds histogram\n"
                              "pellora_attempt_duration_seconds_bucket{le=\"0.5\"} 1\n"
                              "pellora_attempt_duration_seconds_bucket{le=\"1\"} 2\n"
                              "pellora_attempt_duration_seconds_bucket{le=\"2.5\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("pellora_attempt_duration_seconds_bucket{le=\"60\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("pellora_attempt_duration_seconds_bucket{le=\"3600\"} 3\n"
                              "pellora_attempt_duration_seconds_bucket{le=\"+Inf\"} 4\n"
                              "pellora_attempt_duration_seconds_sum 7240.9\n"
                              "pellora_attempt_duration_seconds_count 4\n"));
  // Nothing was observed here, and the histogram must still be written, with zeros.
  EXPECT_THAT(text, HasSubstr("pellora_lease_to_container_start_seconds_bucket{le=\"+Inf\"} 0\n"
                              "pellora_lease_to_container_start_seconds_sum 0\n"
                              "pellora_lease_to_container_start_seconds_count 0\n"));
}

TEST(Prometheus, ConcurrentObservationsAreAllCounted) {
  AgentCounters c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // 0.5 has an exact binary form, so the additions do not round and their order does not
        // matter. Four threads times 10000 times 0.5 is exactly 20000, and one lost exchange would
        // show.
        c.leaseToContainerStartSeconds.Observe(0.5);
        CountAdd(c.logLinesForwarded);
      }
    });
  }
  // Relaxed atomics order nothing between threads; joining is what makes the final values visible
  // to the reads below.
  for (auto& t : threads) t.join();
  auto r = c.leaseToContainerStartSeconds.Read();
  EXPECT_EQ(r.count, 40000u);
  EXPECT_DOUBLE_EQ(r.sum, 20000);
  EXPECT_EQ(c.logLinesForwarded.load(), 40000u);
}

TEST(Prometheus, EmptySnapshotIsStillValid) {
  AgentCounters c;
  // With default gauges the signal driver is empty, so this also covers a label with an empty
  // value.
  ExpectValidExposition(RenderPrometheusMetrics({}, {}, c, "dev"));
}

}  // namespace
}  // namespace pellora::runner
