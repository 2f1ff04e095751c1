#pragma once
// The panel window mode: a process of its own that shows a running agent's panel page in the
// native window until the window is closed, and the launcher through which the tray opens that
// process, or brings its window to the front when it is open already.
//
// The panel URL carries the panel session token in its fragment. A command line is readable by
// every local user (ps, /proc), a process's environment only by its owner: so the launcher passes
// the URL without its fragment on the command line and the fragment in PELLORA_PANEL_URL_FRAGMENT,
// which the window process takes out of its environment before it starts anything.
#include <signal.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "base/task_group.h"

namespace pellora::agent {

inline constexpr const char* kPanelURLFragmentEnv = "PELLORA_PANEL_URL_FRAGMENT";
// Sent to the window process to bring its window to the front. Not SIGUSR1: the web view's
// JavaScript engine takes that one for its garbage collector and crashes on one it did not send.
inline constexpr int kPanelWindowRaiseSignal = SIGUSR2;
inline constexpr const char* kPanelWindowTitle = "Pellora Agent";
inline constexpr double kPanelWindowWidth = 1160;
inline constexpr double kPanelWindowHeight = 760;

struct PanelURLParts {
  std::string base;      // everything before the first "#"
  std::string fragment;  // everything after it, without the "#"
};
PanelURLParts SplitPanelURL(std::string_view url);
// The URL with "#" + fragment where it has no fragment of its own; a blank fragment adds nothing.
std::string WithPanelFragment(std::string_view url, std::string_view fragment);
// The fragment a launcher handed over (trimmed, "" when none), removed from the environment.
std::string TakePanelURLFragment();

// The native window as the mode uses it; the defaults are the platform's.
struct PanelWindowFuncs {
  std::function<bool()> available;
  std::function<int(const char* url, const char* title, int floating, double width, double height)> run;
  std::function<void()> raise;
  std::function<void()> close;
  static PanelWindowFuncs Platform();
};

// Shows the window and returns once it is closed. While it is open, kPanelWindowRaiseSignal brings it to the
// front, and SIGINT, SIGTERM or SIGQUIT close it (success). Call it on the process's initial
// thread before any other thread starts: it blocks those signals for the threads that start
// after it (the toolkit's too) and takes them on threads of its own.
Status RunPanelWindowMode(const std::string& panel_url, const std::string& title,
                          const PanelWindowFuncs& window = PanelWindowFuncs::Platform());

struct PanelWindowLauncherOptions {
  std::function<bool()> window_available;
  std::function<std::string()> executable;  // the agent executable that runs the window
  // Where this build has no window: the panel opens in the browser instead.
  std::function<Status(const Context&, const std::string& url)> open_browser;
  // Runs the window process until it exits or the context ends.
  std::function<ProcessResult(const Context&, const ProcessOptions&)> run_process;
  // The window process's log records (JSON lines on its standard output) go here; nullptr drops
  // them. Its standard error (toolkit chatter) is dropped.
  std::shared_ptr<LogWriter> child_log;
  const Logger* logger = nullptr;  // nullptr: the default logger
  Duration start_limit = 10s;      // for the process to start
  Duration stop_grace = 3s;        // from SIGTERM at destruction until it is killed
  // The platform's window and browser opener, this executable, RunProcess, standard output.
  static PanelWindowLauncherOptions Platform();
};

// Opens the panel window as a child process, one at a time. Destroying the launcher closes the
// window too (SIGTERM, then SIGKILL after stop_grace): it shows the panel server of the process
// that owns the launcher, and is of no use once that is gone.
class PanelWindowLauncher {
 public:
  explicit PanelWindowLauncher(PanelWindowLauncherOptions opts = PanelWindowLauncherOptions::Platform());
  ~PanelWindowLauncher();
  PanelWindowLauncher(const PanelWindowLauncher&) = delete;
  PanelWindowLauncher& operator=(const PanelWindowLauncher&) = delete;

  // Brings the open window to the front (kPanelWindowRaiseSignal), or starts
  // `<executable> -panel-url <URL without fragment> -panel-title "Pellora Agent"` with the fragment
  // in its environment; without window support opens the URL in the browser.
  Status OpenOrFocus(const std::string& panel_url);
  // Ends the window it started (terminated, killed after the grace period); later windows are
  // refused. The destructor does it too.
  void Close();

 private:
  struct Child;
  PanelWindowLauncher(PanelWindowLauncherOptions opts, std::pair<Context, CancelFunc> c);
  const Logger& logger() const;

  PanelWindowLauncherOptions opts_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::shared_ptr<Child> child_;  // the latest one started
  TaskGroup tasks_;
};

}  // namespace pellora::agent
