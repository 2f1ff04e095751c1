// The tray on the recording shell, its agent against devcp with a fake engine:
//   1. the time from a supervisor state change (the agent stopped or started behind the tray's
//      back) to the menu showing it (target: 600 ms, the 500 ms coalescing plus one render);
//   2. 100 renders in a burst right after a change of the icon's colour: icon changes (target: at
//      most one) and shell calls, and the time per render.
// PELLORA_BENCH_ROUNDS sets the number of state changes measured (default 10).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/desktop/supervisor_test_settings.h"
#include "agent/tray/tray_app.h"
#include "base/task_group.h"
#include "bench/bench_util.h"
#include "support/engine_env.h"
#include "support/fake_executor.h"
#include "support/recording_menu_bar.h"
#include "tools/devcp/devcp.h"

namespace pellora::agent {
namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls (1 ms) until cond holds or 10 s pass; the seconds it took, or -1.
template <class F>
double Until(F cond) {
  const auto start = SteadyNow();
  while (SteadyNow() - start < 10s) {
    if (cond()) return std::chrono::duration<double>(SteadyNow() - start).count();
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

int Main() {
  const char* rounds_env = std::getenv("PELLORA_BENCH_ROUNDS");
  const int rounds = rounds_env != nullptr && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 10;

  devcp::DevControlPlane cp;
  if (!cp.Start()) {
    std::fprintf(stderr, "devcp did not start\n");
    return 1;
  }
  testsupport::TempDir home, state;
  auto exec =
      std::make_shared<testsupport::FakeExecutor>([](const Context&, std::string_view, std::string_view,
                                                     const runner::ExecOptions&) { return runner::ExecOutcome{}; });
  Logger quiet(std::make_shared<MemoryLogWriter>());
  runner::Config cfg;
  SupervisorOptions so;
  UseQuickSupervisorSettings(cfg, so, cp.BaseURL(), state.str(), FreePort(), quiet, exec);
  for (int i = 0; i < 3; ++i) cp.SeedRun({.status = "SUCCEEDED", .workflow_name = "build " + std::to_string(i)});

  const std::string cp_url = cp.BaseURL();
  const std::string home_dir = home.str();
  TrayOptions o;  // production waits
  o.home = home_dir;
  o.targets_env = TargetsEnvironment{.env = [cp_url, home_dir](const std::string& k) -> std::optional<std::string> {
                                       if (k == "HOME") return home_dir;
                                       if (k == "CONTROLPLANE_URL") return cp_url;
                                       return std::nullopt;
                                     },
                                     .home = home_dir};
  o.open_path = [](const Context&, const std::string&) { return Status{}; };
  o.copy_diagnostics = [](const Context&, const PanelViewData&, const AgentSupervisor&) { return Status{}; };
  o.unload_launchd_job = [](const Context&) {};
  std::ostringstream out;
  o.out = &out;

  AgentSupervisor sup(quiet, nullptr, cfg, so);
  testsupport::RecordingMenuBar shell;
  TrayApp app(sup, quiet, cfg, shell, std::move(o));
  TaskGroup g;
  g.Go("tray", [&] { (void)app.Run(Context::Background()); });
  if (Until([&] { return app.Items().quit != 0 && sup.Snapshot().phase == kPhaseRunning; }) < 0) {
    std::fprintf(stderr, "the tray's agent did not start\n");
    shell.Quit();
    return 1;
  }
  const platform::MenuItemID start_stop = app.Items().start_stop;
  auto title = [&] { return shell.Item(start_stop).value_or(testsupport::RecordedMenuItem{}).title; };
  (void)Until([&] { return title() == "Stop Agent"; });

  // 1. State change to menu. The stop is seen by the renderer only through the delayed refresh,
  // since the tray's own actions are not used.
  std::vector<double> to_stopped, to_started;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(700ms);  // the previous refresh is over
    auto t0 = SteadyNow();
    (void)sup.Stop(10s);
    double stop_cost = std::chrono::duration<double>(SteadyNow() - t0).count();
    double d = Until([&] { return title() == "Start Agent"; });
    if (d >= 0) to_stopped.push_back(d + stop_cost);
    std::this_thread::sleep_for(700ms);
    (void)sup.Start();
    d = Until([&] { return title() == "Stop Agent" && sup.Snapshot().phase == kPhaseRunning; });
    if (d >= 0) to_started.push_back(d);
  }
  auto report = [](const char* what, std::vector<double> v) {
    if (v.empty()) {
      std::printf("%s: no round completed\n", what);
      return 0.0;
    }
    std::sort(v.begin(), v.end());
    double median = v[v.size() / 2] * 1000, worst = v.back() * 1000;
    std::printf("%s: median %.1f ms, worst %.1f ms (%zu rounds)\n", what, median, worst, v.size());
    return worst;
  };
  double worst_stop = report("agent stopped -> menu reads \"Start Agent\"", to_stopped);
  double worst_start = report("agent started -> menu reads \"Stop Agent\" (from Start)", to_started);
  bench::RecordFigure({.name = "tray: state change to menu (worst)",
                       .value = std::max(worst_stop, worst_start),
                       .unit = "ms",
                       .op = "<=",
                       .limit = 600});

  // 2. A burst of renders right after the icon's colour changed (green -> yellow).
  std::this_thread::sleep_for(700ms);
  (void)sup.Stop(10s);
  const int icons_before = shell.IconChanges();
  const size_t calls_before = shell.CallCount();
  const double cpu0 = bench::ThreadCPUSeconds();
  const auto t0 = SteadyNow();
  for (int i = 0; i < 100; ++i) app.Render();
  const double wall = std::chrono::duration<double>(SteadyNow() - t0).count();
  const double cpu = bench::ThreadCPUSeconds() - cpu0;
  const int icon_changes = shell.IconChanges() - icons_before;
  const size_t calls = shell.CallCount() - calls_before;
  std::printf(
      "100 renders after a colour change: %d icon change(s), %zu shell call(s), %.1f us per render (cpu %.1f us)\n",
      icon_changes, calls, wall * 1e6 / 100, cpu * 1e6 / 100);
  bench::RecordFigure(
      {.name = "tray: icon changes in 100 renders", .value = double(icon_changes), .unit = "", .op = "<=", .limit = 1});
  bench::RecordFigure({.name = "tray: shell calls in 100 renders", .value = double(calls), .unit = ""});

  // An idle tray: renders with nothing new send nothing.
  const size_t idle_before = shell.CallCount();
  for (int i = 0; i < 100; ++i) app.Render();
  std::printf("100 idle renders: %zu shell call(s)\n", shell.CallCount() - idle_before);

  shell.Quit();
  g.Wait();
  return 0;
}

}  // namespace
}  // namespace pellora::agent

int main() { return pellora::agent::Main(); }
