// Executor costs against the real engine (Podman): per-attempt overhead against a shell script
// that issues the same engine commands, output-capture throughput against `podman start -a`
// into /dev/null, and the agent CPU one 1 MiB line costs.
//
//   eval "$(scripts/engine.sh env)"; build/release/bench/bench_executor_bench
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.h"
#include "bench/figures.h"
#include "runner/container/executor.h"
#include "runner/container/runtime.h"
#include "support/engine_env.h"

namespace pellora::runner {
namespace {

const char* kImage = "docker.io/library/busybox:latest";

std::string podmanBin() {
  auto p = LookPath("podman", std::getenv("PATH") ? std::getenv("PATH") : "");
  return p ? *p : "";
}

bool engineReady(benchmark::State& state) {
  if (!testsupport::PodmanAvailable()) {
    state.SkipWithError(("no container engine: " + testsupport::PodmanUnavailableReason()).c_str());
    return false;
  }
  return true;
}

ProcessResult sh(const std::string& script) {
  ProcessOptions po;
  po.argv = {"/bin/sh", "-c", script};
  return RunProcess(Context::Background(), po);
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---- per-attempt overhead ----

// The same engine commands in the same order, from a shell: attempt directory and files,
// create, copy in, a stats sample beside the attached start, two inspections, two copies out.
const char* kShellAttempt = R"SH(
set -u
P=podman
IMG=docker.io/library/busybox:latest
D=$(mktemp -d /tmp/pellora-runner-XXXXXX)
C=px-attempt-$(od -An -N5 -tx1 /dev/urandom | tr -d ' \n')
printf '{}' > "$D/input.json"
mkdir -m 755 "$D/artifacts"
cat > "$D/tarv_inline.sh" <<'EOF'
#!/bin/sh
set -eu
OUTPUT_PATH="${TARV_OUTPUT_PATH:-/tmp/tarv_output.json}"
WORKSPACE="${TARV_WORKSPACE:-/workspace}"
cd "$WORKSPACE" 2>/dev/null || true
set +e
true
EXIT_CODE=$?
set -e
printf '{"exitCode":%d}' "$EXIT_CODE" > "$OUTPUT_PATH"
exit $EXIT_CODE
EOF
chmod 755 "$D/tarv_inline.sh"
$P create --name "$C" -e TARV_INPUT_PATH=/tmp/tarv_input.json -e TARV_OUTPUT_PATH=/tmp/tarv_output.json \
  -e TARV_ARTIFACT_DIR=/tmp/tarv_artifacts -v "$D/tarv_inline.sh:/tmp/tarv_inline.sh:ro" \
  --entrypoint /bin/sh "$IMG" /tmp/tarv_inline.sh >/dev/null
$P cp "$D/input.json" "$C:/tmp/tarv_input.json"
$P stats --no-stream --format '{{.MemUsage}}|{{.CPUUtil}}' "$C" >/dev/null 2>&1 || \
  $P stats --no-stream --format '{{.MemUsage}}|{{.CPUPerc}}' "$C" >/dev/null 2>&1 &
S=$!
$P start -a "$C" > "$D/log" 2>&1
kill $S 2>/dev/null; wait $S 2>/dev/null
$P inspect -f '{{.State.ExitCode}}' "$C" >/dev/null
$P inspect -f '{{.State.OOMKilled}}' "$C" >/dev/null
$P cp "$C:/tmp/tarv_artifacts" "$D/artifacts" 2>/dev/null
$P cp "$C:/tmp/tarv_output.json" "$D/output.json"
echo "$C $D"
)SH";

// One attempt of the shell script; false when it failed. Its clean-up is not timed.
bool shellAttempt(double* ms) {
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = sh(kShellAttempt);
  *ms = secondsSince(t0) * 1e3;
  std::string out(r.stdout_data);
  auto sp = out.find(' ');
  if (sp == std::string::npos) return false;
  std::string c = out.substr(0, sp), d = out.substr(sp + 1);
  while (!d.empty() && d.back() == '\n') d.pop_back();
  sh("podman stop -t 5 " + c + " >/dev/null 2>&1; podman rm -f " + c + " >/dev/null 2>&1; rm -rf " + d);
  return true;
}

// One attempt through the executor; the error text when it failed. Its clean-up is not timed.
std::string executorAttempt(const PodmanExecutor& ex, double* ms) {
  ExecOptions o;
  o.InlineScript = "true";
  o.LogSink = [](const LogLine&) {};
  const auto t0 = std::chrono::steady_clock::now();
  ExecOutcome out = ex.ExecuteWithOptions(Context::Background(), kImage, "", o);
  *ms = secondsSince(t0) * 1e3;
  if (out.Result.Cleanup) out.Result.Cleanup();
  return out.ok() ? "" : out.Err->Text();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The engine's own speed drifts by 10-20 % over a minute on a small machine, so the two are
// measured in alternating pairs (each goes first half the time) and compared by median.
void BM_AttemptOverhead(benchmark::State& state) {
  if (!engineReady(state)) return;
  constexpr int kPairs = 12;
  PodmanExecutor ex(podmanBin(), false);
  std::vector<double> shell_ms, agent_ms;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      double a = 0, b = 0;
      bool shell_ok = true;
      std::string err;
      if (i % 2 == 0) {
        shell_ok = shellAttempt(&a);
        err = executorAttempt(ex, &b);
      } else {
        err = executorAttempt(ex, &b);
        shell_ok = shellAttempt(&a);
      }
      if (!shell_ok) return state.SkipWithError("shell attempt failed");
      if (!err.empty()) return state.SkipWithError(err.c_str());
      shell_ms.push_back(a);
      agent_ms.push_back(b);
    }
  }
  const double shell = median(shell_ms), agent = median(agent_ms);
  state.counters["shell_ms"] = shell;
  state.counters["agent_ms"] = agent;
  bench::KeepFigure({.name = "per-attempt time (inline \"true\", median of 12)",
                     .value = agent,
                     .unit = "ms",
                     .op = "<=",
                     .limit = 1.10,
                     .on_ratio = true,
                     .reference = "shell script, same engine commands, alternating",
                     .reference_value = shell});
}
BENCHMARK(BM_AttemptOverhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- output capture ----

constexpr int64_t kLines = 1000000;
constexpr int64_t kLineBytes = 100;  // 99 characters and the newline

struct PrinterContainer {
  std::string name;
  explicit PrinterContainer(const std::string& command) : name(testsupport::UniqueName("bench")) {
    sh("podman create --name " + name + " " + kImage + " sh -c '" + command + "' >/dev/null");
  }
  ~PrinterContainer() { sh("podman rm -f " + name + " >/dev/null 2>&1"); }
};

std::string millionLines() {
  return "yes " + std::string(kLineBytes - 1, 'x') + " | head -n " + std::to_string(kLines);
}

constexpr double kMillionLinesMB = static_cast<double>(kLines * kLineBytes) / 1e6;

// One `podman start -a` of the printer with its output sent to `sink`; MB/s, or 0 when it failed.
double podmanStartMBPerSecond(const PrinterContainer& c, const std::string& sink) {
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = sh("podman start -a " + c.name + " " + sink);
  const double s = secondsSince(t0);
  return r.ok() ? kMillionLinesMB / s : 0;
}

// The agent against `podman start -a > /dev/null`, and a pipe to `cat > /dev/null` (what the pipe
// alone costs the engine's attach, which the agent cannot avoid), on the same container. The
// engine's speed drifts between runs, so the three take turns, each round in a rotated order,
// and are compared by median.
void BM_Capture(benchmark::State& state) {
  if (!engineReady(state)) return;
  constexpr int kRounds = 6;
  PrinterContainer c(millionLines());
  ContainerEngine engine(PodmanProfile(), podmanBin(), false);
  std::atomic<int64_t> lines{0};
  LogSinkFunc sink = [&](const LogLine&) { lines.fetch_add(1, std::memory_order_relaxed); };
  std::vector<double> devnull, piped, agent, cpu_per_line_ns;
  auto runAgent = [&]() -> std::string {
    const int64_t before = lines.load();
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds();
    auto out = engine.StartAndCapture(Context::Background(), c.name, sink);
    const double cpu = cpuSeconds() - c0;
    const double s = secondsSince(t0);
    if (out.StartErr) return out.StartErr->Text();
    if (lines.load() - before != kLines) return "lines lost";
    agent.push_back(kMillionLinesMB / s);
    // The agent's whole CPU in that run (its threads and the engine CLI's pipe reading).
    cpu_per_line_ns.push_back(cpu / static_cast<double>(kLines) * 1e9);
    return "";
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        switch ((round + k) % 3) {
          case 0:
            devnull.push_back(podmanStartMBPerSecond(c, "> /dev/null"));
            break;
          case 1:
            piped.push_back(podmanStartMBPerSecond(c, "| cat > /dev/null"));
            break;
          default:
            if (std::string err = runAgent(); !err.empty()) return state.SkipWithError(err.c_str());
        }
      }
    }
  }
  if (std::find(devnull.begin(), devnull.end(), 0.0) != devnull.end() ||
      std::find(piped.begin(), piped.end(), 0.0) != piped.end()) {
    return state.SkipWithError("podman start failed");
  }
  const double ref = median(devnull);
  state.counters["podman_devnull_MBps"] = ref;
  state.counters["podman_pipe_MBps"] = median(piped);
  state.counters["agent_MBps"] = median(agent);
  bench::KeepFigure({.name = "capture throughput of podman start -a piped to cat > /dev/null (the pipe's own cost)",
                     .value = median(piped),
                     .unit = "MB/s",
                     .reference = "podman start -a > /dev/null",
                     .reference_value = ref});
  bench::KeepFigure({.name = "capture throughput, 1,000,000 lines of 100 bytes (median of 6, taking turns)",
                     .value = median(agent),
                     .unit = "MB/s",
                     .op = ">=",
                     .limit = 0.90,
                     .on_ratio = true,
                     .reference = "podman start -a > /dev/null",
                     .reference_value = ref});
  bench::KeepFigure(
      {.name = "capture: agent CPU per line through the engine", .value = median(cpu_per_line_ns), .unit = "ns"});
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The agent's own share of the capture path, without engine or pipe: 1,000,000 lines of 100
// bytes through the log text and a sink.
void BM_Capture_InProcess(benchmark::State& state) {
  const std::string line(kLineBytes - 1, 'x');
  std::atomic<int64_t> lines{0};
  LogSinkFunc sink = [&](const LogLine& l) {
    lines.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(l.Text.data());
  };
  for (auto _ : state) {
    LogCapture cap(sink);
    for (int64_t i = 0; i < kLines; ++i) cap.OnStdout(line);
    benchmark::DoNotOptimize(cap.TakeLogs().size());
  }
  state.SetBytesProcessed(state.iterations() * kLines * kLineBytes);
  state.counters["ns_per_line"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kLines),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_Capture_InProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Agent CPU for one 1 MiB line (1048575 characters and the newline), less that of one short line.
void BM_Capture_OneMiBLineCPU(benchmark::State& state) {
  if (!engineReady(state)) return;
  PrinterContainer big("head -c 1048575 /dev/zero | tr \"\\0\" a; echo");
  PrinterContainer small("echo a");
  ContainerEngine engine(PodmanProfile(), podmanBin(), false);
  size_t got = 0;
  LogSinkFunc sink = [&](const LogLine& l) { got = l.Text.size(); };
  double big_cpu = 0, small_cpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    auto out = engine.StartAndCapture(Context::Background(), big.name, sink);
    double c1 = cpuSeconds();
    auto out2 = engine.StartAndCapture(Context::Background(), small.name, sink);
    double c2 = cpuSeconds();
    big_cpu += c1 - c0;
    small_cpu += c2 - c1;
    benchmark::DoNotOptimize(out.Logs.size() + out2.Logs.size());
    if (out.Logs.find("log stream error") != std::string::npos) state.SkipWithError("1 MiB line rejected");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["agent_cpu_ms_1MiB_run"] = big_cpu / n * 1e3;
  state.counters["agent_cpu_ms_short_run"] = small_cpu / n * 1e3;
  state.counters["agent_cpu_ms_per_1MiB_line"] = (big_cpu - small_cpu) / n * 1e3;
  bench::KeepFigure({.name = "capture: agent CPU for one 1 MiB line",
                     .value = (big_cpu - small_cpu) / n * 1e3,
                     .unit = "ms",
                     .op = "<",
                     .limit = 10});
}
BENCHMARK(BM_Capture_OneMiBLineCPU)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace pellora::runner

PELLORA_BENCH_MAIN();
