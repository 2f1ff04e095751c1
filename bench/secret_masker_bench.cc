// Secret masking on the capture path: a 1 MiB line against 20 secrets (target < 5 ms), the same
// line with one secret in it, and a short ordinary line, which must cost no allocation.
//
//   build/release/bench/bench_secret_masker_bench

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "bench/figures.h"
#include "runner/container/secret_masker.h"

namespace pellora::runner {
namespace {

using bench::ThreadCPUSeconds;

std::vector<std::string> Secrets(size_t n) {
  // The fixed seed gives the same secrets on each run, which keeps results comparable.
  std::mt19937 rng(1);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    // The bound is drawn anew on each pass, so a secret ends at some length from 16 to 63
    // characters.
    for (size_t j = 0; j < 16 + rng() % 48; ++j) s.push_back(alphabet[rng() % alphabet.size()]);
    out.push_back(s);
  }
  return out;
}

// Log-like text: words, digits and punctuation, so secrets' first bytes occur all over it.
std::string Line(size_t bytes) {
  // A seed and an alphabet order of its own keep this text from repeating the character sequence
  // of the secrets.
  std::mt19937 rng(2);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 =:/.,-_ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out.push_back(alphabet[rng() % alphabet.size()]);
  return out;
}

void BM_MaskMiBLine20Secrets(benchmark::State& state) {
  const auto secrets = Secrets(20);
  SecretMasker m(secrets);
  std::string line = Line(1 << 20);
  // The benchmark argument picks the case: 0 leaves the line as generated, 1 plants the secrets.
  if (state.range(0) != 0) {
    // Every secret a few times, spread over the line.
    for (size_t i = 0; i < 60; ++i) {
      const std::string& s = secrets[i % secrets.size()];
      // The step is 1048576 / 62 = 16912 bytes, so the 60 insertions start at 16912 and end near
      // 1014720, without overlap and inside the line. Each of the 20 secrets appears three times,
      // and replacing equal lengths keeps the line at 1 MiB.
      line.replace((i + 1) * (line.size() / 62), s.size(), s);
    }
  }
  // One output string serves all iterations, so a buffer grown in the first can be used again.
  std::string out;
  // Read after the setup, so building the masker and the line is not counted. This is the thread's
  // CPU time, which leaves out time spent waiting for a processor.
  const double t0 = ThreadCPUSeconds();
  for (auto _ : state) {
    bool hit = m.Mask(line, out);
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(out.data());
  }
  const double ms = (ThreadCPUSeconds() - t0) * 1e3 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
  bench::KeepFigure({.name = state.range(0) != 0 ? "masking a 1 MiB line, 20 secrets, 60 matches"
                                                 : "masking a 1 MiB line, 20 secrets, no match",
                     .value = ms,
                     .unit = "ms",
                     .op = "<",
                     .limit = 5});
}
BENCHMARK(BM_MaskMiBLine20Secrets)->Arg(0)->Arg(1)->ArgNames({"with_secrets"})->Unit(benchmark::kMillisecond);

void BM_MaskShortLine(benchmark::State& state) {
  SecretMasker m(Secrets(static_cast<size_t>(state.range(0))));
  const std::string line = "2026-12-15 step 3/7: compiled 412 files in 2.3s (cache hit 87%)";
  std::string out;
  const double t0 = ThreadCPUSeconds();
  for (auto _ : state) {
    bool hit = m.Mask(line, out);
    benchmark::DoNotOptimize(hit);
  }
  // The figure is kept for 20 secrets, the count the long-line benchmark uses; the runs with 1 and
  // 200 show how the cost moves with the number of secrets.
  if (state.range(0) == 20) {
    bench::KeepFigure({.name = "masking a 64-byte line without secrets, 20 secrets",
                       .value = (ThreadCPUSeconds() - t0) * 1e9 / static_cast<double>(state.iterations()),
                       .unit = "ns"});
  }
}
BENCHMARK(BM_MaskShortLine)->Arg(1)->Arg(20)->Arg(200);

}  // namespace
}  // namespace pellora::runner

PELLORA_BENCH_MAIN();
