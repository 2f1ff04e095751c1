#pragma once
// Small helpers the benchmarks share.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pellora::bench {

// One measured figure for the table ./dev bench prints: a tab-separated line appended to the file
// named by PELLORA_BENCH_FIGURES. Unset (a benchmark run by hand), nothing is written and the
// benchmark's own output is all there is.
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

// This thread's CPU time: what the figures report, so a busy machine does not inflate them.
inline double ThreadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A blocking TCP connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace pellora::bench
