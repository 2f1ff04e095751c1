#include "agent/panel/panel_window_mode.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "agent/desktop/desktop_host.h"
#include "base/signals.h"
#include "base/sync.h"
#include "base/text.h"
#include "platform/panel_window.h"
#include "platform/self.h"
#include "platform/signal_wait.h"

namespace pellora::agent {

namespace {

sigset_t RaiseSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, kPanelWindowRaiseSignal);
  return s;
}

// Takes the raise signal on a thread of its own and brings the window to the front for each one.
class RaiseOnSignal {
 public:
  explicit RaiseOnSignal(std::function<void()> raise) {
    tasks_.Go("panel-raise", [this, raise = std::move(raise)] {
      thread_.store(pthread_self());
      ready_.Notify();
      const sigset_t s = RaiseSignals();
      while (true) {
        const int sig = platform::TakeBlockedSignal(s);
        if (stop_.load()) return;
        if (sig == kPanelWindowRaiseSignal) raise();
      }
    });
  }
  ~RaiseOnSignal() {
    stop_.store(true);
    ready_.Wait(Context::Background());
    // Taken by the waiting thread itself: the signal is blocked everywhere.
    pthread_kill(thread_.load(), kPanelWindowRaiseSignal);
    tasks_.Wait();
  }
  RaiseOnSignal(const RaiseOnSignal&) = delete;
  RaiseOnSignal& operator=(const RaiseOnSignal&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<pthread_t> thread_{};
  WakeQueue ready_;
  TaskGroup tasks_;
};

}  // namespace

PanelURLParts SplitPanelURL(std::string_view url) {
  const size_t hash = url.find('#');
  if (hash == std::string_view::npos) return {std::string(url), ""};
  return {std::string(url.substr(0, hash)), std::string(url.substr(hash + 1))};
}

std::string WithPanelFragment(std::string_view url, std::string_view fragment) {
  auto parts = SplitPanelURL(url);
  if (!parts.fragment.empty()) return std::string(url);
  const std::string_view f = TrimSpace(fragment);
  if (f.empty()) return std::string(url);
  return parts.base + "#" + std::string(f);
}

std::string TakePanelURLFragment() {
  const char* v = std::getenv(kPanelURLFragmentEnv);
  std::string fragment(TrimSpace(v != nullptr ? v : ""));
  unsetenv(kPanelURLFragmentEnv);
  return fragment;
}

PanelWindowFuncs PanelWindowFuncs::Platform() {
  return {.available = platform::PanelWindowAvailable,
          .run = RunPelloraPanel,
          .raise = platform::RaisePanelWindow,
          .close = platform::ClosePanelWindow};
}

Status RunPanelWindowMode(const std::string& panel_url, const std::string& title, const PanelWindowFuncs& window) {
  // First of all: nothing this process starts (the web view's helpers) may inherit the token.
  const std::string fragment = TakePanelURLFragment();
  const std::string url(TrimSpace(panel_url));
  if (url.empty()) return Fail("panel URL is required");
  std::string shown(TrimSpace(title));
  if (shown.empty()) shown = kPanelWindowTitle;
  if (!window.available()) return Fail("the native panel window is not available in this build");
  const std::string full = WithPanelFragment(url, fragment);

  // Before the toolkit starts its threads, so that they inherit the mask: the signals are taken
  // by threads of ours, never by their default action.
  BlockProcessSignals();
  const sigset_t raise_set = RaiseSignals();
  pthread_sigmask(SIG_BLOCK, &raise_set, nullptr);
  int status;
  {
    SignalContext signals(Context::Background());
    DoneCallback close_on_signal = signals.ctx().OnDone(window.close);
    RaiseOnSignal raiser(window.raise);
    status = window.run(full.c_str(), shown.c_str(), 1, kPanelWindowWidth, kPanelWindowHeight);
  }
  if (status != 0) return Fail(Errorf("native panel exited with status {}", status));
  return {};
}

struct PanelWindowLauncher::Child {
  std::mutex mu;
  ChildSignalFunc signal;  // set once the process runs
  bool ended = false;
  std::optional<Error> error;
  WakeQueue settled;  // it runs, or it ended
  WakeQueue done;     // it ended
};

PanelWindowLauncherOptions PanelWindowLauncherOptions::Platform() {
  PanelWindowLauncherOptions o;
  o.window_available = platform::PanelWindowAvailable;
  o.executable = platform::ExecutablePath;
  o.open_browser = OpenPath;
  o.run_process = RunProcess;
  o.child_log = StdoutLogWriter();
  return o;
}

PanelWindowLauncher::PanelWindowLauncher(PanelWindowLauncherOptions opts)
    : PanelWindowLauncher(std::move(opts), WithCancel(Context::Background())) {}

PanelWindowLauncher::PanelWindowLauncher(PanelWindowLauncherOptions opts, std::pair<Context, CancelFunc> c)
    : opts_(std::move(opts)), ctx_(std::move(c.first)), cancel_(std::move(c.second)) {}

PanelWindowLauncher::~PanelWindowLauncher() { Close(); }

void PanelWindowLauncher::Close() {
  std::shared_ptr<Child> c;
  {
    std::lock_guard l(mu_);
    c = child_;
  }
  if (c) {
    ChildSignalFunc signal;
    {
      std::lock_guard l(c->mu);
      signal = c->signal;
    }
    if (signal && signal(SIGTERM)) {
      auto [grace, stop] = WithTimeout(Context::Background(), opts_.stop_grace);
      CancelOnExit guard(stop);
      if (!c->done.Wait(grace)) logger().Warn("panel window did not close; killing it", {{"after", opts_.stop_grace}});
    }
  }
  cancel_();  // kills whatever is left, with its whole process group
  tasks_.Wait();
}

const Logger& PanelWindowLauncher::logger() const { return opts_.logger != nullptr ? *opts_.logger : DefaultLogger(); }

Status PanelWindowLauncher::OpenOrFocus(const std::string& panel_url) {
  const std::string url(TrimSpace(panel_url));
  if (url.empty()) return Fail("panel URL is required");
  if (!opts_.window_available()) return opts_.open_browser(ctx_, url);

  std::shared_ptr<Child> current;
  {
    std::lock_guard l(mu_);
    current = child_;
  }
  if (current) {
    ChildSignalFunc signal;
    bool ended;
    {
      std::lock_guard l(current->mu);
      signal = current->signal;
      ended = current->ended;
    }
    if (!ended) {
      if (!signal) return {};  // still starting: its window is on the way
      if (signal(kPanelWindowRaiseSignal)) return {};
      // It has just exited: a new one follows.
    }
  }

  const std::string exe = opts_.executable();
  if (exe.empty()) return Fail("open panel window: the agent executable's path is unknown");
  auto parts = SplitPanelURL(url);
  auto c = std::make_shared<Child>();
  ProcessOptions po;
  po.argv = {exe, "-panel-url", parts.base, "-panel-title", kPanelWindowTitle};
  // Always set, so a value this process inherited never reaches the window.
  po.env_add = {std::string(kPanelURLFragmentEnv) + "=" + parts.fragment};
  po.blocked_signals = {kPanelWindowRaiseSignal};  // it takes the signal itself once its window is up
  po.on_started = [c](int, ChildSignalFunc signal) {
    {
      std::lock_guard l(c->mu);
      c->signal = std::move(signal);
    }
    c->settled.Notify();
  };
  if (opts_.child_log) {
    po.on_stdout_line = [w = opts_.child_log](std::string_view line) { w->Write(std::string(line) + "\n"); };
  }
  po.on_stderr_line = [](std::string_view) {};
  {
    std::lock_guard l(mu_);
    if (child_ != current) return {};  // another call started one meanwhile
    child_ = c;
  }
  tasks_.Go("panel-window", [this, c, po = std::move(po)] {
    ProcessResult r = opts_.run_process(ctx_, po);
    {
      std::lock_guard l(c->mu);
      c->ended = true;
      c->error = r.error;
    }
    if (r.error && !ctx_.Done()) logger().Warn("panel window exited", {{"error", *r.error}});
    c->settled.Notify();
    c->done.Notify();
  });

  if (WaitFirst(ctx_, {&c->settled}, opts_.start_limit) < 0) return Fail("open panel window: it did not start");
  std::lock_guard l(c->mu);
  if (c->signal == nullptr && c->error) return Fail(Wrap(*c->error, "open panel window"));
  return {};
}

}  // namespace pellora::agent
