// The panel API server under load:
//   1. /api/state with the session token and 50 keep-alive connections
//      (wrk -t2 -c50 -d10s --latency): req/s and p99 (targets: >= 5000 req/s, p99 < 10 ms);
//   2. 100 state streams and 100 log streams open at once: resident memory per stream, and the
//      time until a state change (and a log line) has reached every one of them (target: 100 ms).
// Needs wrk. PELLORA_BENCH_SECONDS shortens the wrk run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/panel/panel_server.h"
#include "base/process.h"
#include "base/text.h"
#include "bench/bench_util.h"
#include "platform/host_stats.h"

namespace pellora::agent {
namespace {

// A state document of the size the agent shows with a few runs and trends.
std::string SampleState(int version) {
  std::string runs;
  // Ten entries joined by commas; the comma goes before each entry but the first, so the array
  // stays valid JSON.
  for (int i = 0; i < 10; ++i) {
    if (i > 0) runs += ",";
    runs += R"({"runId":"run-)" + std::to_string(i) +
            R"(","workflowName":"build and test","status":"SUCCEEDED","startedAt":"2026-01-01T00:00:00Z"})";
  }
  std::string trend;
  // The value cycles through 10 to 16: i = 0 gives 10, i = 6 gives 16 and i = 7 gives 10 again.
  // Both trend arrays below share this text.
  for (int i = 0; i < 45; ++i) trend += (i > 0 ? "," : "") + std::to_string(10 + i % 7);
  // The version is directly followed by a comma in this text, and the state marker searched for in
  // Main relies on that.
  return R"({"version":)" + std::to_string(version) +
         R"(,"phase":"running","state":"Running","health":"healthy","activeWorkers":1,"concurrency":2,)"
         R"("concurrencyMax":8,"configMode":"docker","configPool":"default","recentRuns":[)" +
         runs + R"(],"hostCpuTrend":[)" + trend + R"(],"hostMemoryTrend":[)" + trend + "]}";
}

// One client stream: its socket and all the bytes received on it so far. The text only grows, so
// an offset taken with Sizes stays valid. Nothing closes the socket on destruction; Main does that
// at the end.
struct Viewer {
  int fd = -1;
  std::string got;
};

// Reads from every viewer until each has `marker` after its first `skip` bytes; the time it took,
// or a negative value when some did not within 10 s.
double UntilAllSee(std::vector<Viewer>& vs, const std::string& marker, const std::vector<size_t>& skip) {
  const auto start = SteadyNow();
  std::vector<bool> seen(vs.size(), false);
  size_t left = vs.size();
  // The deadline is checked between polls, so a failing wait can overrun 10 s by one 100 ms poll.
  while (left > 0 && SteadyNow() - start < 10s) {
    std::vector<pollfd> pfds;
    // Rebuilt in the order of vs, so pfds[i] belongs to vs[i]. Viewers that have already seen the
    // marker stay in the set, which keeps their sockets drained while the others are awaited.
    for (auto& v : vs) pfds.push_back({v.fd, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < vs.size(); ++i) {
      if ((pfds[i].revents & POLLIN) == 0) continue;
      char buf[16384];
      ssize_t n = ::recv(vs[i].fd, buf, sizeof buf, 0);
      if (n > 0) vs[i].got.append(buf, static_cast<size_t>(n));
      // The search covers the accumulated text, not just this read, so a marker split over two
      // reads is still found. Starting at skip[i] ignores older matches: with a skip of 500, a
      // marker at offset 480 does not count.
      if (!seen[i] && vs[i].got.find(marker, skip[i]) != std::string::npos) {
        seen[i] = true;
        --left;
      }
    }
  }
  if (left > 0) return -1;
  return std::chrono::duration<double, std::milli>(SteadyNow() - start).count();
}

// Opens up to n streams on one path and waits until each has received `first`. A failed connection
// is left out, so the result can be shorter than n and callers must use its size. The streams are
// returned even when some did not answer in time.
std::vector<Viewer> OpenViewers(int port, const std::string& token, const std::string& path, int n,
                                const std::string& first) {
  std::vector<Viewer> vs;
  for (int i = 0; i < n; ++i) {
    Viewer v;
    v.fd = bench::ConnectLoopback(port);
    if (v.fd < 0) continue;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nx-pellora-panel-token: " + token + "\r\n\r\n";
    ::send(v.fd, req.data(), req.size(), MSG_NOSIGNAL);
    vs.push_back(std::move(v));
  }
  // Nothing has been read yet, so the search for the opening marker starts at byte 0 of each
  // stream.
  std::vector<size_t> zero(vs.size(), 0);
  if (UntilAllSee(vs, first, zero) < 0) std::printf("  not every %s stream opened\n", path.c_str());
  return vs;
}

// Marks where each viewer's text ends now. Taken just before a change is triggered, the result
// makes UntilAllSee count only what arrives afterwards.
std::vector<size_t> Sizes(const std::vector<Viewer>& vs) {
  std::vector<size_t> out;
  for (const auto& v : vs) out.push_back(v.got.size());
  return out;
}

// wrk's latency text ("812.00us", "3.21ms", "1.02s") in milliseconds.
std::optional<double> WrkMillis(std::string_view v) {
  // atof stops at the first character that is not part of the number, so "812.00us" gives 812,
  // which becomes 0.812 ms below.
  double x = std::atof(std::string(v).c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  // Tested last because "us" and "ms" also end in "s"; placed first, it would turn 3.21ms into
  // 3210.
  if (v.ends_with("s")) return x * 1000;
  return std::nullopt;
}

// Resident memory of this whole process, which holds both the server and the viewers' buffers.
// Gives 0 when the statistics cannot be read.
uint64_t RSS() {
  auto ps = ProcessStats::Open(Context::Background(), CurrentProcessID());
  if (!ps) return 0;
  return ps->RSSBytes(Context::Background()).value_or(0);
}

int Main() {
  // Without this, a write to a connection the other side has closed could end the process instead
  // of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  int seconds = 10;
  // Text that is not a number parses as 0 and, like a negative value, leaves the 10 s default.
  if (const char* s = std::getenv("PELLORA_BENCH_SECONDS"); s != nullptr && std::atoi(s) > 0) seconds = std::atoi(s);

  std::atomic<int> version{0};
  auto registry = std::make_shared<runner::LogRegistry>();
  auto buffer = registry->Register("bench-attempt");
  PanelCallbacks cb;
  // The version is read at each call, so a document built after a change carries the new number.
  // The callback refers to a local variable, which must outlive the server.
  cb.snapshot = [&] { return SampleState(version.load()); };
  cb.log_registry = registry;
  auto srv = StartAgentPanelServer(nullptr, std::move(cb));
  if (!srv) {
    std::printf("start: %s\n", srv.error().Text().c_str());
    return 1;
  }
  auto& s = **srv;
  const std::string token = s.PanelSessionTokenValue();

  std::printf("1. /api/state (%zu-byte state), wrk -t2 -c50 -d%ds --latency (targets: >= 5000 req/s, p99 < 10 ms)\n",
              SampleState(0).size(), seconds);
  ProcessOptions po;
  po.argv = {"wrk",
             "-t2",
             "-c50",
             "-d" + std::to_string(seconds) + "s",
             "--latency",
             "-H",
             "x-pellora-panel-token: " + token,
             s.BaseURL() + "/api/state"};
  auto r = RunProcess(Context::Background(), po);
  if (!r.ok()) {
    std::printf("  wrk failed: %s %s\n", r.error->Text().c_str(), r.stderr_data.c_str());
  } else {
    // These values stand if wrk's output lacks the expected lines: the rate is then recorded as 0,
    // while "?" has no unit, so WrkMillis returns nothing and no p99 figure is recorded.
    double rps = 0;
    std::string p99 = "?";
    for (const auto& line : Split(r.stdout_data, "\n")) {
      auto f = Fields(line);
      if (f.size() >= 2 && f[0] == "Requests/sec:") rps = std::atof(f[1].c_str());
      if (f.size() >= 2 && f[0] == "99%") p99 = f[1];
      if (f.size() >= 2 && f[0] == "Non-2xx") std::printf("  %s\n", line.c_str());
    }
    std::printf("  %10.0f req/s  p99 %s\n", rps, p99.c_str());
    bench::RecordFigure({.name = "/api/state, 50 connections: requests", .value = rps, .unit = "req/s", .op = ">=", .limit = 5000});
    if (auto ms = WrkMillis(p99)) {
      bench::RecordFigure({.name = "/api/state, 50 connections: p99", .value = *ms, .unit = "ms", .op = "<", .limit = 10});
    }
  }

  std::printf("2. 100 state streams + 100 log streams (target: a change reaches all within 100 ms)\n");
  // Measured after the wrk run, so memory the server still holds from that load is part of the
  // baseline and not charged to the streams.
  const uint64_t before = RSS();
  // Each call returns once its streams have answered or the wait has run out, so the second memory
  // reading includes the open streams. Log streams are awaited by their status line, as no log
  // line has been appended yet.
  auto states = OpenViewers(s.Port(), token, "/api/events", 100, "event: state");
  auto logs = OpenViewers(s.Port(), token, "/api/logs/bench-attempt/stream", 100, "200 OK");
  const uint64_t after = RSS();
  std::printf("  open: %zu state, %zu log (server holds %zu)\n", states.size(), logs.size(), s.OpenStreams());
  // Guards the division by the number of streams. Both readings are converted to double before
  // subtracting, because the unsigned difference would wrap if memory had shrunk. A growth of 20
  // MiB over 200 streams gives 102.4 KiB each.
  if (!states.empty() || !logs.empty()) {
    std::printf("  resident memory: +%.1f KiB per stream (%.1f MiB for all, client side included)\n",
                (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 /
                    static_cast<double>(states.size() + logs.size()),
                (static_cast<double>(after) - static_cast<double>(before)) / (1024.0 * 1024.0));
  }
  if (!states.empty() || !logs.empty()) {
    bench::RecordFigure({.name = "panel streams: resident memory per open stream (client side included)",
                         .value = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 /
                                  static_cast<double>(states.size() + logs.size()),
                         .unit = "KiB"});
  }
  double slowest = 0;
  for (int round = 1; round <= 3; ++round) {
    // Set before the notification, so a snapshot taken in response to it already has this round's
    // number.
    version = round;
    auto skip = Sizes(states);
    s.NotifyStateChange();
    // The trailing comma ends the number, so the marker for version 1 cannot match version 10.
    double st = UntilAllSee(states, "\"version\":" + std::to_string(round) + ",", skip);
    skip = Sizes(logs);
    buffer->Append(runner::LogLine{SystemClock::Instance().Now(), "stdout", "line " + std::to_string(round)});
    double lg = UntilAllSee(logs, "line " + std::to_string(round), skip);
    std::printf("  round %d: state change reached all in %.1f ms, log line in %.1f ms\n", round, st, lg);
    // A failure sticks: once any wait returns a negative value, slowest stays -1 through later
    // rounds and no figure is recorded. Otherwise it is the running maximum: 12 and then 40 give
    // 40.
    slowest = (st < 0 || lg < 0 || slowest < 0) ? -1 : std::max({slowest, st, lg});
  }
  if (slowest >= 0) {
    bench::RecordFigure({.name = "panel streams: a change reaches 100 state + 100 log streams (slowest of 3)",
                         .value = slowest, .unit = "ms", .op = "<=", .limit = 100});
  }
  // The clients hang up first; the server then gets up to 5 s to close.
  for (auto* vs : {&states, &logs}) {
    for (auto& v : *vs) ::close(v.fd);
  }
  (void)s.Close(5s);
  return 0;
}

}  // namespace
}  // namespace pellora::agent

int main() { return pellora::agent::Main(); }
