// The real panel window: the agent executable in its panel window mode on an X server of the
// test's own, read back from the X server the way a window manager sees it.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/panel/panel_window_mode.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "support/agent_process.h"
#include "support/desktop_env.h"
#include "support/raw_http_server.h"
#include "support/wait.h"
#include "support/x11_window_probe.h"  // last: Xlib's macros

namespace pellora::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::AgentProcess;
using testsupport::Eventually;
using testsupport::RawHTTPServer;
using testsupport::XWindowProbe;

constexpr Duration kLimit = 60s;  // a window under ASan on a busy machine
constexpr int kWidth = 1160, kHeight = 760;

// The page's colour, and where the page reports what it found in its URL.
constexpr testsupport::RGB kPageColour{0x00, 0xc8, 0x53};
constexpr const char* kPage =
    "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#00c853}</style></head>"
    "<body><script>fetch('/seen?h=' + encodeURIComponent(location.hash))</script></body></html>";

// The agent's own leaks at exit come from two toolkit libraries only.
std::string LeakOptions() {
  return std::string("LSAN_OPTIONS=suppressions=") + PELLORA_PANEL_WINDOW_LSAN + ":print_suppressions=0";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto id = ParseInt64(e.path().filename().string());
    if (!id) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    auto fields = Fields(stat.substr(close + 1));
    if (fields.size() > 1 && fields[1] == std::to_string(pid)) out.push_back(static_cast<pid_t>(*id));
  }
  return out;
}

class PanelWindowDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_DESKTOP();
    auto d = testsupport::Desktop::Start();
    ASSERT_TRUE(d) << d.error().Text();
    desktop_ = std::move(*d);
    x_ = std::make_unique<XWindowProbe>(desktop_->display());
    ASSERT_NE(x_->d(), nullptr) << "cannot open display " << desktop_->display();
  }

  std::vector<std::string> ChildEnv(const std::string& fragment) const {
    auto env = desktop_->ChildEnv();
    env.push_back(LeakOptions());
    env.push_back(std::string(kPanelURLFragmentEnv) + "=" + fragment);
    return env;
  }

  // Waits for the process's window and for the page drawn in it.
  Window WaitForPage(pid_t pid, const std::function<std::string()>& tail) {
    std::optional<Window> w;
    EXPECT_TRUE(Eventually([&] { return (w = x_->ShownWindowOf(pid)).has_value(); }, kLimit)) << tail();
    if (!w) return 0;
    // The first frame can reach the screen a moment after the page has loaded: poll.
    EXPECT_TRUE(Eventually([&] { return x_->ColourShare(*w, kPageColour) > 0.9; }, kLimit))
        << "share " << x_->ColourShare(*w, kPageColour) << "\n"
        << tail();
    return *w;
  }

  // Whether the page reported that location.hash.
  bool PageSaw(const std::string& hash) const {
    for (const auto& r : page_.ParsedRequests()) {
      if (!r.target.starts_with("/seen?")) continue;
      auto q = ParseQuery(r.target.substr(std::string("/seen?").size()));
      if (q && q->contains("h") && q->at("h") == std::vector<std::string>{hash}) return true;
    }
    return false;
  }

  std::unique_ptr<testsupport::Desktop> desktop_;
  std::unique_ptr<XWindowProbe> x_;
  RawHTTPServer page_{[](RawHTTPServer&, int fd, int) {
    RawHTTPServer::Reply(fd, 200, kPage, {{"Content-Type", "text/html; charset=utf-8"}});
  }};
};

TEST_F(PanelWindowDesktop, FixedWindowShowsThePageAndClosesWithStatus0) {
  struct Case {
    std::string title, want_title, token;
  };
  for (const auto& c : std::vector<Case>{
           {"Pellora Agent", "Pellora Agent", "tok-plain"},
           {"  ", "Pellora Agent", "tok-blank-title"},
           {"Pellora \xe2\x80\x93 Runs \xe2\x9c\x93", "Pellora \xe2\x80\x93 Runs \xe2\x9c\x93", "tok-utf8"},
       }) {
    SCOPED_TRACE(c.want_title);
    const std::string fragment = "panelToken=" + c.token;
    auto p = AgentProcess::Start({PELLORA_AGENT_BIN, "-panel-url", page_.URL() + "/panel", "-panel-title", c.title},
                                 ChildEnv(fragment));
    ASSERT_TRUE(p) << p.error().Text();
    auto& agent = **p;
    auto tail = [&] { return agent.Tail() + agent.Stderr(); };
    Window w = WaitForPage(agent.Pid(), tail);
    ASSERT_NE(w, 0u);

    EXPECT_EQ(x_->NetWMName(w), c.want_title);
    if (c.want_title == "Pellora Agent") {
      EXPECT_EQ(x_->WMName(w), "Pellora Agent");
    }
    auto a = x_->Attributes(w);
    EXPECT_EQ(a.width, kWidth);
    EXPECT_EQ(a.height, kHeight);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(x_->d(), w, &hints, &supplied), 0);
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize)) << hints.flags;
    EXPECT_EQ(hints.min_width, kWidth);
    EXPECT_EQ(hints.min_height, kHeight);
    EXPECT_EQ(hints.max_width, kWidth);
    EXPECT_EQ(hints.max_height, kHeight);
    auto [screen_width, screen_height] = x_->ScreenSize();
    EXPECT_EQ(x_->ScreenPosition(w), std::make_pair((screen_width - kWidth) / 2, (screen_height - kHeight) / 2));

    // The token reaches the page through the environment, and nothing any other user can read.
    ASSERT_TRUE(Eventually([&] { return PageSaw("#" + fragment); }, kLimit));
    EXPECT_THAT(ReadFile("/proc/" + std::to_string(agent.Pid()) + "/cmdline"), Not(HasSubstr(c.token)));
    auto helpers = ChildrenOf(agent.Pid());
    EXPECT_FALSE(helpers.empty()) << "the web view runs its page in helper processes";
    for (pid_t h : helpers) {
      // Printed in full, the environment would fill the log: only whether the token is in it.
      for (const char* what : {"/environ", "/cmdline"}) {
        const bool leaked = ReadFile("/proc/" + std::to_string(h) + what).find(c.token) != std::string::npos;
        EXPECT_FALSE(leaked) << "helper " << h << what;
      }
    }

    x_->SendDelete(w);
    auto exit = agent.Wait(WithTimeout(Context::Background(), kLimit).first);
    ASSERT_TRUE(exit) << exit.error().Text();
    EXPECT_EQ(exit->exit_code, 0) << tail();
    EXPECT_TRUE(agent.RecordsWithMsg("panel mode failed").empty()) << tail();
  }
}

// Each failure before the window opens names its status; the first two need no display at all.
TEST(PanelWindowStatuses, FailuresEndWithStatus2) {
  std::unique_ptr<testsupport::Desktop> desktop;
  if (testsupport::DesktopUnavailableReason().empty()) {
    auto d = testsupport::Desktop::Start();
    ASSERT_TRUE(d) << d.error().Text();
    desktop = std::move(*d);
  }
  struct Case {
    std::string url;
    bool display;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:9/panel\xff", false, "native panel exited with status 2"},
           {"http://127.0.0.1:9/panel", false, "native panel exited with status 3"},
           {"not a url", true, "native panel exited with status 5"},
           {"http://[::1/panel", true, "native panel exited with status 5"},
       }) {
    SCOPED_TRACE(c.url);
    if (c.display && !desktop) {
      if (testsupport::DesktopRequired()) ADD_FAILURE() << testsupport::DesktopUnavailableReason();
      continue;
    }
    ProcessOptions o;
    o.argv = {PELLORA_AGENT_BIN, "-panel-url", c.url};
    o.env_add = {LeakOptions(), "GDK_BACKEND=x11", "WAYLAND_DISPLAY=", "NO_AT_BRIDGE=1"};
    if (c.display) {
      for (const auto& kv : desktop->ChildEnv()) o.env_add.push_back(kv);
    } else {
      o.env_add.push_back("DISPLAY=");
    }
    o.timeout = kLimit;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_EQ(r.exit_code, 2) << r.stdout_data << r.stderr_data;
    std::optional<Json> rec;
    for (const auto& l : Split(std::string(TrimSpace(r.stdout_data)), "\n")) {
      auto j = ParseJson(l);
      if (j && JsonString(*j, "msg") == "panel mode failed") rec = *j;
    }
    ASSERT_TRUE(rec) << r.stdout_data;
    EXPECT_EQ(JsonString(*rec, "error"), c.want);
    EXPECT_EQ(JsonString(*rec, "level"), "ERROR");
  }
}

// The tray's "Open Panel": one window process, focused on the next click, closed with the tray.
TEST_F(PanelWindowDesktop, LauncherFocusesTheOpenWindowAndClosesItWhenItGoes) {
  desktop_->ExportToProcess();
  setenv("LSAN_OPTIONS", LeakOptions().substr(std::string("LSAN_OPTIONS=").size()).c_str(), 1);
  auto logs = std::make_shared<MemoryLogWriter>();
  auto child_log = std::make_shared<MemoryLogWriter>();
  Logger logger(logs);
  auto opts = PanelWindowLauncherOptions::Platform();
  opts.executable = [] { return std::string(PELLORA_AGENT_BIN); };
  opts.child_log = child_log;
  opts.logger = &logger;
  opts.stop_grace = kLimit;  // it must end on SIGTERM, not on the kill after the grace
  const std::string token = "tok-launched";
  const std::string url = page_.URL() + "/panel#panelToken=" + token;

  pid_t pid = 0;
  {
    PanelWindowLauncher launcher(opts);
    ASSERT_TRUE(launcher.OpenOrFocus(url));
    std::vector<Window> shown;
    ASSERT_TRUE(Eventually([&] { return (shown = x_->ShownWindowsTitled("Pellora Agent")).size() == 1; }, kLimit))
        << child_log->Text();
    Window w = shown[0];
    pid = static_cast<pid_t>(x_->Cardinal(w, "_NET_WM_PID").value_or(0));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForPage(pid, [&] { return child_log->Text(); }), w);
    ASSERT_TRUE(Eventually([&] { return PageSaw("#panelToken=" + token); }, kLimit));
    const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_THAT(cmdline, HasSubstr(page_.URL() + "/panel"));
    EXPECT_THAT(cmdline, Not(HasSubstr(token)));

    // Covered by another window, the next click brings it back on top instead of opening another.
    for (int i = 0; i < 3; ++i) {
      Window cover = x_->Cover();
      ASSERT_TRUE(x_->IsAbove(cover, w));
      ASSERT_TRUE(launcher.OpenOrFocus(url));
      EXPECT_TRUE(Eventually([&] { return x_->IsAbove(w, cover); }, kLimit)) << "round " << i;
      XDestroyWindow(x_->d(), cover);
      XSync(x_->d(), False);
    }
    EXPECT_EQ(x_->ShownWindowsTitled("Pellora Agent").size(), 1u);
    EXPECT_EQ(x_->ShownWindowOf(pid), w);
  }
  // Gone with the launcher, having exited on its own (status 0): no warning, no kill.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(logs->Lines().empty()) << logs->Text() << child_log->Text();
  EXPECT_THAT(child_log->Text(), Not(HasSubstr("panel mode failed")));
  EXPECT_TRUE(x_->ShownWindowsTitled("Pellora Agent").empty());
}

}  // namespace
}  // namespace pellora::agent
