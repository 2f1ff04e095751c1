#include "agent/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/menu_bar.h"

namespace pellora::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseFlags, CommonSyntax) {
  auto p = ParseFlags({"--headless", "-panel-title=T", "--cloud-login-timeout", "90s", "-cloud-login-open=false",
                       "-panel-url", " x ", "rest", "-headless=false"});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->flags.headless);  // parsing stopped at "rest"
  EXPECT_EQ(p->flags.panelTitle, "T");
  EXPECT_EQ(p->flags.cloudLoginTimeout, 90s);
  EXPECT_FALSE(p->flags.cloudLoginOpen);
  EXPECT_EQ(p->flags.panelURL, " x ");

  auto d = ParseFlags({});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->flags.cloudLoginOpen);
  EXPECT_EQ(d->flags.cloudLoginTimeout, 10min);
  EXPECT_EQ(d->flags.panelTitle, "Pellora Agent");
  EXPECT_FALSE(d->flags.headless);
}

TEST(ParseFlags, HelpAndErrors) {
  for (const char* h : {"-h", "--help", "-help"}) {
    auto p = ParseFlags({h});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->help);
  }
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"-cloud-login-timeout", "10"}, "invalid value \"10\" for flag -cloud-login-timeout: parse error"},
      {{"-panel-url"}, "flag needs an argument: -panel-url"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& [args, msg] : cases) {
    auto p = ParseFlags(args);
    ASSERT_FALSE(p) << msg;
    EXPECT_EQ(p.error().Text(), msg);
  }
}

TEST(Usage, ListsEveryFlagWithHelpAndDefaults) {
  std::string u = Usage("pellora-agent");
  for (const char* s : {"  -headless\n    \tRun without tray UI even when tray support is available\n",
                        "  -cloud-login-open\n    \tOpen the cloud login URL in the system browser (default true)\n",
                        "  -cloud-login-timeout duration\n", "(default 10m0s)",
                        "  -panel-title string\n    \tInternal: native panel window title (default \"Pellora Agent\")\n",
                        "-panel-server", "-cloud-login-reuse-session", "-cloud-login-exit-after-connect",
                        "-cloud-login-agent-name string", "-panel-url string", "  -cloud-login\n"}) {
    EXPECT_THAT(u, HasSubstr(s));
  }
}

TEST(ProcessLines, AgentRecognition) {
  const std::pair<const char*, bool> cases[] = {
      {"4711 /usr/local/bin/pellora-agent --headless", true},
      {"4711 /usr/local/bin/pellora-agent-tools", false},
      {"4711 /bin/sh -c /opt/pellora-agent", false},
      {"4711   /opt/my   app/pellora-agent -panel-server", true},  // runs of blanks collapse
      {"4711 /work/main/build/debug/src/agent/pellora-agent -headless", true},
      {"4711 /work/main/build/debug/src/agent/agent -headless", false},  // not our program's name
      {"4711 /home/u/build/ci/agent", false},
      {"4711 /usr/bin/agent", false},
      {"4711", false},
      {"", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(isAgentProcessLine(line), want) << line;
}

TEST(StaleSweep, SignalsOtherAgentsOnly) {
  std::mutex mu;
  std::vector<std::pair<int, int>> sent;
  StaleSweepDeps deps;
  deps.ps = [] {
    return std::optional<std::string>(
        "  PID COMMAND\n"
        "  100 /usr/local/bin/pellora-agent --headless\n"
        "  200 /usr/local/bin/pellora-agent\n"  // ourselves
        "  abc /usr/local/bin/pellora-agent\n"
        "  300 /usr/bin/vim notes\n"
        "\n");
  };
  deps.kill = [&](int pid, int sig) {
    std::lock_guard l(mu);
    sent.emplace_back(pid, sig);
  };
  deps.killDelay = 1ms;
  auto mem = std::make_shared<MemoryLogWriter>();
  Logger logger(mem);
  TaskGroup tasks;
  KillStaleAgentsPS(logger, 200, tasks, deps);
  tasks.Wait();
  EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{100, SIGTERM}, {100, SIGKILL}}));
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = ParseJson(lines[0]).value();
  EXPECT_EQ(j["msg"], "killing stale agent process");
  EXPECT_EQ(j["pid"], 100);
  EXPECT_EQ(j["command"], "/usr/local/bin/pellora-agent --headless");

  deps.ps = [] { return std::optional<std::string>(); };  // ps failed: nothing happens
  sent.clear();
  KillStaleAgentsPS(logger, 200, tasks, deps);
  EXPECT_TRUE(sent.empty());
}

TEST(Desktop, AppDetectionHelpers) {
  EXPECT_TRUE(pgrepFindsOther("\n 12\n", 99));
  EXPECT_FALSE(pgrepFindsOther("99\n", 99));
  EXPECT_FALSE(pgrepFindsOther("x\n0\n", 99));
  EXPECT_TRUE(isDesktopAppBundlePath("/Applications/PelloraAgent.app/Contents/MacOS/PelloraAgent", "/"));
  EXPECT_TRUE(isDesktopAppBundlePath("./Contents/Resources/pellora-agent", "/A/X.app"));
  EXPECT_FALSE(isDesktopAppBundlePath("/usr/local/bin/pellora-agent", "/"));
  EXPECT_FALSE(isDesktopAppBundlePath("", "/X.app/Contents/MacOS"));
  EXPECT_FALSE(isDesktopAppBundle());  // the test binary is not in a bundle
  EXPECT_EQ(OpenPath(Context::Background(), "  ").error().Text(), "open target is empty");
}

TEST(Dispatch, FirstMatchWins) {
  auto env = [](std::string v) {
    return [v](const std::string& n) -> std::optional<std::string> {
      if (n == "PELLORA_AGENT_SWIFT_SHELL" && !v.empty()) return v;
      return std::nullopt;
    };
  };
  Flags f;
  EXPECT_EQ(SelectMode(f, env("")), RunMode::kTray);
  f.headless = true;
  EXPECT_EQ(SelectMode(f, env("")), RunMode::kHeadless);
  EXPECT_EQ(SelectMode(f, env("1")), RunMode::kPanelServer);
  for (const char* v : {"true", " 1", "01"}) EXPECT_EQ(SelectMode(f, env(v)), RunMode::kHeadless) << v;
  f.panelServer = true;
  EXPECT_EQ(SelectMode(f, env("")), RunMode::kPanelServer);
  f.cloudLogin = true;
  EXPECT_EQ(SelectMode(f, env("")), RunMode::kCloudLogin);
}

TEST(StartupRecord, IntervalRendering) {
  EXPECT_EQ(RenderInterval(0s), "auto");
  EXPECT_EQ(RenderInterval(-1s), "auto");
  EXPECT_EQ(RenderInterval(90s), "1m30s");
}

ProcessResult RunAgent(std::vector<std::string> args, std::vector<std::string> env = {}, Duration timeout = 60s) {
  ProcessOptions o;
  o.argv = {PELLORA_AGENT_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_add = std::move(env);
  o.env_add.push_back("HOME=/nonexistent-home");
  o.timeout = timeout;
  return RunProcess(Context::Background(), o);
}

TEST(Executable, HelpUnknownFlagAndInvalidConfig) {
  auto help = RunAgent({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.stderr_data, HasSubstr("Run without tray UI even when tray support is available"));

  auto bad = RunAgent({"--bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.stderr_data, HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_THAT(bad.stderr_data, HasSubstr("Usage of"));

  auto cfg = RunAgent({"-headless"}, {"RUNNER_PORT=70000"});
  EXPECT_EQ(cfg.exit_code, 2);
  auto lines = Split(std::string(TrimSpace(cfg.stdout_data)), "\n");
  ASSERT_EQ(lines.size(), 1u) << cfg.stdout_data;
  auto j = ParseOrderedJson(lines[0]);
  ASSERT_TRUE(j) << lines[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "error"}));
  EXPECT_EQ((*j)["level"], "ERROR");
  EXPECT_EQ((*j)["msg"], "invalid config");
  EXPECT_EQ((*j)["error"], "port out of range: 70000");
}

// The default mode is the tray; a build without the menu-bar shell says so and ends.
TEST(Executable, TrayModeWithoutTheShell) {
  if (platform::MenuBarAvailable()) GTEST_SKIP() << "this build has the menu-bar shell";
  auto r = RunAgent({}, {"CONTROLPLANE_URL=http://127.0.0.1:9"});
  EXPECT_EQ(r.exit_code, 2);
  std::vector<std::string> msgs;
  for (const auto& l : Split(std::string(TrimSpace(r.stdout_data)), "\n")) {
    auto j = ParseOrderedJson(l);
    ASSERT_TRUE(j) << l;
    msgs.push_back((*j)["msg"].get<std::string>());
  }
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "tray mode is not available in this build; pass -headless");
}

TEST(Executable, StartupRecordNamesNoSecrets) {
  // The headless agent keeps running (and retrying the unreachable control plane) until stopped;
  // the start-up record is written long before the time limit ends it.
  auto r = RunAgent({"-headless"},
                    {"RUNNER_CONTROLPLANE_TOKEN=s3cret-token", "RUNNER_JOIN_CODE=join-xyz", "RUNNER_POLL_INTERVAL=90s",
                     "CONTROLPLANE_URL=http://ci:pw-secret@127.0.0.1:9"},
                    3s);
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("s3cret-token")));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("join-xyz")));
  EXPECT_THAT(r.stdout_data, Not(HasSubstr("pw-secret")));
  OrderedJson rec;
  for (const auto& l : Split(std::string(TrimSpace(r.stdout_data)), "\n")) {
    auto j = ParseOrderedJson(l);
    ASSERT_TRUE(j) << l;
    if ((*j)["msg"] == "agent runtime") rec = *j;
  }
  ASSERT_FALSE(rec.is_null()) << r.stdout_data;
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "controlplane_url", "runner_join_code_configured",
                                            "work_signal_driver", "work_signal_webhook_enabled", "poll_interval",
                                            "metrics_report_interval", "metrics_export_protocol",
                                            "runner_api_token_required"}));
  EXPECT_EQ(rec["controlplane_url"], "http://ci:xxxxx@127.0.0.1:9");
  EXPECT_EQ(rec["runner_join_code_configured"], true);
  EXPECT_EQ(rec["poll_interval"], "1m30s");
  EXPECT_EQ(rec["metrics_report_interval"], "auto");
  EXPECT_EQ(rec["runner_api_token_required"], true);
}

// Runs fn with standard output captured.
std::string CaptureStdout(const std::function<void()>& fn) {
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  fn();
  std::cout.rdbuf(old);
  return out.str();
}

TEST(RunHeadless, ExitStatuses) {
  auto logs = std::make_shared<MemoryLogWriter>();
  Logger logger(logs);
  std::atomic<bool> ignore_cancel{false};
  std::atomic<int> runs{0};
  SupervisorOptions o;
  o.run_once = [&](const Context& ctx) -> Status {
    runs++;
    ctx.Wait();
    while (ignore_cancel.load()) std::this_thread::sleep_for(1ms);
    return Fail(ErrCanceled());
  };

  {
    AgentSupervisor sup(logger, nullptr, {}, o);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();  // the signal came
    int status = 0;
    std::string out = CaptureStdout([&] { status = RunHeadless(ctx, sup, logger, {.stop_limit = 5s}); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "shutdown complete\n");
    EXPECT_FALSE(sup.Snapshot().running);
    EXPECT_THAT(logs->Text(), HasSubstr("\"msg\":\"shutdown requested\""));
  }
  {
    ignore_cancel = true;
    runs = 0;
    AgentSupervisor sup(logger, nullptr, {}, o);
    auto [ctx, cancel] = WithCancel(Context::Background());
    int status = 0;
    std::string out = CaptureStdout([&, cancel = cancel] {
      std::thread signal([&] {
        while (runs.load() == 0) std::this_thread::sleep_for(1ms);
        cancel();  // the signal comes while a run is under way
      });
      status = RunHeadless(ctx, sup, logger, {.stop_limit = 20ms});
      signal.join();
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_THAT(logs->Text(), HasSubstr("\"msg\":\"shutdown error\",\"error\":\"agent stop timeout after 20ms\""));
    ignore_cancel = false;
  }
}

// A one-job runner's headless mode ends by itself once the run loop has: cleanly after its one
// run, with status 1 once failing runs have used up the restarts.
TEST(RunHeadless, OneJobEndsWithTheRunLoop) {
  const struct {
    bool fails;
    int status;
    std::string out;
    std::string msg;
  } cases[] = {
      {false, 0, "shutdown complete\n", "one-job runner done"},
      {true, 1, "", "one-job runner failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.msg);
    auto logs = std::make_shared<MemoryLogWriter>();
    Logger logger(logs);
    std::atomic<int> runs{0};
    SupervisorOptions o;
    o.restart_backoff = 1ms;
    o.run_once = [&](const Context&) -> Status {
      runs++;
      if (tc.fails) return Fail("boom");
      return {};
    };
    runner::Config cfg;
    cfg.Ephemeral = true;
    AgentSupervisor sup(logger, nullptr, cfg, o);
    WakeQueue drain;
    int status = -1;
    // Bounded, so a mode that waits only for a signal fails here instead of hanging.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    CancelOnExit guard(cancel);
    std::string out = CaptureStdout([&, ctx = ctx] {
      status = RunHeadless(ctx, sup, logger,
                           {.stop_limit = 5s, .drain_requested = &drain, .one_job = true});
    });
    EXPECT_EQ(status, tc.status);
    EXPECT_EQ(out, tc.out);
    EXPECT_EQ(runs.load(), tc.fails ? 4 : 1);
    EXPECT_THAT(logs->Text(), HasSubstr("\"msg\":\"" + tc.msg + "\""));
  }
}

}  // namespace
}  // namespace pellora::agent
