#include "agent/panel/panel_window_mode.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/text.h"
#include "support/wait.h"

namespace pellora::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Eventually;

TEST(PanelURLFragment, SplitAndAppend) {
  struct Split {
    std::string url, base, fragment;
  };
  for (const auto& c : std::vector<Split>{
           {"http://127.0.0.1:5/panel#panelToken=abc", "http://127.0.0.1:5/panel", "panelToken=abc"},
           {"http://127.0.0.1:5/panel", "http://127.0.0.1:5/panel", ""},
           {"http://h/p#a#b", "http://h/p", "a#b"},  // the first "#" starts the fragment
           {"http://h/p#", "http://h/p", ""},
       }) {
    auto p = SplitPanelURL(c.url);
    EXPECT_EQ(p.base, c.base) << c.url;
    EXPECT_EQ(p.fragment, c.fragment) << c.url;
  }

  struct Append {
    std::string url, fragment, want;
  };
  for (const auto& c : std::vector<Append>{
           {"http://h/panel", "panelToken=abc", "http://h/panel#panelToken=abc"},
           {"http://h/panel", " panelToken=abc\n", "http://h/panel#panelToken=abc"},
           {"http://h/panel#panelToken=own", "panelToken=abc", "http://h/panel#panelToken=own"},  // given by hand
           {"http://h/panel#", "panelToken=abc", "http://h/panel#panelToken=abc"},
           {"http://h/panel", "", "http://h/panel"},
           {"http://h/panel", "  ", "http://h/panel"},
       }) {
    EXPECT_EQ(WithPanelFragment(c.url, c.fragment), c.want) << c.url << " + " << c.fragment;
  }
}

TEST(PanelURLFragment, TakenOutOfTheEnvironment) {
  setenv(kPanelURLFragmentEnv, " panelToken=abc ", 1);
  EXPECT_EQ(TakePanelURLFragment(), "panelToken=abc");
  EXPECT_EQ(std::getenv(kPanelURLFragmentEnv), nullptr);
  EXPECT_EQ(TakePanelURLFragment(), "");
}

// A window that records how it was asked to run and what reached it while it ran.
struct FakeWindow {
  bool available = true;
  int status = 0;
  std::function<void()> while_open;  // runs on the "event loop"

  int runs = 0;
  std::string url, title;
  int floating = -1;
  double width = 0, height = 0;
  std::optional<std::string> env_during_run;
  std::atomic<int> raised{0};
  std::atomic<int> closed{0};

  PanelWindowFuncs Funcs() {
    return {.available = [this] { return available; },
            .run =
                [this](const char* u, const char* t, int f, double w, double h) {
                  ++runs;
                  url = u;
                  title = t;
                  floating = f;
                  width = w;
                  height = h;
                  if (const char* v = std::getenv(kPanelURLFragmentEnv)) env_during_run = v;
                  if (while_open) while_open();
                  return status;
                },
            .raise = [this] { raised.fetch_add(1); },
            .close = [this] { closed.fetch_add(1); }};
  }
};

TEST(PanelWindowMode, RefusesBeforeAnyWindowCode) {
  struct Case {
    std::string url;
    bool available;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", true, "panel URL is required"},
           {"  \t\n", true, "panel URL is required"},
           {"", false, "panel URL is required"},
           {"http://127.0.0.1:5/panel", false, "the native panel window is not available in this build"},
       }) {
    FakeWindow w;
    w.available = c.available;
    setenv(kPanelURLFragmentEnv, "panelToken=abc", 1);
    auto st = RunPanelWindowMode(c.url, "T", w.Funcs());
    ASSERT_FALSE(st) << Quote(c.url);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(w.runs, 0);
    // Removed on every way out, also where no window opens.
    EXPECT_EQ(std::getenv(kPanelURLFragmentEnv), nullptr);
  }
}

TEST(PanelWindowMode, RunsTheWindowWithTheHandedOverFragment) {
  struct Case {
    std::string url, title, env_fragment;
    int status;
    std::string want_url, want_title, want_error;
  };
  for (const auto& c : std::vector<Case>{
           {" http://127.0.0.1:5/panel\n", "  ", "panelToken=abc", 0, "http://127.0.0.1:5/panel#panelToken=abc",
            "Pellora Agent", ""},
           {"http://127.0.0.1:5/panel#panelToken=own", " Mine ", "panelToken=abc", 0,
            "http://127.0.0.1:5/panel#panelToken=own", "Mine", ""},
           {"http://127.0.0.1:5/panel", "", "", 0, "http://127.0.0.1:5/panel", "Pellora Agent", ""},
           {"not a url", "T", "", 5, "not a url", "T", "native panel exited with status 5"},
           {"http://127.0.0.1:5/panel", "T", "", 3, "http://127.0.0.1:5/panel", "T",
            "native panel exited with status 3"},
       }) {
    FakeWindow w;
    w.status = c.status;
    if (c.env_fragment.empty()) {
      unsetenv(kPanelURLFragmentEnv);
    } else {
      setenv(kPanelURLFragmentEnv, c.env_fragment.c_str(), 1);
    }
    auto st = RunPanelWindowMode(c.url, c.title, w.Funcs());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Text(), c.want_error);
    }
    EXPECT_EQ(w.runs, 1);
    EXPECT_EQ(w.url, c.want_url);
    EXPECT_EQ(w.title, c.want_title);
    EXPECT_EQ(w.floating, 1);
    EXPECT_EQ(w.width, 1160);
    EXPECT_EQ(w.height, 760);
    EXPECT_EQ(w.env_during_run, std::nullopt) << "the window's helpers would inherit the token";
  }
}

// Signals sent to the process, as the launcher and a session's end send them.
TEST(PanelWindowMode, SignalsRaiseAndCloseTheOpenWindow) {
  FakeWindow w;
  w.while_open = [&] {
    for (int i = 0; i < 3; ++i) {
      const int before = w.raised.load();
      ::kill(getpid(), kPanelWindowRaiseSignal);
      ASSERT_TRUE(Eventually([&] { return w.raised.load() > before; }));
    }
    EXPECT_EQ(w.closed.load(), 0);
    ::kill(getpid(), SIGTERM);
    ASSERT_TRUE(Eventually([&] { return w.closed.load() == 1; }));
  };
  auto st = RunPanelWindowMode("http://127.0.0.1:5/panel", "T", w.Funcs());
  EXPECT_TRUE(st);
  EXPECT_EQ(w.raised.load(), 3);
  EXPECT_EQ(w.closed.load(), 1);
  // Once the window is gone, a late raise signal stays pending instead of ending the process.
  ::kill(getpid(), kPanelWindowRaiseSignal);
}

// The window process as the launcher sees it: it runs until told to exit, takes signals while it
// runs, and exits on SIGTERM unless told to ignore it.
struct FakeWindowProcess {
  std::mutex mu;
  std::vector<ProcessOptions> started;
  std::vector<int> signals;
  bool alive = false;
  bool ignore_term = false;
  std::optional<Error> start_error;
  bool killed = false;  // its context ended while it ran
  WakeQueue exit_now;

  std::function<ProcessResult(const Context&, const ProcessOptions&)> Func() {
    return [this](const Context& ctx, const ProcessOptions& o) {
      ProcessResult r;
      {
        std::lock_guard l(mu);
        started.push_back(o);
        if (start_error) {
          r.error = start_error;
          return r;
        }
        alive = true;
      }
      o.on_started(4711, [this](int sig) {
        std::lock_guard l(mu);
        if (!alive) return false;
        signals.push_back(sig);
        if (sig == SIGTERM && !ignore_term) exit_now.Notify();
        return true;
      });
      const bool told = exit_now.Wait(ctx);
      std::lock_guard l(mu);
      alive = false;
      killed = !told;
      r.exit_code = told ? 0 : -1;
      if (!told) r.error = ErrCanceled();
      return r;
    };
  }
  size_t Starts() {
    std::lock_guard l(mu);
    return started.size();
  }
  std::vector<int> Signals() {
    std::lock_guard l(mu);
    return signals;
  }
  bool Alive() {
    std::lock_guard l(mu);
    return alive;
  }
};

struct LauncherFixture {
  FakeWindowProcess proc;
  bool available = true;
  std::vector<std::string> browsed;
  std::shared_ptr<MemoryLogWriter> logs = std::make_shared<MemoryLogWriter>();
  Logger logger{logs};

  PanelWindowLauncherOptions Options() {
    PanelWindowLauncherOptions o;
    o.window_available = [this] { return available; };
    o.executable = [] { return std::string("/opt/pellora/bin/pellora-agent"); };
    o.open_browser = [this](const Context&, const std::string& url) -> Status {
      browsed.push_back(url);
      return {};
    };
    o.run_process = proc.Func();
    o.child_log = nullptr;
    o.logger = &logger;
    o.stop_grace = 50ms;
    return o;
  }
};

constexpr const char* kPanelURL = "http://127.0.0.1:4242/panel#panelToken=s3cret";

TEST(PanelWindowLauncher, StartsOneWindowAndFocusesItAfterwards) {
  LauncherFixture f;
  {
    PanelWindowLauncher launcher(f.Options());
    ASSERT_TRUE(launcher.OpenOrFocus(kPanelURL));
    ASSERT_EQ(f.proc.Starts(), 1u);
    const ProcessOptions& o = f.proc.started[0];
    EXPECT_THAT(o.argv, ElementsAre("/opt/pellora/bin/pellora-agent", "-panel-url", "http://127.0.0.1:4242/panel",
                                    "-panel-title", "Pellora Agent"));
    for (const auto& a : o.argv) EXPECT_THAT(a, Not(HasSubstr("s3cret")));
    EXPECT_THAT(o.env_add, ElementsAre("PELLORA_PANEL_URL_FRAGMENT=panelToken=s3cret"));
    EXPECT_THAT(o.blocked_signals, ElementsAre(kPanelWindowRaiseSignal));

    // Open already: brought to the front, no second window.
    ASSERT_TRUE(launcher.OpenOrFocus(kPanelURL));
    ASSERT_TRUE(launcher.OpenOrFocus(kPanelURL));
    EXPECT_EQ(f.proc.Starts(), 1u);
    EXPECT_THAT(f.proc.Signals(), ElementsAre(kPanelWindowRaiseSignal, kPanelWindowRaiseSignal));

    // Closed by the user: the next click opens a new one.
    f.proc.exit_now.Notify();
    ASSERT_TRUE(Eventually([&] { return !f.proc.Alive(); }));
    ASSERT_TRUE(launcher.OpenOrFocus(kPanelURL));
    EXPECT_EQ(f.proc.Starts(), 2u);
    EXPECT_TRUE(f.browsed.empty());
  }
  // The launcher's end closes the open window, which exits on SIGTERM without being killed.
  EXPECT_THAT(f.proc.Signals(), ElementsAre(kPanelWindowRaiseSignal, kPanelWindowRaiseSignal, SIGTERM));
  EXPECT_FALSE(f.proc.killed);
  EXPECT_FALSE(f.proc.Alive());
  EXPECT_TRUE(f.logs->Lines().empty()) << f.logs->Text();
}

TEST(PanelWindowLauncher, KillsAWindowThatIgnoresTermination) {
  LauncherFixture f;
  f.proc.ignore_term = true;
  {
    PanelWindowLauncher launcher(f.Options());
    ASSERT_TRUE(launcher.OpenOrFocus(kPanelURL));
  }
  EXPECT_THAT(f.proc.Signals(), ElementsAre(SIGTERM));
  EXPECT_TRUE(f.proc.killed);
  EXPECT_FALSE(f.proc.Alive());
  EXPECT_EQ(testsupport::LogRecords(*f.logs, "panel window did not close; killing it").size(), 1u) << f.logs->Text();
}

TEST(PanelWindowLauncher, BrowserFallbackAndStartErrors) {
  {
    LauncherFixture f;
    f.available = false;
    PanelWindowLauncher launcher(f.Options());
    ASSERT_TRUE(launcher.OpenOrFocus(kPanelURL));
    EXPECT_THAT(f.browsed, ElementsAre(kPanelURL));  // the browser keeps the fragment: it sends it nowhere
    EXPECT_EQ(f.proc.Starts(), 0u);
  }
  {
    LauncherFixture f;
    PanelWindowLauncher launcher(f.Options());
    auto st = launcher.OpenOrFocus("  ");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "panel URL is required");
    EXPECT_EQ(f.proc.Starts(), 0u);
  }
  {
    LauncherFixture f;
    f.proc.start_error = Error("fork/exec /opt/pellora/bin/pellora-agent: No such file or directory");
    PanelWindowLauncher launcher(f.Options());
    auto st = launcher.OpenOrFocus(kPanelURL);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "open panel window: fork/exec /opt/pellora/bin/pellora-agent: No such file or directory");
    // Nothing runs, so the next click tries again.
    f.proc.start_error.reset();
    ASSERT_TRUE(launcher.OpenOrFocus(kPanelURL));
    EXPECT_EQ(f.proc.Starts(), 2u);
  }
}

}  // namespace
}  // namespace pellora::agent
