#include "agent/panel/diagnostics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace pellora::agent {
namespace {

SysTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

std::vector<std::string> Keys(const OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

runner::Config SampleConfig() {
  runner::Config cfg;
  cfg.ControlPlaneURL = "http://localhost:4444";
  cfg.AcceptingWork = true;
  cfg.ExecutionMode = "container";
  cfg.HeartbeatEvery = 90s;
  cfg.RunnerCapacity = 2;
  cfg.RunnerPoolName = "default";
  cfg.RunnerProjectID = "proj";
  cfg.RunnerVersion = "1.2.3";
  cfg.WorkSignalDriver = "sse";
  return cfg;
}

TEST(DiagnosticsTest, MembersInAlphabeticalOrder) {
  FakeClock clock(At("2026-03-04T05:06:07.891Z"));
  AgentSnapshot snap;
  snap.auto_restart_max = 3;
  std::string text = BuildDiagnosticsJSON({}, {}, SampleConfig(), snap, {}, clock);
  EXPECT_TRUE(HasPrefix(text, "{\n  \"agent\": {\n    \"running\": false,")) << text;
  auto j = ParseOrderedJson(text);
  ASSERT_TRUE(j.has_value()) << text;
  EXPECT_EQ(Keys(*j), (std::vector<std::string>{"agent", "config", "controlPlaneHealth", "recentRuns", "systemStats",
                                                "timestamp"}));
  EXPECT_EQ(Keys((*j)["config"]),
            (std::vector<std::string>{"acceptingWork", "capabilities", "controlPlaneURL", "executionMode",
                                      "heartbeatInterval", "runnerCapacity", "runnerPoolName", "runnerProjectID",
                                      "runnerVersion", "workSignalDriver"}));
  const OrderedJson& c = (*j)["config"];
  EXPECT_EQ(c["acceptingWork"], true);
  EXPECT_TRUE(c["capabilities"].is_null());
  EXPECT_EQ(c["controlPlaneURL"], "http://localhost:4444");
  EXPECT_EQ(c["heartbeatInterval"], "1m30s");
  EXPECT_EQ(c["runnerCapacity"], 2);
  EXPECT_EQ(c["workSignalDriver"], "sse");
  EXPECT_TRUE((*j)["recentRuns"].is_null());
  EXPECT_EQ((*j)["timestamp"], "2026-03-04T05:06:07Z");
  EXPECT_EQ((*j)["agent"]["lastStartedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*j)["controlPlaneHealth"]["status"], "unknown");
  EXPECT_EQ((*j)["systemStats"]["checkedAt"], "0001-01-01T00:00:00Z");

  runner::Config withCaps = SampleConfig();
  withCaps.Capabilities = {"docker", "gpu"};
  withCaps.HeartbeatEvery = 30s;
  j = ParseOrderedJson(BuildDiagnosticsJSON({}, {{"r1", "CI", "FAILED", std::nullopt}}, withCaps, snap, {}, clock));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(DumpJson((*j)["config"]["capabilities"]), R"(["docker","gpu"])");
  EXPECT_EQ((*j)["config"]["heartbeatInterval"], "30s");
  EXPECT_EQ(DumpJson((*j)["recentRuns"]),
            R"([{"id":"r1","workflowName":"CI","status":"FAILED","updatedAt":"0001-01-01T00:00:00Z"}])");
}

TEST(DiagnosticsTest, HoldsNoSecret) {
  runner::Config cfg = SampleConfig();
  cfg.ControlPlaneToken = "tok-SECRET-123456";
  cfg.RunnerJoinCode = "JOIN-SECRET-9";
  cfg.WorkSignalToken = "webhook-SECRET";
  cfg.FirebaseRefreshToken = "refresh-SECRET";
  cfg.FirebaseCustomToken = "custom-SECRET";
  cfg.ControlPlaneURL = "https://svc:hunter2pass@api.pellora.example/";
  AgentSnapshot snap;
  snap.control_plane_url = cfg.ControlPlaneURL;
  snap.phase = kPhaseError;
  snap.last_error =
      "join JOIN-SECRET-9: Post "
      "\"https://svc:hunter2pass@api.pellora.example/api/join\": refused";
  snap.last_crash_reason = snap.last_error;
  ControlPlaneHealth health{"unreachable", std::nullopt, "token tok-SECRET-123456 rejected", 0, false};
  HostSystemStats stats;
  stats.collection_error_msg = "process info: custom-SECRET";
  std::string text = BuildDiagnosticsJSON(health, {}, cfg, snap, stats);
  for (const char* secret : {"tok-SECRET-123456", "JOIN-SECRET-9", "webhook-SECRET", "refresh-SECRET", "custom-SECRET",
                             "hunter2pass", "svc:"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  auto j = ParseOrderedJson(text);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["config"]["controlPlaneURL"], "https://api.pellora.example/");
  EXPECT_EQ((*j)["agent"]["controlPlaneUrl"], "https://api.pellora.example/");
}

// The "Copy Diagnostics" action end to end, with a fake clipboard tool first on the search path.
TEST(DiagnosticsTest, CopyPutsTheDocumentOnTheClipboard) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("pellora-diag-clip-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "clip.out";
  // The first tool each platform tries.
  for (const char* tool : {"pbcopy", "wl-copy"}) {
    std::ofstream(dir / tool) << "#!/bin/sh\ncat > '" << out.string() << "'\n";
    fs::permissions(dir / tool, fs::perms::owner_all);
  }
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);

  runner::Config cfg = SampleConfig();
  cfg.ControlPlaneToken = "tok-SECRET-123456";
  AgentSupervisor sup(Logger(std::make_shared<MemoryLogWriter>()), nullptr, cfg);
  PanelViewData view;
  view.SetTargets({"local", "http://127.0.0.1:9999", "http://127.0.0.1:9999", "", ""});
  auto st = CopyDiagnostics(Context::Background(), view, sup);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  fs::remove_all(dir);
  auto j = ParseOrderedJson(ss.str());
  ASSERT_TRUE(j.has_value()) << ss.str();
  EXPECT_EQ((*j)["config"]["controlPlaneURL"], "http://127.0.0.1:9999");
  EXPECT_EQ(ss.str().find("SECRET"), std::string::npos);
}

TEST(DiagnosticsTest, BrokenTextIsReplacedNotFatal) {
  AgentSnapshot snap;
  snap.last_error = "cut \xe2\x82";
  auto j = ParseJson(BuildDiagnosticsJSON({}, {}, SampleConfig(), snap, {}));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["agent"]["lastError"], "cut \xEF\xBF\xBD");
}

}  // namespace
}  // namespace pellora::agent
