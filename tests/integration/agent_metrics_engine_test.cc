// The real agent's /metrics after it ran an attempt: what promtool makes of it, the counts it
// gives, and a real Prometheus scraping it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/url.h"
#include "support/agent_fixture.h"
#include "support/wait.h"

namespace pellora {
namespace {

using testsupport::FreeTCPPort;

// Three lines of 6 bytes, an artifact of 16.
constexpr const char* kScript =
    "echo line-1\necho line-2\necho line-3\n"
    "mkdir -p \"$TARV_ARTIFACT_DIR\"\nprintf 'artifact-bytes-1' > \"$TARV_ARTIFACT_DIR/result.txt\"\nexit 0\n";

// Asks the shell, since `command -v` is a shell builtin, and takes status 0 as found. The name
// goes into the command text unquoted, so pass a plain word.
bool HaveTool(const std::string& tool) {
  ProcessOptions po;
  po.argv = {"sh", "-c", "command -v " + tool};
  return RunProcess(Context::Background(), po).exit_code == 0;
}

// A macro rather than a function because GTEST_SKIP and GTEST_FAIL return from the function they
// stand in, which has to be the test body itself. `tool` must be a string literal, as it is pasted
// onto the message text. A missing tool fails the test where the engine is required and skips it
// elsewhere.
#define REQUIRE_TOOL(tool)                                                                                \
  do {                                                                                                    \
    if (!HaveTool(tool)) {                                                                                \
      if (testsupport::EngineRequired()) GTEST_FAIL() << tool " not installed (scripts/install-deps.sh)"; \
      GTEST_SKIP() << tool " not installed";                                                              \
    }                                                                                                     \
  } while (0)

// The value of the sample whose name and labels are exactly `series`, if present.
std::optional<std::string> SampleValue(const std::string& text, const std::string& series) {
  for (const auto& line : Split(text, "\n")) {
    // The size check keeps the index below in range, and the space after the name rules out longer
    // names and labelled series. For "pellora_active_leases 0" the name is 21 characters, index 21
    // is the space and the result is "0".
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return line.substr(series.size() + 1);
    }
  }
  return std::nullopt;
}

class AgentMetricsTest : public testsupport::AgentEngineTest {
 protected:
  // Returns an empty text on a failed request or a status other than 200; no sample is found in
  // it, so a polling caller just tries again.
  std::string Metrics() {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(box_.Port()) + "/metrics";
    auto res = HttpClient(HttpClientOptions{.timeout = 5s}).Do(ctx_, req);
    if (!res || res->status != 200) return "";
    return res->body;
  }

  // Runs kScript to its report.
  void RunOneAttempt() {
    auto task = Task(kScript);
    auto h = cp_.Enqueue(task);
    auto lease = cp_.WaitForLease(ctx_, h.run_id);
    // A failed assertion leaves this helper but not the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(lease) << lease.error().Text();
    auto done = Reported(lease->attempt_id);
    ASSERT_TRUE(done.report);
    ASSERT_EQ(JsonString(*done.report, "status"), "SUCCEEDED") << done.report->dump();
  }
};

TEST_F(AgentMetricsTest, AfterAnAttemptPromtoolAcceptsTheCounts) {
  REQUIRE_TOOL("promtool");
  // The first poll and the first heartbeat fail; the poll after the error delay finds nothing.
  cp_.InjectFault({.method = "POST", .path = "/api/runners/*/poll", .times = 1, .status = 500});
  // Both faults are set before the agent starts, so its first requests meet them. Each is used
  // once, which gives the 1 expected below for poll errors and for heartbeat failures.
  cp_.InjectFault({.method = "POST", .path = "/api/runners/*/heartbeat", .times = 1, .status = 500});
  StartAgent();
  ASSERT_TRUE(cp_.WaitUntil(ctx_, [&] { return cp_.Requests("POST", "/api/runners/*/poll").size() >= 2; }));
  ASSERT_NO_FATAL_FAILURE(RunOneAttempt());

  // Values are compared as text, so "1" would not match "1.0". The forwarded bytes leave out line
  // ends: 3 lines of 6 make 18.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pellora_attempts_started_total", "1"},
      {"pellora_attempts_finished_total{status=\"SUCCEEDED\"}", "1"},
      {"pellora_attempt_duration_seconds_count", "1"},
      {"pellora_attempt_duration_seconds_bucket{le=\"+Inf\"}", "1"},
      {"pellora_lease_to_container_start_seconds_count", "1"},
      {"pellora_polls_total{result=\"lease\"}", "1"},
      {"pellora_polls_total{result=\"error\"}", "1"},
      {"pellora_polls_total{result=\"rate_limited\"}", "0"},
      {"pellora_log_lines_forwarded_total", "3"},
      {"pellora_log_forwarded_bytes_total", "18"},
      {"pellora_artifact_uploaded_bytes_total", "16"},
      {"pellora_heartbeat_failures_total", "1"},
      {"pellora_active_leases", "0"},
      {"pellora_build_info{version=\"" PELLORA_VERSION "\"}", "1"},
  };
  // The counts follow the report by a moment. Fetched every 100 ms only, so the agent's access
  // log stays readable when this fails.
  std::string text;
  // Starts at the clock's zero, so the first call fetches at once.
  SteadyTime next{};
  // The result is dropped on purpose: the loop after it checks the last text again and names each
  // series that differs.
  testsupport::Eventually(
      [&] {
        if (SteadyNow() < next) return false;
        next = SteadyNow() + 100ms;
        text = Metrics();
        for (const auto& [series, value] : want) {
          // A missing sample is an empty optional, which equals no string, so it counts as a
          // mismatch too.
          if (SampleValue(text, series) != value) return false;
        }
        return true;
      },
      30s);
  for (const auto& [series, value] : want) EXPECT_EQ(SampleValue(text, series), value) << series << "\n" << text;
  EXPECT_TRUE(SampleValue(text, "pellora_process_memory_rss_bytes{scope=\"process\"}")) << text;

  ProcessOptions po;
  po.argv = {"promtool", "check", "metrics"};
  po.stdin_data = text;
  auto res = RunProcess(ctx_, po);
  EXPECT_EQ(res.exit_code, 0) << res.stdout_data << res.stderr_data << "\n" << text;
  // Lint findings are printed, so both streams must be empty as well as the status 0.
  EXPECT_EQ(res.stdout_data + res.stderr_data, "") << "lint findings";
  StopAgent();
}

TEST_F(AgentMetricsTest, ARealPrometheusScrapesTheFinishedAttempts) {
  REQUIRE_TOOL("prometheus");
  StartAgent();
  ASSERT_NO_FATAL_FAILURE(RunOneAttempt());

  testsupport::TempDir dir;
  const int port = FreeTCPPort();
  {
    // The enclosing block closes the stream, so the whole config is on disk before Prometheus
    // reads it.
    std::ofstream cfg(dir / "prometheus.yml");
    cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: pellora\n    static_configs:\n      - targets: ['127.0.0.1:"
        << box_.Port() << "']\n";
  }
  std::mutex mu;
  std::string prom_log;
  auto [pctx, stop] = WithCancel(ctx_);
  CancelOnExit guard(stop);
  TaskGroup tasks;
  // The context is copied into the task; the other locals are captured by reference and must
  // outlive it, which the Wait() below ensures.
  tasks.Go("prometheus", [&, pctx = pctx] {
    ProcessOptions po;
    po.argv = {"prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
               "--storage.tsdb.path=" + (dir / "data").string(),
               "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    po.on_stdout_line = po.on_stderr_line = [&](std::string_view l) {
      std::lock_guard g(mu);
      prom_log.append(l).append("\n");
    };
    (void)RunProcess(pctx, po);
  });

  const std::string query = "pellora_attempts_finished_total{status=\"SUCCEEDED\"}";
  std::string last;
  bool found = testsupport::Eventually(
      [&] {
        HttpRequest req;
        // Escaped because the query holds braces, quotes and an equals sign.
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + QueryEscape(query);
        auto res = HttpClient(HttpClientOptions{.timeout = 2s}).Do(ctx_, req);
        if (!res || res->status != 200) return false;
        last = res->body;
        auto j = ParseJson(res->body);
        if (!j || !j->contains("data")) return false;
        // Empty until a scrape has seen the finished attempt. The job label comes from job_name in
        // the config above, and Prometheus gives sample values as strings, hence "1".
        const Json& result = (*j)["data"]["result"];
        // [{"metric": {...}, "value": [time, "1"]}]
        return result.is_array() && result.size() == 1 && result[0]["metric"].value("job", "") == "pellora" &&
               result[0]["value"].is_array() && result[0]["value"][1] == "1";
      },
      60s);
  // Prometheus runs until its context is cancelled, so this must come before Wait(). Once the task
  // has joined, prom_log can be read without the lock.
  stop();
  tasks.Wait();
  EXPECT_TRUE(found) << "last answer: " << last << "\nprometheus:\n" << prom_log;
  StopAgent();
}

}  // namespace
}  // namespace pellora
