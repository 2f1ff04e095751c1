/*
 * Checks the rendered metrics page in two ways: a line-by-line grammar check with regular
 * expressions, and searches for exact sample lines. ExpectValidExposition does the grammar check
 * for both tests, one with a filled snapshot and one with default-constructed arguments.
 */
#include "runner/core/prometheus.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>

#include "base/text.h"

namespace pellora::runner {
namespace {

// Checks each line against the text format's grammar: comments, or name{labels} value.
void ExpectValidExposition(const std::string& text) {
  static const std::regex sample(
      R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? (NaN|[+-]Inf|-?[0-9.eE+-]+)$)");
  static const std::regex meta(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*$)");
  // back() on an empty string is undefined, so emptiness is ruled out first.
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::set<std::string> typed;
  // The final newline is cut off so that splitting leaves no empty last piece, which the sample
  // pattern would reject.
  for (const auto& line : Split(text.substr(0, text.size() - 1), "\n")) {
    if (line.starts_with("#")) {
      EXPECT_TRUE(std::regex_match(line, meta)) << line;
      if (line.starts_with("# TYPE ")) {
        // The third field of a TYPE line is the metric name; insert reports false when that name
        // was already declared.
        EXPECT_TRUE(typed.insert(Fields(line)[2]).second) << "duplicate " << line;
      }
    } else {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
    }
  }
}

TEST(Prometheus, RendersSnapshotAndRuntimeGauges) {
  RunnerMetricSnapshot snap;
  snap.Metrics = {
      {"agent.host.cpu.percent", "percent", "gauge", 12.5, SysTime{}, {{"scope", "host"}}},
      {"agent.process.goroutines", "count", "gauge", 7, SysTime{}, {{"scope", "process"}}},
      {"agent.weird", "", "gauge", std::numeric_limits<double>::quiet_NaN(), SysTime{}, {{"q", "a\"b\\c\nd"}}},
  };
  AgentRuntimeGauges g{2, true, "sse", 4, {{"FAILED", 1}, {"SUCCEEDED", 3}}};
  std::string text = RenderPrometheusMetrics(snap, g);
  ExpectValidExposition(text);
  // The newline in the searched text pins the end of the value, so 12.57 would not pass for 12.5.
  EXPECT_NE(text.find("agent_host_cpu_percent{scope=\"host\"} 12.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("agent_process_goroutines{scope=\"process\"} 7\n"), std::string::npos);
  EXPECT_NE(text.find("agent_weird{q=\"a\\\"b\\\\c\\nd\"} NaN\n"), std::string::npos);
  EXPECT_NE(text.find("agent_active_leases 2\n"), std::string::npos);
  EXPECT_NE(text.find("agent_signal_connected{driver=\"sse\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("agent_signal_reconnects_total{driver=\"sse\"} 4\n"), std::string::npos);
  EXPECT_NE(text.find("agent_attempts_finished_total{status=\"SUCCEEDED\"} 3\n"), std::string::npos);
}

TEST(Prometheus, EmptySnapshotIsStillValid) { ExpectValidExposition(RenderPrometheusMetrics({}, {})); }

}  // namespace
}  // namespace pellora::runner
