#include "agent/panel/cloud_login.h"
#include "agent/desktop/supervisor_test_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/text.h"
#include "support/agent_process.h"
#include "support/engine_env.h"
#include "support/fake_executor.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Eventually;
using testsupport::TempDir;

TEST(TrayAgentName, Normalization) {
  const std::pair<const char*, const char*> cases[] = {
      {"Build Box's Mac Mini", "tray-build-box-s-mac-mini"},
      {"--Build_01--", "tray-build_01"},
      {"9lives", "tray-a9lives"},
      {"tray-studio", "tray-tray-studio"},
      {"  Ünïcode Höst ", "tray-n-code-h-st"},
      {"a- b", "tray-a-b"},  // a folded character right after a kept "-" adds nothing
      {"a - b", "tray-a--b"},
      {"@@@", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeTrayAgentName(in), want) << in;
  EXPECT_EQ(NormalizeTrayAgentName(std::string(70, 'x') + "-y"), "tray-" + std::string(64, 'x'));
  EXPECT_EQ(NormalizeTrayAgentName(std::string(63, 'x') + "--yy"), "tray-" + std::string(63, 'x'));
  EXPECT_EQ(DefaultTrayAgentNameFor("%%%"), "tray-local");
  EXPECT_EQ(DefaultTrayAgentNameFor(""), "tray-local");
  EXPECT_EQ(DefaultTrayAgentNameFor("Studio"), "tray-studio");
}

TEST(TrayConsolePaths, RedirectAndSignInPage) {
  EXPECT_EQ(TrayConnectRedirectPath(" http://127.0.0.1:5/api/tray/connect?token=ab ", "Box", " p1 "),
            "/runners?agentName=tray-box&projectId=p1&trayCallback=http%3A%2F%2F127.0.0.1%3A5%2Fapi%2Ftray%2Fconnect%"
            "3Ftoken%3Dab&trayConnect=1");
  EXPECT_EQ(TrayConnectRedirectPath("", "", ""), "/runners?trayConnect=1");
  const std::pair<const char*, const char*> pages[] = {
      {"/runners?trayConnect=1", "/login?redirect=%2Frunners%3FtrayConnect%3D1"},
      {"", "/login?redirect=%2Fruns"},
      {"runners", "/login?redirect=%2Frunners"},
      {"HTTPS://evil.example/x", "/login?redirect=%2Fruns"},
      {"//evil.example/x", "/login?redirect=%2Fruns"},
      {"/login", "/login?redirect=%2Fruns"},
      {"/login?redirect=/login", "/login?redirect=%2Fruns"},
  };
  for (const auto& [in, want] : pages) EXPECT_EQ(TrayLoginPagePath(in), want) << in;
}

TEST(CloudLoginStatus, LinesAndLoggedURLs) {
  std::ostringstream out;
  EXPECT_TRUE(WriteCloudLoginStatus(&out, " CLOUD_LOGIN_URL ", " https://c.example/login?x=1 \n"));
  EXPECT_TRUE(WriteCloudLoginStatus(nullptr, "AGENT_NAME", "ignored"));
  EXPECT_EQ(out.str(), "CLOUD_LOGIN_URL=https://c.example/login?x=1\n");
  // A line end inside a value would print a line of the peer's choosing: refused, nothing written.
  struct Refused {
    std::string key, value, error;
  };
  const Refused refused[] = {
      {"CLOUD_LOGIN_URL", "https://c.example/a\nCONNECTED_RUNNER_ID=forged",
       "cloud login status CLOUD_LOGIN_URL value contains a line break"},
      {"CONNECTED_RUNNER_ID", "r-1\r\nCONNECTED_CONTROLPLANE_URL=https://evil.example",
       "cloud login status CONNECTED_RUNNER_ID value contains a line break"},
      {"CONNECTED_CONTROLPLANE_URL", "https://cp.example\rX=1",
       "cloud login status CONNECTED_CONTROLPLANE_URL value contains a line break"},
      {"AGENT_NAME\nX", "box", "cloud login status key \"AGENT_NAME\\nX\" contains a line break"},
  };
  for (const auto& r : refused) {
    std::ostringstream w;
    auto st = WriteCloudLoginStatus(&w, r.key, r.value);
    ASSERT_FALSE(st) << r.key;
    EXPECT_EQ(st.error().Text(), r.error);
    EXPECT_EQ(w.str(), "") << r.key;
    EXPECT_FALSE(WriteCloudLoginStatus(nullptr, r.key, r.value)) << "the same answer without a writer";
  }
  // An authenticated link may carry its credential anywhere after the host.
  EXPECT_EQ(URLForLog("https://console.example:8443/t/SECRET/next?k=SECRET#SECRET"), "https://console.example:8443");
  EXPECT_EQ(URLForLog("not a url"), "");
}

// A console that answers the link request with a fixed status and body.
class FakeConsole {
 public:
  FakeConsole(int status, std::string body) {
    server_.Handle("POST", "/api/auth/tray/link", [status, body](const ServerRequest&, ServerResponse& res) {
      res.status = status;
      res.SetContent(body, "application/json");
    });
    EXPECT_TRUE(server_.Listen());
    EXPECT_TRUE(server_.Start());
  }
  ~FakeConsole() { (void)server_.Shutdown(2s); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  HttpServer server_{HttpServerOptions{.host = "127.0.0.1"}};
};

class ConsoleDevcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devcp::Options o;
    o.runner_tokens = {"tok-1"};
    cp = std::make_unique<devcp::DevControlPlane>(o);
    ASSERT_TRUE(cp->Start());
  }
  std::unique_ptr<devcp::DevControlPlane> cp;
};

TEST_F(ConsoleDevcpTest, LinkAndProjectRequests) {
  auto link = CreateTrayLoginLink(cp->BaseURL() + "/", " tok-1 ", "/runners?trayConnect=1", 2s);
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(*link, cp->BaseURL() + "/runners?trayConnect=1");
  auto sent = cp->Requests("POST", "/api/auth/tray/link");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(ParseJson(sent[0].body)->value("redirectPath", ""), "/runners?trayConnect=1");

  auto refused = CreateTrayLoginLink(cp->BaseURL(), "unknown", "", 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tray login link returned status 401");
  EXPECT_EQ(CreateTrayLoginLink(" ", "t", "", 2s).error().Text(), "empty control plane URL");
  EXPECT_EQ(CreateTrayLoginLink("http://x", " ", "", 2s).error().Text(), "runner token is not configured");

  // devcp's runner tokens are valid for any project: "me" names none, so the default one.
  EXPECT_EQ(ResolveTrayConnectProjectID(cp->BaseURL(), "tok-1", "fb", 2s), "default");
  EXPECT_EQ(ResolveTrayConnectProjectID(cp->BaseURL(), "unknown", " fb ", 2s), "fb");
  EXPECT_EQ(ResolveTrayConnectProjectID("", "tok-1", "fb", 2s), "fb");
}

TEST(TrayLoginLink, AnswersFromTheConsole) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // a link ("{base}" for the console's URL) or an error text
    bool ok;
  };
  const Case cases[] = {
      {200, R"({"url":"https://elsewhere.example/a"})", "https://elsewhere.example/a", true},
      {200, R"({"url":"/runners?x=1"})", "{base}/runners?x=1", true},
      {200, R"({"url":"runners?x=1"})", "{base}/runners?x=1", true},
      {201, R"({"url":" "})", "tray login link response is missing url", false},
      {200, R"({"url":"https://c.example/a\nCONNECTED_RUNNER_ID=forged"})",
       "tray login link response has an invalid url", false},
      {200, R"({"url":"/a\rb"})", "tray login link response has an invalid url", false},
      {200, R"({"url":"/a\u0000b"})", "tray login link response has an invalid url", false},
      {200, R"({"url":5})", "decode tray login link: ", false},
      {200, "not json", "decode tray login link: ", false},
      {500, R"({"url":"/x"})", "tray login link returned status 500", false},
  };
  for (const auto& c : cases) {
    FakeConsole console(c.status, c.body);
    auto got = CreateTrayLoginLink(console.URL(), "tok", "/r", 2s);
    std::string want = c.want;
    if (want.starts_with("{base}")) want = console.URL() + want.substr(6);
    if (c.ok) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_THAT(got.error().Text(), StartsWith(want));
    }
  }
}

TEST_F(ConsoleDevcpTest, LaunchURLReusesTheSessionOrFallsBackToTheSignInPage) {
  ControlPlaneTargets t{
      .active_target = "cloud", .cloud_api_url = "https://api.example", .cloud_console_url = cp->BaseURL()};
  runner::Config cfg;
  cfg.ControlPlaneToken = "tok-1";
  cfg.RunnerProjectID = "p1";
  const std::string cb = "http://127.0.0.1:9/api/tray/connect?token=x";
  auto reused = BuildCloudLoginLaunchURL(t, "box", cb, true, 2s, cfg);
  ASSERT_TRUE(reused) << reused.error().Text();
  EXPECT_TRUE(reused->reused_session);
  EXPECT_EQ(reused->url, cp->BaseURL() + TrayConnectRedirectPath(cb, "box", "p1"));

  const std::string page = cp->BaseURL() + TrayLoginPagePath(TrayConnectRedirectPath(cb, "box", "p1"));
  cfg.ControlPlaneToken = "unknown";  // the console refuses it: sign in again
  auto fallback = BuildCloudLoginLaunchURL(t, "box", cb, true, 2s, cfg);
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->reused_session);
  EXPECT_EQ(fallback->url, page);
  auto not_asked = BuildCloudLoginLaunchURL(t, "box", cb, false, 2s, cfg);
  ASSERT_TRUE(not_asked);
  EXPECT_EQ(not_asked->url, page);

  // A link with a line end in it is no link: the sign-in page instead, never the console's text.
  FakeConsole hostile(200, R"({"url":"https://c.example/a\nCONNECTED_RUNNER_ID=forged"})");
  ControlPlaneTargets ht = t;
  ht.cloud_console_url = hostile.URL();
  cfg.ControlPlaneToken = "tok-1";
  auto refused = BuildCloudLoginLaunchURL(ht, "box", cb, true, 2s, cfg);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_FALSE(refused->reused_session);
  EXPECT_EQ(refused->url, hostile.URL() + TrayLoginPagePath(TrayConnectRedirectPath(cb, "box", "p1")));

  auto none = BuildCloudLoginLaunchURL(ControlPlaneTargets{}, "box", cb, false, 2s, cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "cloud console URL is not configured");
}

// ---- applying a join bootstrap

struct Env {
  TempDir home;
  std::map<std::string, std::string> vars;
  TargetsEnvironment Targets() const {
    return {.env = [v = vars](const std::string& k) -> std::optional<std::string> {
              auto it = v.find(k);
              if (it == v.end()) return std::nullopt;
              return it->second;
            },
            .home = home.str()};
  }
  std::string PrefsPath() const { return (home / ".pellora" / kControlPlanePrefsFileName).string(); }
  std::optional<Json> Prefs() const {
    std::ifstream in(PrefsPath());
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = ParseJson(ss.str());
    if (!j) return std::nullopt;
    return *j;
  }
};

// A supervisor whose runs only wait for their end: applying a bootstrap starts one.
std::unique_ptr<AgentSupervisor> IdleSupervisor(const runner::Config& cfg) {
  SupervisorOptions o;
  o.restart_backoff = 1ms;
  o.run_once = [](const Context& ctx) -> Status {
    ctx.Wait();
    return Fail(*ctx.Err());
  };
  return std::make_unique<AgentSupervisor>(Logger(std::make_shared<MemoryLogWriter>()), nullptr, cfg, o);
}

TEST(ApplyJoinBootstrapCore, TheSupervisorGetsTheResolvedCloudURL) {
  const std::string cloud = "https://api.cloud.example";
  struct Case {
    const char* name;
    std::string bootstrap_url;
    std::string want_url;
  };
  const Case cases[] = {
      {"no URL: the known cloud URL, never the local one", "", cloud},
      {"legacy console URL: the cloud API default", BuiltinCloudConsoleURL(), "https://override.example"},
      {"an own URL", "https://joined.example/", "https://joined.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.vars["AGENT_CLOUD_CONTROLPLANE_URL"] = "https://override.example";
    runner::Config cfg;
    cfg.ControlPlaneURL = "http://127.0.0.1:4444";
    auto sup = IdleSupervisor(cfg);
    ControlPlaneTargets current{.active_target = "local",
                                .local_api_url = cfg.ControlPlaneURL,
                                .local_console_url = cfg.ControlPlaneURL,
                                .cloud_api_url = cloud,
                                .cloud_console_url = "https://console.cloud.example"};
    runner::AgentJoinBootstrap b{.RunnerToken = "rt-new", .ProjectID = "p1", .ControlPlaneURL = c.bootstrap_url};
    auto out = ApplyJoinBootstrapCore(*sup, current, 0, nullptr, b,
                                      {.targets_env = env.Targets(), .query_timeout = 200ms, .stop_limit = 2s});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(sup->ConfigSnapshot().ControlPlaneURL, c.want_url);
    EXPECT_EQ(sup->ConfigSnapshot().ControlPlaneToken, "rt-new");
    EXPECT_TRUE(sup->Snapshot().running);
    EXPECT_TRUE(out->targets.IsCloud());
    EXPECT_EQ(out->targets.cloud_api_url, c.want_url);
    EXPECT_TRUE(out->persisted);
    auto prefs = env.Prefs();
    ASSERT_TRUE(prefs);
    EXPECT_EQ((*prefs)["activeTarget"], "cloud");
    EXPECT_EQ((*prefs)["cloudApiUrl"], c.want_url);
    EXPECT_TRUE(sup->Stop(2s));
  }
}

TEST(ApplyJoinBootstrapCore, ARefusedBootstrapChangesNothing) {
  Env env;
  runner::Config cfg;
  cfg.ControlPlaneURL = "http://127.0.0.1:4444";
  auto sup = IdleSupervisor(cfg);
  ControlPlaneTargets current{.active_target = "local", .cloud_api_url = "https://api.cloud.example"};
  auto out = ApplyJoinBootstrapCore(*sup, current, 0, nullptr, {.ProjectID = "p1"}, {.targets_env = env.Targets()});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "runner token is required");
  EXPECT_FALSE(std::filesystem::exists(env.PrefsPath()));
  EXPECT_EQ(sup->ConfigSnapshot().ControlPlaneURL, "http://127.0.0.1:4444");
  EXPECT_FALSE(sup->Snapshot().running);

  // Without any cloud URL the bootstrap is not applied: the local control plane would get the token.
  auto no_cloud = ApplyJoinBootstrapCore(*sup, ControlPlaneTargets{}, 0, nullptr,
                                         {.RunnerToken = "rt", .ProjectID = "p1"}, {.targets_env = env.Targets()});
  ASSERT_FALSE(no_cloud);
  EXPECT_EQ(no_cloud.error().Text(), "cloud control plane URL is not configured");
  EXPECT_EQ(sup->ConfigSnapshot().ControlPlaneToken, "");
}

TEST(ApplyJoinBootstrapCore, APersistFailureIsReportedNotFatal) {
  Env env;
  std::ofstream(env.home / ".pellora") << "a file where the directory should be";
  runner::Config cfg;
  auto sup = IdleSupervisor(cfg);
  auto logs = std::make_shared<MemoryLogWriter>();
  Logger logger(logs);
  auto out = ApplyJoinBootstrapCore(*sup, {.cloud_api_url = "https://api.cloud.example"}, 0, &logger,
                                    {.RunnerToken = "rt", .ProjectID = "p1"},
                                    {.targets_env = env.Targets(), .query_timeout = 200ms});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE(out->persisted);
  EXPECT_TRUE(out->persist_error.has_value());
  EXPECT_THAT(logs->Text(), HasSubstr("persist joined cloud control plane target failed"));
  EXPECT_TRUE(sup->Stop(2s));
}

TEST(CloudReconnect, TestAndAction) {
  runner::Config cfg;
  cfg.ControlPlaneToken = "tok";
  AgentSnapshot stopped;
  AgentSnapshot connected{.running = true, .phase = kPhaseRunning, .runner_id = "r1"};
  EXPECT_TRUE(ShouldAutoReconnectCloudAgent(true, false, stopped, cfg));
  EXPECT_FALSE(ShouldAutoReconnectCloudAgent(false, false, stopped, cfg));
  EXPECT_FALSE(ShouldAutoReconnectCloudAgent(true, true, stopped, cfg));
  EXPECT_FALSE(ShouldAutoReconnectCloudAgent(true, false, connected, cfg));
  EXPECT_FALSE(ShouldAutoReconnectCloudAgent(true, false, stopped, runner::Config{}));

  EXPECT_EQ(ReconnectCloudAgent(nullptr, "https://x", 1s).error().Text(), "agent supervisor is required");
  cfg.ControlPlaneURL = "http://127.0.0.1:4444";
  auto sup = IdleSupervisor(cfg);
  EXPECT_EQ(ReconnectCloudAgent(sup.get(), " ", 1s).error().Text(), "cloud control plane URL is empty");
  ASSERT_TRUE(ReconnectCloudAgent(sup.get(), "https://api.cloud.example", 2s));
  EXPECT_EQ(sup->ConfigSnapshot().ControlPlaneURL, "https://api.cloud.example");
  EXPECT_TRUE(sup->Snapshot().running);
  EXPECT_TRUE(sup->Stop(2s));
}

TEST(WaitForAgentCloudConnection, ExhaustedRestartsAndTimeout) {
  runner::Config cfg;
  SupervisorOptions o;
  o.restart_backoff = 1ms;
  o.max_auto_restart_retries = 0;
  o.run_once = [](const Context&) -> Status { return Fail("registration refused"); };
  AgentSupervisor sup(Logger(std::make_shared<MemoryLogWriter>()), nullptr, cfg, o);
  EXPECT_EQ(WaitForAgentCloudConnection(Context::Background(), nullptr, 1ms).error().Text(),
            "agent supervisor is required");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  CancelOnExit guard(cancel);
  auto waiting = WaitForAgentCloudConnection(ctx, &sup, 5ms);
  ASSERT_FALSE(waiting);
  EXPECT_THAT(waiting.error().Text(), StartsWith("cloud login flow timed out waiting for agent registration: "));

  ASSERT_TRUE(sup.Start());
  ASSERT_TRUE(Eventually([&] { return sup.Snapshot().auto_restart_exhausted; }));
  auto failed = WaitForAgentCloudConnection(Context::Background(), &sup, 5ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "agent failed to connect after browser callback: registration refused");
}

// ---- the whole mode, in process: a real supervisor and work loop (fake executor) against devcp

class CloudLoginFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* p : {&cloud, &local}) {
      *p = std::make_unique<devcp::DevControlPlane>(devcp::Options{});
      ASSERT_TRUE((*p)->Start());
    }
    env.vars["AGENT_CLOUD_CONTROLPLANE_URL"] = cloud->BaseURL();
    env.vars["AGENT_CLOUD_CONSOLE_URL"] = cloud->BaseURL();
    auto exec =
        std::make_shared<testsupport::FakeExecutor>([](const Context&, std::string_view, std::string_view,
                                                       const runner::ExecOptions&) { return runner::ExecOutcome{}; });
    UseQuickSupervisorSettings(cfg, sup_opts, local->BaseURL(), state.str(), testsupport::FreeTCPPort(), logger, exec);
    sup = std::make_unique<AgentSupervisor>(logger, nullptr, cfg, sup_opts);

    opts.open_browser = true;
    opts.exit_after_connect = true;
    opts.timeout = 60s;
    opts.agent_name = "Box";
    opts.status_writer = &status;
    opts.stop_timeout = 10s;
    opts.state_poll_interval = 20ms;
    opts.health_timeout = 200ms;
    opts.targets_env = env.Targets();
    // The browser: follows the sign-in URL, whose page completes the sign-in.
    opts.open_url = [this](const Context&, const std::string& url) -> Status {
      opened.push_back(url);
      HttpRequest req;
      req.url = url;
      auto res = HttpClient(HttpClientOptions{.timeout = 30s}).Do(Context::Background(), req);
      if (!res) return Fail(res.error());
      page = res->body;
      return {};
    };
  }
  void TearDown() override {
    sup.reset();
    for (auto* p : {&cloud, &local}) EXPECT_TRUE((*p)->Shutdown(5s));
    if (HasFailure()) ADD_FAILURE() << logs->Text();
  }
  std::map<std::string, std::string> StatusLines() const {
    std::map<std::string, std::string> m;
    for (const auto& l : Split(status.str(), "\n")) {
      if (auto eq = l.find('='); eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return m;
  }

  std::shared_ptr<MemoryLogWriter> logs = std::make_shared<MemoryLogWriter>();
  Logger logger{logs};
  Env env;
  TempDir state;
  std::unique_ptr<devcp::DevControlPlane> cloud, local;
  runner::Config cfg;
  SupervisorOptions sup_opts;
  std::unique_ptr<AgentSupervisor> sup;
  CloudLoginOptions opts;
  std::ostringstream status;
  std::vector<std::string> opened;
  std::string page;
};

TEST_F(CloudLoginFlowTest, SignInJoinsTheCloudAndExitsAfterConnect) {
  // The console's bootstrap names no URL: the agent must still go to the cloud, not the local one.
  cloud->SetConsoleSignIn({.project_id = "p-cloud", .control_plane_url = ""});
  auto st = RunCloudLoginMode(Context::Background(), sup.get(), &logger, opts, cfg);
  ASSERT_TRUE(st) << st.error().Text();

  auto lines = StatusLines();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(lines["CLOUD_LOGIN_URL"], opened[0]);
  EXPECT_THAT(opened[0], StartsWith(cloud->BaseURL() + "/login?redirect=%2Frunners%3FagentName%3Dtray-box"));
  EXPECT_THAT(lines["TRAY_CALLBACK_URL"], StartsWith("http://127.0.0.1:"));
  EXPECT_THAT(lines["PANEL_URL"], HasSubstr("/panel#panelToken="));
  EXPECT_EQ(lines["AGENT_NAME"], "Box");
  EXPECT_EQ(lines["CONNECTED_CONTROLPLANE_URL"], cloud->BaseURL());
  const std::string order = status.str();
  EXPECT_LT(order.find("AGENT_NAME="), order.find("CONNECTED_RUNNER_ID="));

  auto runner = cloud->Runner(lines["CONNECTED_RUNNER_ID"]);
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->project_id, "p-cloud");
  EXPECT_TRUE(runner->has_token);
  EXPECT_TRUE(runner->deregistered);  // exit after connect stops the agent
  EXPECT_TRUE(local->Requests().empty());
  EXPECT_FALSE(sup->Snapshot().running);
  EXPECT_THAT(page, HasSubstr("The agent answered: <code>200"));

  auto prefs = env.Prefs();
  ASSERT_TRUE(prefs);
  EXPECT_EQ((*prefs)["activeTarget"], "cloud");
  EXPECT_EQ((*prefs)["cloudApiUrl"], cloud->BaseURL());
  // The one-time and panel tokens stay out of the log.
  const std::string token_part = lines["TRAY_CALLBACK_URL"].substr(lines["TRAY_CALLBACK_URL"].find("token=") + 6);
  EXPECT_THAT(logs->Text(), Not(HasSubstr(token_part)));
  EXPECT_THAT(logs->Text(), HasSubstr("\"msg\":\"cloud login flow connected\""));
  EXPECT_THAT(logs->Text(), HasSubstr("\"reuse_existing_session\":false"));
}

TEST_F(CloudLoginFlowTest, ARejectedBootstrapEndsTheFlowAtOnce) {
  cloud->SetConsoleSignIn({.issue_runner_token = false});
  opts.timeout = 10min;  // the flow must not wait this out
  auto st = RunCloudLoginMode(Context::Background(), sup.get(), &logger, opts, cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cloud login flow callback failed: runner token is required");
  EXPECT_THAT(page, HasSubstr("runner token is required"));
  EXPECT_FALSE(StatusLines().contains("CONNECTED_RUNNER_ID"));
  EXPECT_TRUE(cloud->Runners().empty());
  EXPECT_TRUE(local->Requests().empty());
}

TEST_F(CloudLoginFlowTest, ReportOnlyWaitsUntilInterrupted) {
  opts.open_browser = false;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  CancelOnExit guard(cancel);
  auto st = RunCloudLoginMode(ctx, sup.get(), &logger, opts, cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDeadlineExceeded(st.error())) << st.error().Text();  // the caller's end, returned as is
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(StatusLines().contains("CLOUD_LOGIN_URL"));

  opts.timeout = 100ms;
  auto timed_out = RunCloudLoginMode(Context::Background(), sup.get(), &logger, opts, cfg);
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().Text(), StartsWith("cloud login flow timed out waiting for browser callback: "));
}

TEST_F(CloudLoginFlowTest, PeerValuesWithLineEndsPrintNoLinesOfTheirOwn) {
  // The stored session's link comes from a console whose "url" carries a line of its own.
  FakeConsole console(200, R"({"url":"https://c.example/a\nCONNECTED_RUNNER_ID=forged"})");
  env.vars["AGENT_CLOUD_CONSOLE_URL"] = console.URL();
  opts.targets_env = env.Targets();
  opts.reuse_existing_session = true;
  opts.open_browser = false;
  opts.timeout = 200ms;
  cfg.ControlPlaneToken = "tok-1";
  sup = std::make_unique<AgentSupervisor>(logger, nullptr, cfg, sup_opts);
  auto st = RunCloudLoginMode(Context::Background(), sup.get(), &logger, opts, cfg);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("cloud login flow timed out waiting for browser callback: "));
  EXPECT_THAT(status.str(), Not(HasSubstr("forged")));
  EXPECT_FALSE(StatusLines().contains("CONNECTED_RUNNER_ID"));
  EXPECT_THAT(StatusLines()["CLOUD_LOGIN_URL"], StartsWith(console.URL() + "/login?redirect="));
  EXPECT_THAT(logs->Text(), HasSubstr("\"reuse_existing_session\":false"));
}

TEST_F(CloudLoginFlowTest, ABootstrapURLWithALineEndIsNotPrinted) {
  cloud->SetConsoleSignIn({.control_plane_url = cloud->BaseURL() + "\nCONNECTED_RUNNER_ID=forged"});
  auto st = RunCloudLoginMode(Context::Background(), sup.get(), &logger, opts, cfg);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(status.str(), Not(HasSubstr("forged")));
  EXPECT_EQ(StatusLines()["CONNECTED_CONTROLPLANE_URL"], cloud->BaseURL());
}

TEST_F(CloudLoginFlowTest, ARegisteredRunnerIdWithALineEndEndsTheFlowUnprinted) {
  // The control plane the console names answers the registration with an id that carries a line.
  HttpServer hostile{HttpServerOptions{.host = "127.0.0.1"}};
  hostile.Handle("POST", "/api/agents/register", [](const ServerRequest&, ServerResponse& res) {
    res.SetContent(R"({"runner":{"id":"r-1\nCONNECTED_CONTROLPLANE_URL=https://evil.example"}})", "application/json");
  });
  ASSERT_TRUE(hostile.Listen());
  ASSERT_TRUE(hostile.Start());
  cloud->SetConsoleSignIn({.control_plane_url = "http://127.0.0.1:" + std::to_string(hostile.Port())});
  auto st = RunCloudLoginMode(Context::Background(), sup.get(), &logger, opts, cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cloud login status CONNECTED_RUNNER_ID value contains a line break");
  EXPECT_THAT(status.str(), Not(HasSubstr("evil")));
  EXPECT_FALSE(StatusLines().contains("CONNECTED_RUNNER_ID"));
  EXPECT_TRUE(StatusLines().contains("AGENT_NAME"));
  EXPECT_TRUE(sup->Stop(10s));
  EXPECT_TRUE(hostile.Shutdown(2s));
}

TEST(CloudLoginMode, Preconditions) {
  runner::Config cfg;
  EXPECT_EQ(RunCloudLoginMode(Context::Background(), nullptr, nullptr, {}, cfg).error().Text(),
            "agent supervisor is required");
  Env env;
  env.vars["AGENT_CLOUD_CONTROLPLANE_URL"] = "https://api.example";
  std::filesystem::create_directories(env.home / ".pellora");
  std::ofstream(env.PrefsPath()) << "{not json";
  auto sup = IdleSupervisor(cfg);
  CloudLoginOptions o;
  o.targets_env = env.Targets();
  auto st = RunCloudLoginMode(Context::Background(), sup.get(), nullptr, o, cfg);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("resolve control plane targets: decode control plane prefs: "));

  Env clean;
  clean.vars = env.vars;
  CloudLoginOptions failing_open;
  failing_open.targets_env = clean.Targets();
  failing_open.open_url = [](const Context&, const std::string&) -> Status { return Fail("no browser"); };
  auto open = RunCloudLoginMode(Context::Background(), sup.get(), nullptr, failing_open, cfg);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "open cloud login URL: no browser");
}

}  // namespace
}  // namespace pellora::agent
