// The real `pellora-agent -cloud-login` against a development control plane: the calling
// program follows the status lines, a browser stand-in opens the sign-in URL, devcp's console
// posts the join bootstrap to the agent's callback, and the agent joins the cloud target.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/json.h"
#include "support/agent_process.h"
#include "support/engine_env.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::AgentProcess;
using testsupport::AgentSandbox;

// Drives the agent's cloud sign-in from start to exit with two control planes running, so that a
// request to the wrong one shows. Each test first sets how the cloud console will sign in, then
// starts the agent, then calls SignIn, which waits for the agent's ready record, reads the URL
// from its status lines and fetches it. The agent should then end by itself, and the tests judge
// its exit code, status lines, log records and what each control plane saw. TearDown stops an
// agent that is still running.
class AgentCloudLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_PODMAN();
    std::tie(ctx_, cancel_) = WithTimeout(Context::Background(), 120s);
    for (auto* p : {&cloud_, &local_}) {
      *p = std::make_unique<devcp::DevControlPlane>(devcp::Options{});
      ASSERT_TRUE((*p)->Start());
    }
  }
  void TearDown() override {
    if (agent_ && !agent_->Exited()) {
      (void)agent_->Signal(SIGTERM);
      // A fresh context, because ctx_ may already have expired when a test failed by timeout.
      auto [wctx, wcancel] = WithTimeout(Context::Background(), 30s);
      CancelOnExit guard(wcancel);
      (void)agent_->Wait(wctx);
    }
    // Read after the wait above, so the tail includes what the agent wrote while stopping.
    if (HasFailure() && agent_) ADD_FAILURE() << "agent output:\n" << agent_->Tail(80);
    cancel_();
  }

  // The agent's configured control plane is the local devcp; the cloud URLs point at the other.
  void StartAgent() {
    auto env = box_.Env(local_->BaseURL());
    // Puts the agent's home inside the sandbox, where the first test later looks for .pellora.
    env.push_back("HOME=" + box_.dir().str());
    env.push_back("AGENT_CLOUD_CONTROLPLANE_URL=" + cloud_->BaseURL());
    env.push_back("AGENT_CLOUD_CONSOLE_URL=" + cloud_->BaseURL());
    // No browser is opened, since SignIn plays that part, and the agent exits once connected,
    // which the first test's Wait relies on. The 90 s flow timeout is shorter than the 120 s of
    // ctx_.
    auto p = AgentProcess::Start(
        {PELLORA_AGENT_BIN, "-cloud-login", "-cloud-login-open=false", "-cloud-login-exit-after-connect",
         "-cloud-login-timeout", "90s", "-cloud-login-agent-name", "e2e box"},
        env);
    // A failed ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop before agent_ is used.
    ASSERT_TRUE(p) << p.error().Text();
    agent_ = std::move(*p);
  }

  // KEY=VALUE lines among the output.
  std::map<std::string, std::string> Status() const {
    std::map<std::string, std::string> m;
    for (const auto& l : agent_->Lines()) {
      // JSON log records may contain '=' as well and are not status lines.
      if (l.starts_with("{")) continue;
      // Splits at the first '=' so that values may hold more of them: A=b=c gives A the value b=c.
      // A later line with the same key replaces the earlier one.
      if (auto eq = l.find('='); eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return m;
  }

  // Follows the sign-in URL as a browser would; devcp's page completes the sign-in.
  std::string SignIn() {
    auto ready = agent_->WaitForMsg(ctx_, "cloud login flow ready");
    EXPECT_TRUE(ready) << ready.error().Text();
    // Needs the URL line to be out before the ready record; a missing key would give an empty
    // string and fail the check below.
    std::string url = Status()["CLOUD_LOGIN_URL"];
    EXPECT_THAT(url, StartsWith(cloud_->BaseURL() + "/login?redirect="));
    HttpRequest req;
    req.url = url;
    auto res = HttpClient(HttpClientOptions{.timeout = 60s}).Do(ctx_, req);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? res->body : "";
  }

  Context ctx_ = Context::Background();
  // A no-op until SetUp replaces it, so TearDown can call it in either case.
  CancelFunc cancel_ = [] {};
  std::unique_ptr<devcp::DevControlPlane> cloud_, local_;
  AgentSandbox box_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(AgentCloudLoginTest, SignInSwitchesToTheCloudRegistersAndExits) {
  cloud_->SetConsoleSignIn({.project_id = "p-cloud"});
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  std::string page = SignIn();
  EXPECT_THAT(page, HasSubstr("The agent answered: <code>200"));

  auto exit = agent_->Wait(ctx_);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 0);

  auto status = Status();
  EXPECT_EQ(status["AGENT_NAME"], "e2e box");
  EXPECT_EQ(status["CONNECTED_CONTROLPLANE_URL"], cloud_->BaseURL());
  auto runner = cloud_->Runner(status["CONNECTED_RUNNER_ID"]);
  ASSERT_TRUE(runner) << status["CONNECTED_RUNNER_ID"];
  EXPECT_EQ(runner->project_id, "p-cloud");
  EXPECT_TRUE(runner->has_token);
  // The agent was configured with this control plane, so an empty list shows that the sign-in
  // bypassed it entirely.
  EXPECT_TRUE(local_->Requests().empty()) << "the local control plane was contacted";

  // The desktop now starts on the cloud target, and the token is kept owner-only.
  std::ifstream prefs(box_.dir() / ".pellora" / "agent-controlplane.json");
  std::stringstream ss;
  ss << prefs.rdbuf();
  auto j = ParseJson(ss.str());
  ASSERT_TRUE(j) << ss.str();
  EXPECT_EQ((*j)["activeTarget"], "cloud");
  EXPECT_EQ((*j)["cloudApiUrl"], cloud_->BaseURL());
  auto perms = std::filesystem::status(box_.StateFile()).permissions();
  // Masking with all and comparing for equality means exactly 0600: an extra bit fails as well as
  // a missing one.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto connected = agent_->RecordsWithMsg("cloud login flow connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["project_id"], "p-cloud");
  const std::string callback = status["TRAY_CALLBACK_URL"];
  // Skips the six characters of "token=" and takes the rest of the callback URL.
  const std::string one_time = callback.substr(callback.find("token=") + 6);
  // The callback status line carries the token itself, so only the structured records are
  // searched, not all output.
  for (const auto& r : agent_->Records()) EXPECT_THAT(r.dump(), Not(HasSubstr(one_time)));
}

TEST_F(AgentCloudLoginTest, ARejectedBootstrapFailsTheFlowAtOnce) {
  // The bootstrap then reaches the agent without a runner token, and the agent's refusal comes
  // back in the page SignIn returns.
  cloud_->SetConsoleSignIn({.issue_runner_token = false});
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  std::string page = SignIn();
  EXPECT_THAT(page, HasSubstr("runner token is required"));

  // Well within the 90 s flow timeout.
  auto exit = agent_->Wait(ctx_);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 1);
  auto failed = agent_->RecordsWithMsg("cloud login flow failed");
  ASSERT_EQ(failed.size(), 1u);
  // The text carries the callback's own reason, which tells this failure from a flow that ran out
  // of time.
  EXPECT_EQ(failed[0]["error"], "cloud login flow callback failed: runner token is required");
  EXPECT_TRUE(cloud_->Runners().empty());
  EXPECT_TRUE(local_->Requests().empty());
  EXPECT_FALSE(Status().contains("CONNECTED_RUNNER_ID"));
}

}  // namespace
}  // namespace pellora
