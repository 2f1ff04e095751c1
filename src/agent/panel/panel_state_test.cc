#include "agent/panel/panel_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "agent/panel/redaction.h"
#include "base/text.h"

namespace pellora::agent {
namespace {

constexpr const char* kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

SysTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// A local agent that was never started: nothing checked yet.
PanelStateInput StoppedLocal() {
  PanelStateInput in;
  in.snapshot.phase = kPhaseStopped;
  in.snapshot.auto_restart_max = 3;
  in.snapshot.auto_restart_remaining = 3;
  in.config.ControlPlaneURL = "http://localhost:4444";
  in.config.RunnerProjectID = "proj";
  in.config.RunnerPoolName = "default";
  in.config.RunnerCapacity = 1;
  in.config.ExecutionMode = "container";
  in.config.Capabilities = {"docker", "linux"};
  in.target_label = "Local";
  in.target_api_url = "http://localhost:4444";
  in.target_console_url = "http://localhost:4444";
  in.local_available = true;
  return in;
}

// A cloud target with the runner token stored.
PanelStateInput Cloud(PanelStateInput in) {
  in.config.ControlPlaneURL = "https://api.pellora.example";
  in.config.ControlPlaneToken = "runner-token-0123456789";
  in.target_label = "Cloud";
  in.target_api_url = "https://api.pellora.example";
  in.target_console_url = "https://console.pellora.example";
  in.is_cloud_target = true;
  in.health.status = "manual";
  in.health.detail = "cloud status checked on demand";
  in.health.checked_at = At("2026-01-01T10:00:00Z");
  return in;
}

OrderedJson StateJson(const PanelStateInput& in, const Clock& clock = SystemClock::Instance()) {
  auto parsed = ParseOrderedJson(PanelStateJSONText(BuildPanelState(in, clock), {}));
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(OrderedJson::object());
}

std::vector<std::string> Keys(const OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

bool Has(const OrderedJson& j, const char* key) { return j.contains(key); }

// The whole record, so the key order, the omissions, the zero times and the
// null lists are all checked at once.
TEST(PanelStateTest, StoppedLocalAgentWholeRecord) {
  EXPECT_EQ(PanelStateJSONText(BuildPanelState(StoppedLocal()), {}),
            R"({"appName":"Pellora Agent","state":"stopped","health":"checking",)"
            R"("lastRegistrationAt":"0001-01-01T00:00:00Z","target":"Local","targetStatus":"this machine",)"
            R"("targetApiUrl":"http://localhost:4444","targetConsoleUrl":"http://localhost:4444",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","autoRestartAttempts":0,"autoRestartMax":3,)"
            R"("autoRestartExhausted":false,"authRequired":false,"hostCpuPercent":0.0,"hostMemoryPercent":0.0,)"
            R"("agentCpuPercent":0.0,"agentRssBytes":0,"memoryTotalBytes":0,"agentRssText":"0B",)"
            R"("memoryTotalText":"0B","processGoroutines":0,"recentRuns":null,"configSummary":"OK",)"
            R"("configProject":"proj","configPool":"default","configMode":"container",)"
            R"("configCapabilities":"docker,linux","hostCpuTrend":null,"hostMemoryTrend":null,)"
            R"("agentCpuTrend":null,"agentRssTrend":null,"canStart":true,"canStop":false,"agentStatus":"stopped",)"
            R"("controlPlaneState":"checking","controlPlaneConnected":false,)"
            R"("controlPlaneCheckedAt":"0001-01-01T00:00:00Z","isCloudTarget":false,"localAvailable":true,)"
            R"("containerRuntime":"","concurrency":0,"concurrencyMax":0,"activeWorkers":0})");
}

TEST(PanelStateTest, StartingOnTheCloudWithoutToken) {
  PanelStateInput in = Cloud(StoppedLocal());
  in.config.ControlPlaneToken = "";
  in.snapshot.running = true;
  in.snapshot.phase = kPhaseStarting;
  in.snapshot.last_started_at = At("2026-01-01T10:00:05.25Z");
  OrderedJson j = StateJson(in);
  EXPECT_EQ(j["state"], "starting");
  EXPECT_EQ(j["health"], "cloud status checked on demand");
  EXPECT_EQ(j["healthDetail"], "cloud status checked on demand");
  EXPECT_EQ(j["target"], "Cloud");
  EXPECT_EQ(j["targetStatus"], "not signed in");
  EXPECT_EQ(j["agentStatus"], "connecting to cloud");
  EXPECT_EQ(j["controlPlaneState"], "manual");
  EXPECT_EQ(j["updatedAt"],
            "2026-01-01T10:00:05.25Z");  // the latest of the times
  EXPECT_EQ(j["controlPlaneCheckedAt"], "2026-01-01T10:00:00Z");
  EXPECT_EQ(j["canStart"], false);
  EXPECT_EQ(j["canStop"], true);
  EXPECT_EQ(j["isCloudTarget"], true);
  EXPECT_FALSE(Has(j, "stateDetail"));
  EXPECT_FALSE(Has(j, "runnerId"));
  EXPECT_FALSE(Has(j, "controlPlaneHttpStatus"));
  EXPECT_FALSE(Has(j, "controlPlaneReadySignal"));
}

TEST(PanelStateTest, RunningWithTwoAttempts) {
  FakeClock clock(At("2026-01-01T12:00:00Z"));
  PanelStateInput in = StoppedLocal();
  in.snapshot.running = true;
  in.snapshot.phase = kPhaseRunning;
  in.snapshot.runner_id = std::string(" ") + kUUID + " ";
  in.snapshot.last_registration_at = At("2026-01-01T11:00:00.123456789Z");
  in.snapshot.signal_driver = "sse";
  in.snapshot.container_runtime = "podman";
  in.health = {"healthy", At("2026-01-01T11:59:50Z"), "", 200, true};
  in.stats.checked_at = At("2026-01-01T11:59:55Z");
  in.stats.cpu_percent = 12.5;
  in.stats.memory_used_percent = 40;
  in.stats.memory_total_bytes = 17179869184;
  in.stats.process_rss_bytes = 1536;
  in.stats.process_goroutines = 9;
  in.concurrency = 2;
  in.concurrency_max = 2;
  in.active_workers = 2;
  in.active_tasks = {{"att-1", "run-1", "build", "busybox", At("2026-01-01T11:58:30.700Z")},
                     {"att-2", "run-1", "test", "alpine", At("2026-01-01T11:59:57.5Z")}};
  in.recent_runs = {{"run-1", "CI", "RUNNING", At("2026-01-01T11:58:00Z")}};
  in.host_cpu_trend = {10, 12.5};
  in.agent_rss_trend = {1536};
  OrderedJson j = StateJson(in, clock);

  EXPECT_EQ(j["state"], "running");
  EXPECT_EQ(j["runnerId"], kUUID);  // trimmed, not shortened
  EXPECT_EQ(j["agentStatus"], "connected as 0f8fad5b");
  EXPECT_EQ(j["controlPlaneState"], "connected");
  EXPECT_EQ(j["controlPlaneConnected"], true);
  EXPECT_EQ(j["controlPlaneHttpStatus"], 200);
  EXPECT_EQ(j["controlPlaneReadySignal"], true);
  EXPECT_EQ(j["health"], "healthy");
  EXPECT_EQ(j["lastRegistrationAt"], "2026-01-01T11:00:00.123456789Z");
  EXPECT_EQ(j["updatedAt"], "2026-01-01T11:59:55Z");
  EXPECT_EQ(j["agentRssText"], "1.5KiB");
  EXPECT_EQ(j["memoryTotalText"], "16.0GiB");
  EXPECT_EQ(j["processGoroutines"], 9);
  EXPECT_EQ(j["signalDriver"], "sse");
  EXPECT_FALSE(Has(j, "signalSubscriptionId"));
  EXPECT_EQ(j["containerRuntime"], "podman");
  EXPECT_EQ(j["activeWorkers"], 2);
  EXPECT_EQ(DumpJson(j["hostCpuTrend"]), "[10.0,12.5]");
  EXPECT_EQ(DumpJson(j["agentRssTrend"]), "[1536.0]");
  EXPECT_TRUE(j["hostMemoryTrend"].is_null());
  EXPECT_EQ(DumpJson(j["recentRuns"]),
            R"([{"id":"run-1","workflowName":"CI","status":"RUNNING","updatedAt":"2026-01-01T11:58:00Z"}])");
  ASSERT_TRUE(j["activeTasks"].is_array());
  ASSERT_EQ(j["activeTasks"].size(), 2u);
  EXPECT_EQ(DumpJson(j["activeTasks"][0]),
            R"({"attemptId":"att-1","runId":"run-1","nodeId":"build","image":"busybox",)"
            R"("startedAt":"2026-01-01T11:58:30Z","elapsedSecs":89.3,"cpuPercent":0.0,"memoryMb":0.0,)"
            R"("memoryLimitMb":0.0})");
  EXPECT_EQ(j["activeTasks"][1]["elapsedSecs"], 2.5);
  // The active tasks close the record.
  EXPECT_EQ(Keys(j).back(), "activeTasks");
}

TEST(PanelStateTest, RetryExhausted) {
  PanelStateInput in = StoppedLocal();
  in.snapshot.phase = kPhaseRetryExhausted;
  in.snapshot.auto_restart_attempts = 3;
  in.snapshot.auto_restart_remaining = 0;
  in.snapshot.auto_restart_exhausted = true;
  in.snapshot.last_error =
      " agent port unavailable (is another agent "
      "running?): address already in use ";
  in.snapshot.last_crash_reason = in.snapshot.last_error;
  in.snapshot.last_crash_at = At("2026-01-01T09:00:00Z");
  in.snapshot.last_stopped_at = At("2026-01-01T09:00:01Z");
  OrderedJson j = StateJson(in);
  EXPECT_EQ(j["state"], "needs attention");
  EXPECT_EQ(j["stateDetail"],
            "retry limit reached (3/3) · agent port unavailable (is another "
            "agent running?): address already in use");
  EXPECT_EQ(j["lastError"],
            "agent port unavailable (is another agent "
            "running?): address already in use");
  EXPECT_EQ(j["agentStatus"], "needs attention · agent port unavailable (is another agent running?…");
  EXPECT_EQ(j["autoRestartExhausted"], true);
  EXPECT_EQ(j["autoRestartAttempts"], 3);
  EXPECT_EQ(j["canStart"], true);
  EXPECT_EQ(j["updatedAt"], "2026-01-01T09:00:01Z");
}

TEST(PanelStateTest, RetryInProgressDetail) {
  PanelStateInput in = StoppedLocal();
  in.snapshot.running = true;
  in.snapshot.phase = kPhaseError;
  in.snapshot.auto_restart_attempts = 2;
  in.snapshot.auto_restart_max = 3;
  OrderedJson j = StateJson(in);
  EXPECT_EQ(j["stateDetail"], "retry 2/3");
  EXPECT_EQ(j["state"], "degraded");
  in.snapshot.last_error = "work loop error: boom";
  EXPECT_EQ(StateJson(in)["stateDetail"], "retry 2/3 · work loop error: boom");
}

TEST(PanelStateTest, SignInNeededOnTheCloud) {
  PanelStateInput in = Cloud(StoppedLocal());
  in.snapshot.phase = kPhaseError;
  in.snapshot.running = true;
  in.snapshot.last_error = "agent registration failed: register runner: status=401 unauthorized";
  OrderedJson j = StateJson(in);
  EXPECT_EQ(j["authRequired"], true);
  EXPECT_EQ(j["authMessage"], "agent registration failed: register runner: status=401 unauthorized");
  EXPECT_EQ(j["targetStatus"], "login required");
  EXPECT_EQ(j["agentStatus"], "sign in to cloud");
  EXPECT_EQ(j["controlPlaneState"], "unauthorized");

  // The same error on the local target sets none of these.
  in = StoppedLocal();
  in.snapshot.phase = kPhaseError;
  in.snapshot.last_error = "register runner: status=401";
  j = StateJson(in);
  EXPECT_EQ(j["authRequired"], false);
  EXPECT_FALSE(Has(j, "authMessage"));
  EXPECT_EQ(j["targetStatus"], "this machine");
  EXPECT_EQ(j["controlPlaneState"], "checking");
}

TEST(PanelStateTest, CloudStoppedWithAndWithoutToken) {
  PanelStateInput in = Cloud(StoppedLocal());
  OrderedJson j = StateJson(in);
  EXPECT_EQ(j["targetStatus"], "signed in");
  EXPECT_EQ(j["agentStatus"], "stopped · start to reconnect");
  in.config.ControlPlaneToken = " ";
  j = StateJson(in);
  EXPECT_EQ(j["targetStatus"], "not signed in");
  EXPECT_EQ(j["agentStatus"], "waiting for Cloud Login");
}

TEST(PanelStateTest, ControlPlaneUnreachable) {
  PanelStateInput in = StoppedLocal();
  in.health = {"unreachable", At("2026-01-01T08:00:00Z"), " Couldn't connect to server ", 0, false};
  in.recent_runs_error = "  Couldn't connect to server ";
  in.config.RunnerPoolName = "";
  in.config.RunnerCapacity = 0;
  OrderedJson j = StateJson(in);
  EXPECT_EQ(j["health"], "unreachable: Couldn't connect to server");
  EXPECT_EQ(j["healthDetail"], "Couldn't connect to server");
  EXPECT_EQ(j["controlPlaneState"], "unreachable");
  EXPECT_EQ(j["recentRunsError"], "Couldn't connect to server");
  EXPECT_TRUE(j["recentRuns"].is_null());
  EXPECT_FALSE(Has(j, "controlPlaneHttpStatus"));
  EXPECT_EQ(j["configSummary"], "2 issue(s): RUNNER_CAPACITY must be > 0");
  EXPECT_EQ(j["updatedAt"], "2026-01-01T08:00:00Z");
}

// The state must stay readable by strict decoders: no NaN, no broken UTF-8.
TEST(PanelStateTest, BadFiguresAndBrokenTextStillGiveValidJSON) {
  PanelStateInput in = StoppedLocal();
  in.stats.cpu_percent = std::numeric_limits<double>::quiet_NaN();
  in.stats.process_cpu_percent = -3;
  in.host_cpu_trend = {std::numeric_limits<double>::infinity(), 5};
  in.snapshot.phase = kPhaseError;
  in.snapshot.last_error = std::string("bad \xff\xfe bytes and a cut \xe2\x82");
  std::string text = PanelStateJSONText(BuildPanelState(in), {});
  auto parsed = ParseJson(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ((*parsed)["hostCpuPercent"], 0);
  EXPECT_EQ((*parsed)["agentCpuPercent"], 0);
  EXPECT_EQ(DumpJson((*parsed)["hostCpuTrend"]), "[0.0,5.0]");
  EXPECT_EQ((*parsed)["lastError"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes and a cut \xEF\xBF\xBD");
}

TEST(PanelStateTest, NoSecretInTheState) {
  PanelStateInput in = Cloud(StoppedLocal());
  in.config.ControlPlaneToken = "tok-SECRET-123456";
  in.config.RunnerJoinCode = "JOIN-SECRET-9";
  in.config.ControlPlaneURL = "https://svc:hunter2pass@api.pellora.example";
  in.target_api_url = in.config.ControlPlaneURL;
  in.target_console_url = "https://svc:hunter2pass@console.pellora.example";
  in.snapshot.control_plane_url = in.config.ControlPlaneURL;
  in.snapshot.phase = kPhaseError;
  in.snapshot.last_error =
      "join with JOIN-SECRET-9 at "
      "https://svc:hunter2pass@api.pellora.example failed";
  in.recent_runs_error = "Bearer tok-SECRET-123456 refused";
  PanelState st = BuildPanelState(in);
  std::string text = PanelStateJSONText(st, ConfigSecrets(in.config));
  for (const char* secret : {"tok-SECRET-123456", "JOIN-SECRET-9", "hunter2pass", "svc:"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find(R"("targetApiUrl":"https://api.pellora.example")"), std::string::npos) << text;
}

// The state as the panel API serves it: the supervisor's snapshot and configuration (its token
// overlaid) and the view's targets, with the configuration's URL replaced by the active one.
TEST(PanelStateTest, CurrentStateFromSupervisorAndView) {
  runner::Config cfg = StoppedLocal().config;
  cfg.ControlPlaneURL = "http://localhost:4444";
  cfg.ControlPlaneToken = "tok-SECRET-123456";
  AgentSupervisor sup(Logger(std::make_shared<MemoryLogWriter>()), nullptr, cfg);
  PanelViewData view;
  view.SetTargets({"cloud", "http://localhost:4444", "http://localhost:4444", "https://u:pw-SECRET@api.example",
                   "https://console.example"});
  auto j = ParseOrderedJson(CurrentPanelStateJSON(view, sup));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["target"], "Cloud");
  EXPECT_EQ((*j)["targetApiUrl"], "https://api.example");
  EXPECT_EQ((*j)["targetStatus"], "signed in");
  EXPECT_EQ((*j)["agentStatus"], "stopped · start to reconnect");
  EXPECT_EQ((*j)["localAvailable"], true);
  EXPECT_EQ((*j)["autoRestartMax"], 3);
  EXPECT_EQ((*j)["configSummary"], "OK");
  std::string text = DumpJson(*j);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(PanelStateTest, LatestUpdateTime) {
  HostSystemStats stats;
  ControlPlaneHealth health;
  AgentSnapshot s;
  EXPECT_FALSE(LatestPanelUpdateAt(stats, health, s).has_value());
  s.last_stopped_at = At("2026-01-01T00:00:03Z");
  s.last_crash_at = At("2026-01-01T00:00:04Z");
  health.checked_at = At("2026-01-01T00:00:01Z");
  EXPECT_EQ(LatestPanelUpdateAt(stats, health, s), At("2026-01-01T00:00:04Z"));
  stats.checked_at = At("2026-01-01T00:00:05Z");
  EXPECT_EQ(LatestPanelUpdateAt(stats, health, s), At("2026-01-01T00:00:05Z"));
}

TEST(PanelViewDataTest, SamplesFeedTheTrendsAndCopiesAreIndependent) {
  PanelViewData view;
  for (int i = 0; i < 46; ++i) {
    HostSystemStats s;
    s.cpu_percent = i;
    s.memory_used_percent = i == 45 ? std::numeric_limits<double>::quiet_NaN() : 50;
    s.process_cpu_percent = -1;
    s.process_rss_bytes = 1000 + i;
    view.AddStatsSample(s);
  }
  PanelViewData::Copy c = view.Read();
  ASSERT_EQ(c.host_cpu_trend.size(), 45u);
  EXPECT_EQ(c.host_cpu_trend.front(), 1);
  EXPECT_EQ(c.host_cpu_trend.back(), 45);
  EXPECT_EQ(c.host_memory_trend.back(), 0);
  EXPECT_EQ(c.agent_cpu_trend.back(), 0);
  EXPECT_EQ(c.agent_rss_trend.back(), 1045);
  EXPECT_EQ(c.stats.process_rss_bytes, 1045u);

  view.SetControlPlaneSnapshot({{"healthy", std::nullopt, "", 200, true}, {{"r", "w", "RUNNING", std::nullopt}}, ""});
  c.recent_runs.clear();
  EXPECT_EQ(view.Read().recent_runs.size(), 1u);
  EXPECT_EQ(view.Read().health.status, "healthy");
}

TEST(PanelViewDataTest, SamplerStoresAndNotifiesUntilCancelled) {
  PanelViewData view;
  HostStatsSource src;
  src.host_memory = [](const Context&) -> Result<HostMemoryStats> { return HostMemoryStats{100, 50, 50}; };
  src.host_cpu_percent = [](const Context&) -> Result<double> { return 7.0; };
  src.open_process = [](const Context&, int64_t) -> Result<HostStatsSource::Process> { return Fail("no"); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> notified{0};
  RunHostStatsSampler(
      ctx, view, 1ms, 1s,
      [&, cancel = cancel] {
        if (++notified == 3) cancel();
      },
      src);
  EXPECT_EQ(notified.load(), 3);
  auto c = view.Read();
  EXPECT_EQ(c.host_cpu_trend, (std::vector<double>{7, 7, 7}));
  EXPECT_EQ(c.host_memory_trend, (std::vector<double>{50, 50, 50}));
}

}  // namespace
}  // namespace pellora::agent
