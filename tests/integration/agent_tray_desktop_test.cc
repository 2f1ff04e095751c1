// The real `pellora-agent` with no flags, the way a desktop user starts it, on a desktop of the
// test's own (Xvfb, a private session bus, a StatusNotifierWatcher): its tray item shows the
// agent's state from the development control plane, Stop and Start from the menu change it, the
// status dot turns green once connected, "Open Panel" opens the panel in a native window, and
// quitting from the menu ends the process cleanly.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tray/status_icon.h"
#include "support/agent_process.h"
#include "support/desktop_env.h"
#include "support/desktop_status_notifier.h"
#include "support/x11_window_probe.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

using testsupport::AgentProcess;
using testsupport::AgentSandbox;
using testsupport::MenuNode;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class AgentTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_DESKTOP();
    auto desk = testsupport::Desktop::Start();
    ASSERT_TRUE(desk) << desk.error().Text();
    desktop_ = std::move(*desk);
    auto watcher = testsupport::StatusNotifierWatcher::Start(desktop_->bus_address());
    ASSERT_TRUE(watcher) << watcher.error().Text();
    watcher_ = std::move(*watcher);
    auto reader = testsupport::StatusNotifierReader::Connect(desktop_->bus_address());
    ASSERT_TRUE(reader) << reader.error().Text();
    reader_ = std::move(*reader);
    ASSERT_TRUE(cp_.Start());
    std::tie(ctx_, cancel_) = WithTimeout(Context::Background(), 150s);
  }
  void TearDown() override {
    if (agent_ && !agent_->Exited()) {
      (void)agent_->Signal(SIGKILL);
      (void)agent_->Wait(ctx_);
    }
    if (HasFailure() && agent_) ADD_FAILURE() << "agent output:\n" << agent_->Tail(60) << "\nstderr:\n" << agent_->Stderr();
    if (cancel_) cancel_();
  }

  std::filesystem::path Discovery(const char* name) const { return box_.dir() / ".pellora" / name; }

  // The menu as the desktop sees it now; an empty root when it cannot be read.
  MenuNode Menu() {
    auto m = reader_->Layout(item_, menu_path_);
    return m ? *m : MenuNode{};
  }
  std::string LabelStartingWith(std::string_view prefix) {
    MenuNode root = Menu();
    for (const auto& n : root.children) {
      if (n.label.starts_with(prefix)) return n.label;
    }
    return "";
  }
  bool HasItem(std::string_view label) { return Menu().Find(label) != nullptr; }
  void Click(std::string_view label) {
    MenuNode root = Menu();
    const MenuNode* n = root.Find(label);
    ASSERT_NE(n, nullptr) << "no menu item " << label;
    ASSERT_TRUE(reader_->Click(item_, menu_path_, n->id));
  }
  // The PNG the item shows now.
  std::string IconBytes() {
    auto p = reader_->Properties(item_);
    if (!p || p->icon_name.empty()) return "";
    std::filesystem::path f = p->icon_name;
    if (f.is_relative()) f = std::filesystem::path(p->icon_theme_path) / (p->icon_name + ".png");
    return ReadFile(f);
  }
  bool Until(const std::function<bool()>& cond) { return testsupport::EventuallyUntil(ctx_, cond, 50ms); }

  std::unique_ptr<testsupport::Desktop> desktop_;
  std::unique_ptr<testsupport::StatusNotifierWatcher> watcher_;
  std::unique_ptr<testsupport::StatusNotifierReader> reader_;
  devcp::DevControlPlane cp_;
  AgentSandbox box_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::unique_ptr<AgentProcess> agent_;
  testsupport::RegisteredItem item_;
  std::string menu_path_;
};

TEST_F(AgentTrayTest, TheMenuDrivesTheAgentAndQuitEndsItCleanly) {
  auto env = box_.Env(cp_.BaseURL());
  env.push_back("HOME=" + box_.dir().str());
  for (auto& v : desktop_->ChildEnv()) env.push_back(v);
  auto p = AgentProcess::Start({PELLORA_AGENT_BIN}, env);
  ASSERT_TRUE(p) << p.error().Text();
  agent_ = std::move(*p);

  auto item = watcher_->WaitForItem(ctx_);
  ASSERT_TRUE(item) << "no tray item registered";
  item_ = *item;
  ASSERT_TRUE(Until([&] {
    auto props = reader_->Properties(item_);
    if (!props) return false;
    menu_path_ = props->menu;
    return !menu_path_.empty();
  }));

  // The agent's state from devcp: local target at its URL, connected, the status dot green.
  ASSERT_TRUE(Until([&] { return HasItem("Stop Agent") && LabelStartingWith("Agent: ").starts_with("Agent: connected"); }))
      << LabelStartingWith("Agent: ");
  EXPECT_THAT(LabelStartingWith("Target: "), ::testing::StartsWith("Target: Local · "));
  MenuNode root = Menu();
  for (const char* label : {"Pellora Agent", "Local", "Cloud", "Cloud Login", "Open Local Dashboard", "Open Local Runs",
                            "Open Panel", "Open Log", "Copy Diagnostics", "Restart Agent", "Quit Pellora Agent"}) {
    EXPECT_NE(root.Find(label), nullptr) << label;
  }
  EXPECT_EQ(root.Find("Local")->toggle_state, 1);
  EXPECT_EQ(root.Find("Cloud")->toggle_state, 0);
  ASSERT_TRUE(Until([&] { return IconBytes() == agent::TrayStatusIcons().Green; })) << "the status dot never turned green";

  // Stop, then Start, from the menu.
  ASSERT_NO_FATAL_FAILURE(Click("Stop Agent"));
  ASSERT_TRUE(Until([&] { return HasItem("Start Agent") && LabelStartingWith("Agent: ").starts_with("Agent: stopped"); }))
      << LabelStartingWith("Agent: ");
  EXPECT_NE(IconBytes(), agent::TrayStatusIcons().Green);
  ASSERT_NO_FATAL_FAILURE(Click("Start Agent"));
  ASSERT_TRUE(Until([&] { return HasItem("Stop Agent") && LabelStartingWith("Agent: ").starts_with("Agent: connected"); }))
      << LabelStartingWith("Agent: ");

  // "Open Panel": a native window process showing this agent's panel.
  ASSERT_TRUE(std::filesystem::exists(Discovery("panel_token")));
  ASSERT_NO_FATAL_FAILURE(Click("Open Panel"));
  testsupport::XWindowProbe x(desktop_->display());
  ASSERT_NE(x.d(), nullptr);
  ASSERT_TRUE(Until([&] {
    for (Window w : x.ShownWindowsTitled("Pellora Agent")) {
      XWindowAttributes a = x.Attributes(w);
      if (a.width == 1160 && a.height == 760) return true;
    }
    return false;
  })) << "no 1160 x 760 window titled Pellora Agent";

  // Quit from the menu.
  ASSERT_NO_FATAL_FAILURE(Click("Quit Pellora Agent"));
  auto exit = agent_->Wait(ctx_);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->exit_code, 0);
  auto lines = agent_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown complete");
  EXPECT_FALSE(std::filesystem::exists(Discovery("panel_token")));
  EXPECT_FALSE(std::filesystem::exists(Discovery("agent.pid")));
  // No toolkit complaint on the way (a GLib critical is a misuse of the toolkit).
  EXPECT_THAT(agent_->Stderr(), ::testing::Not(::testing::HasSubstr("CRITICAL"))) << "agent pid " << agent_->Pid();
  // The tray item left the bus with the process.
  EXPECT_TRUE(Until([&] { return watcher_->Items().empty(); }));
}

}  // namespace
}  // namespace pellora
