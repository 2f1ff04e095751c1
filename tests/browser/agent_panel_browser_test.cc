// The panel page of the real `pellora-agent -panel-server` against the development control plane,
// in headless Chromium (agent_panel.mjs): the token read from the discovery file opens the page,
// which shows the agent's phase and target, stops and starts it, and follows a running attempt's
// log line by line (real engine; that part skips like the engine tests when there is none).
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "browser/browser_env.h"
#include "support/agent_process.h"
#include "support/engine_env.h"
#include "tools/devcp/devcp.h"

namespace pellora::testsupport {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(AgentPanelBrowserTest, PageDrivesTheRunningAgent) {
  PELLORA_REQUIRE_BROWSER();
  bool engine = PodmanAvailable();
  if (!engine) {
    ASSERT_FALSE(EngineRequired()) << "container engine required (PELLORA_REQUIRE_ENGINE=1) but "
                                   << PodmanUnavailableReason();
    std::cout << "live log part skipped: no container engine: " << PodmanUnavailableReason() << "\n";
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 280s);
  CancelOnExit guard(cancel);

  devcp::DevControlPlane cp;
  ASSERT_TRUE(cp.Start());
  AgentSandbox box;
  auto env = box.Env(cp.BaseURL());
  env.push_back("HOME=" + box.dir().str());
  auto started = AgentProcess::Start({PELLORA_AGENT_BIN, "-panel-server"}, env);
  ASSERT_TRUE(started) << started.error().Text();
  std::unique_ptr<AgentProcess> agent = std::move(*started);
  auto ready = agent->WaitForMsg(ctx, "panel-only: panel server ready");
  ASSERT_TRUE(ready) << ready.error().Text() << "\n" << agent->Tail();
  const std::string token(TrimSpace(ReadFile(box.dir() / ".pellora" / "panel_token")));
  ASSERT_EQ(token.size(), 48u);

  if (engine) {
    devcp::TaskDef t;
    t.inline_script = "i=1; while [ $i -le 90 ]; do echo tick $i; i=$((i+1)); sleep 1; done\n";
    (void)cp.Enqueue(t);
  }

  ProcessOptions o;
  o.argv = {"node",
            BrowserDir() + "/agent_panel.mjs",
            JsonString(*ready, "base_url"),
            token,
            cp.BaseURL(),
            engine ? "1" : "0"};
  o.dir = BrowserDir();
  o.timeout = 240s;
  ProcessResult r = RunProcess(ctx, o);
  std::cout << r.stdout_data;
  EXPECT_TRUE(r.ok()) << "agent_panel.mjs failed:\n" << r.stdout_data << r.stderr_data << "\nagent:\n" << agent->Tail();

  ASSERT_TRUE(agent->Signal(SIGTERM));
  auto exit = agent->Wait(ctx);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 0) << agent->Tail();
}

}  // namespace
}  // namespace pellora::testsupport
