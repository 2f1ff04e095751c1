// The tray's idle footprint: `pellora-agent` with no flags, registered with a StatusNotifier
// watcher on a desktop of its own (Xvfb, private session bus) and connected to the development
// control plane, beside a bare AppIndicator program with the same menu, both left idle for the
// same window. Resident memory at the end and CPU time over the window, from /proc.
//   bench_tray_footprint_bench AGENT_BIN BARE_BIN
// PELLORA_BENCH_IDLE_SECONDS sets the window (60).
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "base/text.h"
#include "bench/bench_util.h"
#include "support/agent_process.h"
#include "support/desktop_env.h"
#include "support/desktop_status_notifier.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

using testsupport::AgentProcess;

struct Usage {
  double cpu_seconds = 0;  // user + system
  double rss_mib = 0;
};

// A process's CPU time (all its threads, to the nanosecond) and resident set.
Usage ReadUsage(pid_t pid) {
  Usage u;
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
    u.cpu_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) u.rss_mib = std::atof(line.c_str() + 6) / 1024.0;
  }
  return u;
}

int Run(const std::string& agent_bin, const std::string& bare_bin) {
  int idle = 60;
  if (const char* s = std::getenv("PELLORA_BENCH_IDLE_SECONDS")) idle = std::max(1, std::atoi(s));

  auto desk = testsupport::Desktop::Start();
  if (!desk) return std::cerr << "desktop: " << desk.error().Text() << "\n", 1;
  auto watcher = testsupport::StatusNotifierWatcher::Start((*desk)->bus_address());
  if (!watcher) return std::cerr << "watcher: " << watcher.error().Text() << "\n", 1;
  devcp::DevControlPlane cp;
  if (!cp.Start()) return std::cerr << "devcp did not start\n", 1;
  testsupport::AgentSandbox box;
  auto env = box.Env(cp.BaseURL());
  env.push_back("HOME=" + box.dir().str());
  for (auto& v : (*desk)->ChildEnv()) env.push_back(v);

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(idle + 120));
  auto bare = AgentProcess::Start({bare_bin}, env);
  if (!bare) return std::cerr << "bare tray: " << bare.error().Text() << "\n", 1;
  auto agent = AgentProcess::Start({agent_bin}, env);
  if (!agent) return std::cerr << "agent: " << agent.error().Text() << "\n", 1;

  // Both registered, the agent connected and its first refreshes done.
  bool up = testsupport::EventuallyUntil(ctx, [&] { return (*watcher)->Items().size() >= 2; }, 50ms);
  if (!up) return std::cerr << "the two tray items did not register\n" << (*agent)->Tail(), 1;
  if (!cp.WaitForRunner(ctx)) return std::cerr << "the agent did not register\n" << (*agent)->Tail(), 1;
  std::this_thread::sleep_for(5s);  // settle: the refresh after the start-up changes has run

  Usage a0 = ReadUsage((*agent)->Pid()), b0 = ReadUsage((*bare)->Pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  Usage a1 = ReadUsage((*agent)->Pid()), b1 = ReadUsage((*bare)->Pid());
  if ((*agent)->Exited() || (*bare)->Exited()) return std::cerr << "a tray program ended early\n", 1;

  double agent_cpu = (a1.cpu_seconds - a0.cpu_seconds) / idle * 100.0;
  double bare_cpu = (b1.cpu_seconds - b0.cpu_seconds) / idle * 100.0;
  std::printf("tray idle %d s: agent RSS %.1f MiB, CPU %.4f %% of a core; bare AppIndicator RSS %.1f MiB, CPU %.4f %%\n",
              idle, a1.rss_mib, agent_cpu, b1.rss_mib, bare_cpu);
  std::string window = std::to_string(idle) + " s";
  bench::RecordFigure({.name = "tray idle " + window + ": resident memory", .value = a1.rss_mib, .unit = "MiB",
                       .op = "<=", .limit = 1.2, .on_ratio = true, .reference = "bare AppIndicator, same menu",
                       .reference_value = b1.rss_mib});
  bench::RecordFigure({.name = "tray idle " + window + ": CPU", .value = agent_cpu, .unit = "% of a core",
                       .op = "<=", .limit = 0.1, .reference = "bare AppIndicator, same menu",
                       .reference_value = bare_cpu});
  (void)(*agent)->Signal(SIGTERM);
  (void)(*agent)->Wait(ctx);
  return 0;
}

}  // namespace
}  // namespace pellora

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " AGENT_BIN BARE_BIN\n";
    return 2;
  }
  return pellora::Run(argv[1], argv[2]);
}
