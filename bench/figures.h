#pragma once
// One measured figure for the table ./dev bench prints: a tab-separated line appended to the file
// named by PELLORA_BENCH_FIGURES. Unset (a benchmark run by hand), nothing is written and the
// benchmark's own output is all there is.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace pellora::bench {

struct Figure {
  std::string name;  // what was measured
  double value = 0;
  std::string unit;
  // The target, checked as `checked op limit`, where checked is the value, or the ratio to the
  // reference when on_ratio. An empty op: no target, the figure is shown for comparison.
  std::string op;  // "<=", "<", ">=", ">"
  double limit = 0;
  bool on_ratio = false;
  std::string reference;  // what the reference is, measured in the same run; empty: none
  double reference_value = 0;
};

inline void RecordFigure(const Figure& f) {
  const char* path = std::getenv("PELLORA_BENCH_FIGURES");
  if (path == nullptr || *path == '\0') return;
  std::FILE* out = std::fopen(path, "a");
  if (out == nullptr) return;
  std::fprintf(out, "%s\t%.6g\t%s\t%s\t%.6g\t%s\t%s\t%.6g\n", f.name.c_str(), f.value, f.unit.c_str(), f.op.c_str(),
               f.limit, f.on_ratio ? "ratio" : "value", f.reference.c_str(), f.reference_value);
  std::fclose(out);
}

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
