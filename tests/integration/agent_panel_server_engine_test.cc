// The real `pellora-agent -panel-server` against the development control plane (its loop sweeps the
// shared engine, so it runs with the engine tests): it publishes its discovery files, serves the panel
// API with the token they hold, drives the agent through it, and on an interrupt removes the files
// and ends with "shutdown complete" and status 0.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "support/agent_process.h"
#include "support/raw_client.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

using testsupport::AgentProcess;
using testsupport::AgentSandbox;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class AgentPanelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cp_.Start());
    std::tie(ctx_, cancel_) = WithTimeout(Context::Background(), 120s);
  }
  void TearDown() override {
    if (agent_ && !agent_->Exited()) {
      (void)agent_->Signal(SIGKILL);
      (void)agent_->Wait(ctx_);
    }
    if (HasFailure() && agent_) ADD_FAILURE() << "agent output:\n" << agent_->Tail();
    cancel_();
  }

  std::filesystem::path Discovery(const char* name) const { return box_.dir() / ".pellora" / name; }

  void StartAgent(std::vector<std::string> argv, std::vector<std::string> extra = {}) {
    auto env = box_.Env(cp_.BaseURL());
    env.push_back("HOME=" + box_.dir().str());
    env.insert(env.end(), extra.begin(), extra.end());
    auto p = AgentProcess::Start(std::move(argv), env);
    ASSERT_TRUE(p) << p.error().Text();
    agent_ = std::move(*p);
    auto ready = agent_->WaitForMsg(ctx_, "panel-only: panel server ready");
    ASSERT_TRUE(ready) << ready.error().Text();
    base_url_ = JsonString(*ready, "base_url");
    // The logged page address carries no token.
    EXPECT_EQ(JsonString(*ready, "panel_url"), base_url_ + "/panel");
  }

  Result<HttpResponse> Call(const std::string& method, const std::string& path, const std::string& token,
                            std::string body = "") {
    HttpRequest req;
    req.method = method;
    req.url = base_url_ + path;
    req.headers.Set("x-pellora-panel-token", token);
    if (!body.empty()) req.headers.Set("content-type", "application/json");
    req.body = std::move(body);
    return HttpClient(HttpClientOptions{.timeout = 30s}).Do(ctx_, req);
  }

  Json State(const std::string& token) {
    auto r = Call("GET", "/api/state", token);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Text());
    if (!r) return Json::object();
    auto j = ParseJson(r->body);
    return j ? *j : Json::object();
  }

  devcp::DevControlPlane cp_;
  AgentSandbox box_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::unique_ptr<AgentProcess> agent_;
  std::string base_url_;
};

TEST_F(AgentPanelServerTest, ServesThePanelAndShutsDownCleanly) {
  ASSERT_NO_FATAL_FAILURE(StartAgent({PELLORA_AGENT_BIN, "-panel-server"}));

  // Discovery: the token first, both owner-only, agent.pid naming this process and the port.
  for (const char* name : {"panel_token", "agent.pid"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Discovery(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600) << name;
  }
  std::string token(TrimSpace(ReadFile(Discovery("panel_token"))));
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{48}"));
  auto pid = ParseJson(ReadFile(Discovery("agent.pid")));
  ASSERT_TRUE(pid);
  EXPECT_EQ((*pid)["pid"], agent_->Pid());
  EXPECT_EQ(base_url_, "http://127.0.0.1:" + std::to_string((*pid)["panel_port"].get<int>()));

  // The token from the file opens the API; the state carries the local target at devcp's URL
  // and the work loop's figures.
  auto wrong = Call("GET", "/api/state", std::string(48, '0'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  ASSERT_TRUE(testsupport::Eventually([&] { return JsonString(State(token), "state") == "running"; }, 60s))
      << State(token).dump();
  Json s = State(token);
  EXPECT_EQ(JsonString(s, "target"), "Local");
  EXPECT_EQ(JsonString(s, "targetApiUrl"), cp_.BaseURL());
  EXPECT_EQ(s["concurrencyMax"], s["concurrency"]);
  EXPECT_EQ(s["activeWorkers"], 0);

  // Stop then Start through the API.
  auto stop = Call("POST", "/api/action", token, R"({"action":"stop"})");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200) << stop->body;
  EXPECT_EQ(JsonString(State(token), "state"), "stopped");
  auto start = Call("POST", "/api/action", token, R"({"action":"start"})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200) << start->body;
  EXPECT_TRUE(testsupport::Eventually([&] { return JsonString(State(token), "state") == "running"; }, 60s));

  ASSERT_TRUE(agent_->Signal(SIGINT));
  auto exit = agent_->Wait(ctx_);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(Discovery("panel_token")));
  EXPECT_FALSE(std::filesystem::exists(Discovery("agent.pid")));
  auto lines = agent_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown complete");
  EXPECT_EQ(agent_->RecordsWithMsg("panel-only: shutdown requested").size(), 1u);
  // The session token never reaches the log.
  for (const auto& l : lines) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

// "Sign in" from the panel opens the cloud console's sign-in page with the panel's one-time
// callback; the console hands the join bootstrap back and the agent moves to the cloud target.
// The browser is a stand-in xdg-open that fetches the page as a signed-in user's browser would.
TEST_F(AgentPanelServerTest, SignInFromThePanelMovesTheAgentToTheCloud) {
  devcp::DevControlPlane cloud;
  ASSERT_TRUE(cloud.Start());
  cloud.SetConsoleSignIn({.project_id = "p-cloud"});
  const auto bin = box_.dir() / "bin";
  std::filesystem::create_directories(bin);
  const auto opened = box_.dir() / "opened";
  {
    std::ofstream f(bin / "xdg-open");
    f << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\nexec curl -fsS -o /dev/null \"$1\"\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  ASSERT_NO_FATAL_FAILURE(StartAgent({PELLORA_AGENT_BIN, "-panel-server"},
                                     {"AGENT_CLOUD_CONTROLPLANE_URL=" + cloud.BaseURL(),
                                      "AGENT_CLOUD_CONSOLE_URL=" + cloud.BaseURL(),
                                      "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")}));
  std::string token(TrimSpace(ReadFile(Discovery("panel_token"))));
  ASSERT_TRUE(testsupport::Eventually([&] { return JsonString(State(token), "state") == "running"; }, 60s));

  auto login = Call("POST", "/api/action", token, R"({"action":"cloud_login"})");
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(login->status, 200) << login->body;
  const std::string url(TrimSpace(ReadFile(opened)));
  EXPECT_TRUE(url.starts_with(cloud.BaseURL() + "/")) << url;
  EXPECT_THAT(url, ::testing::HasSubstr("trayConnect"));

  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        Json st = State(token);
        return JsonString(st, "target") == "Cloud" && JsonString(st, "state") == "running";
      },
      60s))
      << State(token).dump();
  EXPECT_EQ(JsonString(State(token), "targetApiUrl"), cloud.BaseURL());
  auto runners = cloud.Runners();
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_EQ(runners[0].project_id, "p-cloud");
  EXPECT_THAT(ReadFile(box_.dir() / ".pellora" / "agent-controlplane.json"), ::testing::HasSubstr("\"cloud\""));

  ASSERT_TRUE(agent_->Signal(SIGINT));
  auto exit = agent_->Wait(ctx_);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 0);
  // Neither the session token nor the one-time callback's query reaches the log.
  for (const auto& l : agent_->Lines()) {
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    EXPECT_EQ(l.find("trayCallback"), std::string::npos) << l;
  }
}

// Under a 256-descriptor limit (the usual soft limit of a macOS app; here the hard one too, so the
// agent cannot raise it), floods of heads trickled in byte by byte on the panel port and on the
// agent's own port leave it serving: an authorised state request and the health probe answer,
// and the work loop stays up.
TEST_F(AgentPanelServerTest, ServesThroughTrickledHeadFloodsUnderALowDescriptorLimit) {
  ASSERT_NO_FATAL_FAILURE(
      StartAgent({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" -panel-server", PELLORA_AGENT_BIN}));
  std::string token(TrimSpace(ReadFile(Discovery("panel_token"))));
  ASSERT_TRUE(testsupport::Eventually([&] { return JsonString(State(token), "state") == "running"; }, 60s));

  const int panel_port = std::stoi(base_url_.substr(base_url_.rfind(':') + 1));
  std::vector<std::unique_ptr<testsupport::RawClient>> flood;
  for (int port : {panel_port, box_.Port()}) {
    for (int i = 0; i < 300; ++i) {
      flood.push_back(std::make_unique<testsupport::RawClient>(port));
      flood.back()->TrySend("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    }
  }
  auto [flood_ctx, stop_flood] = WithCancel(ctx_);
  TaskGroup tg;
  CancelOnExit stop_on_exit(stop_flood);  // before tg joins, on every way out
  tg.Go("trickle", [&, fctx = flood_ctx] {
    while (fctx.Sleep(200ms)) {
      for (auto& c : flood) c->TrySend("x");
    }
  });

  auto state = HttpClient(HttpClientOptions{.timeout = 4s}).Do(ctx_, [&] {
    HttpRequest req;
    req.url = base_url_ + "/api/state";
    req.headers.Set("x-pellora-panel-token", token);
    return req;
  }());
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(JsonString(ParseJson(state->body).value_or(Json::object()), "state"), "running") << state->body;
  HttpRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(box_.Port()) + "/healthz";
  auto healthz = HttpClient(HttpClientOptions{.timeout = 4s}).Do(ctx_, health);
  ASSERT_TRUE(healthz) << healthz.error().Text();
  EXPECT_EQ(healthz->status, 200);
}

// A soft limit below the hard one (a shell's "ulimit -Sn 256") is raised at start-up, so the
// servers' connection caps follow what the process may really hold.
TEST_F(AgentPanelServerTest, RaisesTheSoftDescriptorLimitAtStartUp) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to raise to";
  ASSERT_NO_FATAL_FAILURE(
      StartAgent({"/bin/sh", "-c", "ulimit -Sn 256 && exec \"$0\" -panel-server", PELLORA_AGENT_BIN}));
  const std::string limits = ReadFile("/proc/" + std::to_string(agent_->Pid()) + "/limits");
  if (limits.empty()) GTEST_SKIP() << "no /proc limits to read here";
  std::istringstream in(limits.substr(limits.find("Max open files") + std::string("Max open files").size()));
  std::string soft, hard;
  in >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
}

// The environment switch selects the mode as the flag does; a newer instance's files survive an
// older one's shutdown.
TEST_F(AgentPanelServerTest, SwiftShellSwitchSelectsTheModeAndForeignFilesStay) {
  ASSERT_NO_FATAL_FAILURE(StartAgent({PELLORA_AGENT_BIN}, {"PELLORA_AGENT_SWIFT_SHELL=1"}));
  // Another instance took over the discovery files meanwhile.
  const std::string foreign = R"({"panel_port": 1, "pid": 1, "started_at": "2026-01-01T00:00:00Z"})";
  { std::ofstream(Discovery("agent.pid")) << foreign; }
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  auto exit = agent_->Wait(ctx_);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 0);
  EXPECT_EQ(ReadFile(Discovery("agent.pid")), foreign);
  EXPECT_TRUE(std::filesystem::exists(Discovery("panel_token")));
  ASSERT_FALSE(agent_->Lines().empty());
  EXPECT_EQ(agent_->Lines().back(), "shutdown complete");
}

}  // namespace
}  // namespace pellora
