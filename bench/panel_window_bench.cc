// The panel window from the start of `pellora-agent -panel-url` until the page's first coloured
// pixels are on the screen, on an X server of its own; the median of five starts. Run by hand or
// by bench/run.sh: bench_panel_window_bench.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "bench/bench_util.h"
#include "support/agent_process.h"
#include "support/desktop_env.h"
#include "support/raw_http_server.h"
#include "support/x11_window_probe.h"  // last: Xlib's macros

using namespace pellora;
using namespace pellora::testsupport;

namespace {

// Odd, so the median is a measured run. The recorded figure's name spells out the 5 and must
// change with it.
constexpr int kRuns = 5;
// The same colour as #00c853 in the page below. The two must stay equal, or the loop never
// recognises the page as drawn.
constexpr RGB kPageColour{0x00, 0xc8, 0x53};
constexpr const char* kPage =
    "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#00c853}</style></head>"
    "<body></body></html>";

double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's list keeps run order. The list must not be empty. Five
// values give index 2, the middle one; an even count would give the upper of the two middle
// values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // A machine without the needed desktop tools counts as skipped, not failed, hence exit status 0.
  if (auto why = DesktopUnavailableReason(); !why.empty()) {
    std::printf("panel window: skipped, %s\n", why.c_str());
    return 0;
  }
  auto desktop = Desktop::Start();
  if (!desktop) {
    std::printf("panel window: no desktop: %s\n", desktop.error().Text().c_str());
    return 1;
  }
  RawHTTPServer page([](RawHTTPServer&, int fd, int) {
    RawHTTPServer::Reply(fd, 200, kPage, {{"Content-Type", "text/html; charset=utf-8"}});
  });
  XWindowProbe x((*desktop)->display());
  if (x.d() == nullptr) {
    std::printf("panel window: cannot open display %s\n", (*desktop)->display().c_str());
    return 1;
  }

  std::vector<double> mapped, drawn;
  for (int i = 0; i < kRuns; ++i) {
    // Taken before the spawn, so process creation and all of the agent's start-up are counted.
    const SteadyTime start = SteadyNow();
    auto p = AgentProcess::Start({PELLORA_AGENT_BIN, "-panel-url", page.URL() + "/panel"}, (*desktop)->ChildEnv());
    if (!p) {
      std::printf("panel window: %s\n", p.error().Text().c_str());
      return 1;
    }
    const pid_t pid = (*p)->Pid();
    std::optional<Window> w;
    std::optional<double> shown_ms;
    const SteadyTime limit = start + 60s;
    bool ok = false;
    // An agent that exits early ends the wait at once; the run then fails below, with the tail of
    // its output printed.
    while (SteadyNow() < limit && !(*p)->Exited()) {
      // The window is looked up only until found, and its time is noted once, on the first pass
      // that sees it.
      if (!w) w = x.ShownWindowOf(pid);
      if (w && !shown_ms) shown_ms = Millis(SteadyNow() - start);
      // A window that is shown but still blank does not count: more than half of it must have the
      // page's colour.
      if (w && x.ColourShare(*w, kPageColour) > 0.5) {
        ok = true;
        break;
      }
      // The pause limits the load polling puts on the X server, and adds up to about 2 ms, plus
      // the time of the probes, to each reading.
      Context::Background().Sleep(2ms);
    }
    // Read before the agent is told to stop, so shutdown is not part of the result. Waiting for
    // its exit keeps one run from overlapping the next.
    const double drawn_ms = Millis(SteadyNow() - start);
    (void)(*p)->Signal(SIGTERM);
    (void)(*p)->Wait(WithTimeout(Context::Background(), 30s).first);
    if (!ok) {
      std::printf("panel window: run %d: no page within 60 s\n%s\n", i + 1, (*p)->Tail().c_str());
      return 1;
    }
    mapped.push_back(shown_ms.value_or(drawn_ms));
    drawn.push_back(drawn_ms);
    std::printf("  run %d: window shown %.0f ms, page drawn %.0f ms\n", i + 1, mapped.back(), drawn.back());
  }
  const double median = Median(drawn);
  std::printf("panel window: start to page drawn, median of %d: %.0f ms (window shown: %.0f ms)\n", kRuns, median,
              Median(mapped));
  // Recorded without a limit, so this figure is for comparison and sets no target.
  bench::RecordFigure({.name = "Panel window: start to page drawn (median of 5)", .value = median, .unit = "ms"});
  return 0;
}
