// The real panel window: the agent executable in its panel window mode on an X server of the
// test's own, read back from the X server the way a window manager sees it.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
#include "support/agent_process.h"
#include "support/desktop_env.h"
#include "support/raw_http_server.h"
#include "support/wait.h"

// Last: Xlib's macros (Status, Bool, None, ...) would rewrite the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace pellora::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::AgentProcess;
using testsupport::Eventually;
using testsupport::RawHTTPServer;

constexpr Duration kLimit = 60s;  // a window under ASan on a busy machine
constexpr int kWidth = 1160, kHeight = 760;
constexpr int kScreenWidth = 1280, kScreenHeight = 1024;  // the harness's Xvfb screen

// The page's colour, and where the page reports what it found in its URL.
constexpr unsigned kRed = 0x00, kGreen = 0xc8, kBlue = 0x53;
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

// A connection to the test's X server.
class XClient {
 public:
  explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  Display* d() const { return d_; }

  // Top-level windows in stacking order, bottom first.
  std::vector<Window> TopLevels() const {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n) != 0) {
      out.assign(children, children + n);
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  std::optional<long> Cardinal(Window w, const char* name) const {
    auto bytes = Property(w, name, XA_CARDINAL);
    if (bytes.size() < sizeof(long)) return std::nullopt;
    long v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }
  std::string NetWMName(Window w) const {
    auto bytes = Property(w, "_NET_WM_NAME", XInternAtom(d_, "UTF8_STRING", False));
    return std::string(bytes.begin(), bytes.end());
  }
  std::string WMName(Window w) const {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d_, w, &name) != 0 && name != nullptr) out = name;
    if (name != nullptr) XFree(name);
    return out;
  }
  XWindowAttributes Attributes(Window w) const {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return a;
  }
  // The position of the window's top left corner on the screen.
  std::pair<int, int> ScreenPosition(Window w) const {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // The shown window of that process that holds the panel (the toolkit has hidden ones too).
  std::optional<Window> PanelWindowOf(pid_t pid) const {
    for (Window w : TopLevels()) {
      auto a = Attributes(w);
      if (a.map_state == IsViewable && a.width > 100 && Cardinal(w, "_NET_WM_PID") == pid) return w;
    }
    return std::nullopt;
  }
  std::vector<Window> ShownWindowsTitled(const std::string& title) const {
    std::vector<Window> out;
    for (Window w : TopLevels()) {
      if (Attributes(w).map_state == IsViewable && NetWMName(w) == title) out.push_back(w);
    }
    return out;
  }

  // Share of the window's pixels that have the page's colour.
  double PageColourShare(Window w) const {
    auto a = Attributes(w);
    XImage* img = XGetImage(d_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    long hits = 0, all = 0;
    for (int y = 0; y < a.height; y += 8) {
      for (int x = 0; x < a.width; x += 8) {
        unsigned long p = XGetPixel(img, x, y);
        auto near = [](unsigned long v, unsigned want) { return v + 8 >= want && v <= want + 8; };
        if (near((p >> 16) & 0xff, kRed) && near((p >> 8) & 0xff, kGreen) && near(p & 0xff, kBlue)) ++hits;
        ++all;
      }
    }
    XDestroyImage(img);
    return all == 0 ? 0 : static_cast<double>(hits) / static_cast<double>(all);
  }

  // What a window manager's close button sends.
  void SendDelete(Window w) const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

  // A plain window of the test's own over the whole screen.
  Window Cover() const {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    Window w = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, kScreenWidth, kScreenHeight, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(d_, w);
    XSync(d_, False);
    return w;
  }
  bool IsAbove(Window upper, Window lower) const {
    auto order = TopLevels();
    auto u = std::find(order.begin(), order.end(), upper);
    auto l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
  }

 private:
  std::vector<unsigned char> Property(Window w, const char* name, Atom type) const {
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && actual == type) {
      out.assign(data, data + n * (format == 32 ? sizeof(long) : format / 8));
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  Display* d_;
};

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
    x_ = std::make_unique<XClient>(desktop_->display());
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
    EXPECT_TRUE(Eventually([&] { return (w = x_->PanelWindowOf(pid)).has_value(); }, kLimit)) << tail();
    if (!w) return 0;
    // The first frame can reach the screen a moment after the page has loaded: poll.
    EXPECT_TRUE(Eventually([&] { return x_->PageColourShare(*w) > 0.9; }, kLimit))
        << "share " << x_->PageColourShare(*w) << "\n"
        << tail();
    return *w;
  }

  bool PageSaw(const std::string& hash) const {
    for (const auto& r : page_.ParsedRequests()) {
      if (r.target == "/seen?h=" + QueryEscapeForJS(hash)) return true;
    }
    return false;
  }
  // encodeURIComponent of the texts used here.
  static std::string QueryEscapeForJS(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '#') {
        out += "%23";
      } else if (c == '=') {
        out += "%3D";
      } else {
        out += c;
      }
    }
    return out;
  }

  std::unique_ptr<testsupport::Desktop> desktop_;
  std::unique_ptr<XClient> x_;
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
    EXPECT_EQ(x_->ScreenPosition(w), std::make_pair((kScreenWidth - kWidth) / 2, (kScreenHeight - kHeight) / 2));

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
    EXPECT_EQ(x_->PanelWindowOf(pid), w);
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
