#pragma once
// Figures of Google Benchmark runs, recorded once every benchmark has run (see bench_util.h).
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"

namespace pellora::bench {

// Google Benchmark runs a benchmark function more than once while it settles on an iteration
// count: a figure kept under its name is replaced each time, and the last one is recorded when
// every benchmark has run.
inline std::vector<Figure>& KeptFigures() {
  static std::vector<Figure> kept;
  return kept;
}
inline void KeepFigure(const Figure& f) {
  for (Figure& k : KeptFigures()) {
    if (k.name == f.name) {
      k = f;
      return;
    }
  }
  KeptFigures().push_back(f);
}

inline int RunBenchmarksAndRecord(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const Figure& f : KeptFigures()) RecordFigure(f);
  return 0;
}

}  // namespace pellora::bench

#define PELLORA_BENCH_MAIN() \
  int main(int argc, char** argv) { return pellora::bench::RunBenchmarksAndRecord(argc, argv); }
