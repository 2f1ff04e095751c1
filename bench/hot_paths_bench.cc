// The agent's hot paths in-process: line capture with its timestamps, the live log buffer,
// the JSON of a log push, and artifact hashing against `sha256sum` on the same file. Figures are
// CPU time (of this thread; of the child for sha256sum), so a busy machine does not inflate them.
//
//   build/release/bench/bench_hot_paths_bench
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "bench/bench_util.h"
#include "bench/figures.h"
#include "runner/container/executor.h"
#include "runner/core/log_line.h"
#include "runner/runtime/log_pipeline.h"

namespace pellora::runner {
namespace {

using bench::Figure;
using bench::KeepFigure;
using bench::ThreadCPUSeconds;

double ChildrenCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double SecondsSince(double t0) { return ThreadCPUSeconds() - t0; }

// ---- line capture and timestamping ----

constexpr size_t kLineBytes = 100;  // 99 characters and the newline
// Lines one 64 KiB read of the pipe completes.
constexpr size_t kLinesPerRead = (64 << 10) / kLineBytes;

double g_one_by_one_ns = 0;

// The same lines one at a time, as a reader that delivers line by line would.
void BM_CaptureLinesOneByOne(benchmark::State& state) {
  const std::string text(kLineBytes - 1, 'x');
  LogSinkFunc sink = [&](const LogLine& l) { benchmark::DoNotOptimize(l.Text.data()); };
  LogCapture cap(sink);
  const double t0 = ThreadCPUSeconds();
  for (auto _ : state) {
    for (size_t i = 0; i < kLinesPerRead; ++i) cap.OnStdout(text);
  }
  g_one_by_one_ns = SecondsSince(t0) / (static_cast<double>(state.iterations()) * kLinesPerRead) * 1e9;
  benchmark::DoNotOptimize(cap.TakeLogs().size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLinesPerRead));
}
BENCHMARK(BM_CaptureLinesOneByOne);

// What the executor's capture does with one read's worth of 100-byte lines: mask (no secrets),
// timestamp, append to the bounded log text, hand each line to the sink.
void BM_CaptureLines(benchmark::State& state) {
  const std::string text(kLineBytes - 1, 'x');
  const std::vector<std::string_view> batch(kLinesPerRead, text);
  int64_t seen = 0;
  LogSinkFunc sink = [&](const LogLine& l) {
    ++seen;
    benchmark::DoNotOptimize(l.Text.data());
  };
  LogCapture cap(sink);
  const double t0 = ThreadCPUSeconds();
  for (auto _ : state) cap.OnStdoutLines(batch);
  const double s = SecondsSince(t0);
  benchmark::DoNotOptimize(cap.TakeLogs().size());
  const double lines = static_cast<double>(state.iterations()) * kLinesPerRead;
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.counters["ns_per_line"] = s / lines * 1e9;
  KeepFigure({.name = "capture: agent CPU per 100-byte line (in-process)",
              .value = s / lines * 1e9,
              .unit = "ns",
              .reference = "the same lines delivered one by one",
              .reference_value = g_one_by_one_ns});
}
BENCHMARK(BM_CaptureLines);

void BM_LogTextLineTimestamp(benchmark::State& state) {
  std::string out;
  out.reserve(256);
  SysTime t = SystemClock::Instance().Now();
  for (auto _ : state) {
    out.clear();
    t += std::chrono::nanoseconds(1234567);
    AppendLogTextLine(out, t, "stdout", "hello");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LogTextLineTimestamp);

// ---- the live log buffer ----

void BM_LogBufferAppend(benchmark::State& state) {
  LogBuffer buf(kAttemptLogBufferCap);
  LogLine l{SystemClock::Instance().Now(), "stdout", std::string(kLineBytes - 1, 'x')};
  const double t0 = ThreadCPUSeconds();
  for (auto _ : state) buf.Append(l);
  const double ns = SecondsSince(t0) / static_cast<double>(state.iterations()) * 1e9;
  KeepFigure({.name = "log buffer: append one 100-byte line (full buffer)", .value = ns, .unit = "ns"});
}
BENCHMARK(BM_LogBufferAppend);

// A viewer catching up: Subscribe from an offset 100 lines back in a full buffer.
void BM_LogBufferSubscribe100(benchmark::State& state) {
  LogBuffer buf(kAttemptLogBufferCap);
  LogLine l{SystemClock::Instance().Now(), "stdout", std::string(kLineBytes - 1, 'x')};
  for (size_t i = 0; i < kAttemptLogBufferCap; ++i) buf.Append(l);
  const uint64_t from = buf.Seq() - 100;
  const double t0 = ThreadCPUSeconds();
  for (auto _ : state) {
    LogSubscription sub = buf.Subscribe(Context::Background(), from, std::chrono::milliseconds(0));
    benchmark::DoNotOptimize(sub.lines.size());
  }
  const double us = SecondsSince(t0) / static_cast<double>(state.iterations()) * 1e6;
  KeepFigure({.name = "log buffer: subscribe, 100 lines behind", .value = us, .unit = "µs"});
}
BENCHMARK(BM_LogBufferSubscribe100);

// ---- JSON of a log push ----

std::vector<LogLine> PushBatch() {
  std::vector<LogLine> lines;
  SysTime t = SystemClock::Instance().Now();
  for (int i = 0; i < 100; ++i) {
    t += std::chrono::microseconds(1237);
    lines.push_back(
        {t, i % 10 == 0 ? "stderr" : "stdout",
         fmt::format("2026-12-15 12:00:{:02} INFO step {} of 100: processing \"item-{}\"\tok", i % 60, i, i * 7919)});
  }
  return lines;
}

// The general JSON encoder, as log pushes were encoded before: the reference.
std::string PushBodyThroughJsonValue(const std::vector<LogLine>& lines, bool done) {
  OrderedJson list = OrderedJson::array();
  for (const auto& l : lines) list.push_back(LogLineJson(l));
  OrderedJson j = OrderedJson::object();
  j["lines"] = std::move(list);
  j["done"] = done;
  return DumpJson(j);
}

double g_json_value_us = 0;

void BM_PushBody_JsonValue(benchmark::State& state) {
  const auto lines = PushBatch();
  const double t0 = ThreadCPUSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(PushBodyThroughJsonValue(lines, false).size());
  g_json_value_us = SecondsSince(t0) / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_PushBody_JsonValue);

void BM_PushBody_Encoder(benchmark::State& state) {
  const auto lines = PushBatch();
  if (EncodeLogPushBody(lines, false) != PushBodyThroughJsonValue(lines, false)) {
    state.SkipWithError("the encoder's body differs from the JSON value's");
    return;
  }
  const double t0 = ThreadCPUSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeLogPushBody(lines, false).size());
  const double us = SecondsSince(t0) / static_cast<double>(state.iterations()) * 1e6;
  KeepFigure({.name = "JSON of a 100-line log push",
              .value = us,
              .unit = "µs",
              .reference = "the same through a JSON value",
              .reference_value = g_json_value_us});
}
BENCHMARK(BM_PushBody_Encoder);

// ---- artifact hashing ----

constexpr size_t kHashFileBytes = 256u << 20;

struct HashFile {
  std::string path;
  HashFile() {
    path = (std::filesystem::temp_directory_path() / ("pellora-hash-bench-" + std::to_string(::getpid()))).string();
    std::ofstream f(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (size_t i = 0; i < kHashFileBytes / block.size(); ++i)
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ~HashFile() { std::filesystem::remove(path); }
};

void BM_HashArtifact(benchmark::State& state) {
  HashFile file;
  std::string ours;
  double ours_s = 0;
  for (auto _ : state) {
    const double t0 = ThreadCPUSeconds();
    auto d = SHA256HexOfFile(file.path);
    ours_s += SecondsSince(t0);
    if (!d) {
      state.SkipWithError(d.error().Text().c_str());
      return;
    }
    ours = *d;
  }
  // The same file through sha256sum, as often, after ours (the page cache is warm for both).
  double tool_s = 0;
  for (int64_t i = 0; i < state.iterations(); ++i) {
    ProcessOptions po;
    po.argv = {"sha256sum", file.path};
    const double c0 = ChildrenCPUSeconds();
    ProcessResult r = RunProcess(Context::Background(), po);
    tool_s += ChildrenCPUSeconds() - c0;
    if (!r.ok() || r.stdout_data.substr(0, 64) != ours) {
      state.SkipWithError("sha256sum failed or disagrees");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(kHashFileBytes) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kHashFileBytes));
  KeepFigure({.name = "artifact hashing, MB per CPU second (256 MiB file)",
              .value = mb * n / ours_s,
              .unit = "MB/s",
              .reference = "sha256sum",
              .reference_value = mb * n / tool_s});
}
BENCHMARK(BM_HashArtifact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace pellora::runner

PELLORA_BENCH_MAIN();
