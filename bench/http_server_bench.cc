// The HTTP server under load and abuse, against nginx measured in the same run:
//   0. a 256 MiB chunked body against a 64 KiB route: the answer and the server's memory;
//   1. /healthz with 50 keep-alive connections (wrk -t2 -c50 -d10s --latency): req/s and p99;
//   2. a fresh connection's /healthz while 1,000 idle connections and 40 half-open heads sit;
//   3. at the cap, held by half-open heads: fresh requests take their places;
// Needs wrk; nginx (nginx-light) is optional. PELLORA_BENCH_SECONDS shortens the wrk runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/text.h"
#include "bench/bench_util.h"

namespace pellora {
namespace {

// The nginx configuration below returns these same bytes, so both servers send an equal body. The
// "ok" key in it is also the marker the clients read up to.
constexpr char kHealthBody[] = "{\n  \"ok\": true\n}\n";

// The five-second receive timeout makes a silent server end a read with an error instead of
// blocking the benchmark. ReadSome relies on it, having no deadline of its own.
int Connect(int port) {
  int fd = bench::ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes, an error, or `marker`; what arrived.
std::string ReadSome(int fd, std::string_view marker) {
  std::string got;
  char buf[4096];
  // The search covers everything received so far, so a marker split between two reads is still
  // found. A close, an error or the receive timeout also ends the loop, so callers must check the
  // returned text for what they need.
  while (got.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// One /healthz on a fresh connection, from connect to the full answer; negative on failure.
double FreshHealthzMillis(int port) {
  // The clock starts before the connect, so time spent waiting to be accepted counts as delay.
  auto start = SteadyNow();
  int fd = Connect(port);
  if (fd < 0) return -1;
  std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Reading stops at the body's key, not at the peer's close, which keeps connection teardown out
  // of the figure.
  std::string got = ReadSome(fd, "\"ok\"");
  ::close(fd);
  if (got.find("200") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(SteadyNow() - start).count();
}

struct WrkResult {
  double rps = 0;
  // Kept as the text wrk prints, unit included, because it is only shown and never compared.
  std::string p99 = "?";
  bool ok = false;
};

WrkResult Wrk(int port, int seconds) {
  ProcessOptions po;
  po.argv = {"wrk",       "-t2",
             "-c50",      "-d" + std::to_string(seconds) + "s",
             "--latency", "http://127.0.0.1:" + std::to_string(port) + "/healthz"};
  auto r = RunProcess(Context::Background(), po);
  WrkResult w;
  if (!r.ok()) {
    std::printf("  wrk failed: %s %s\n", r.error->Text().c_str(), r.stderr_data.c_str());
    return w;
  }
  // The figures are picked out of wrk's report by the first word of a line: "Requests/sec:
  // 12345.67" gives an rps of 12345.67. A Non-2xx line is echoed as a warning but does not change
  // the result.
  for (const auto& line : Split(r.stdout_data, "\n")) {
    auto f = Fields(line);
    if (f.size() >= 2 && f[0] == "Requests/sec:") w.rps = std::atof(f[1].c_str());
    if (f.size() >= 2 && f[0] == "99%") w.p99 = f[1];
    if (f.size() >= 2 && f[0] == "Non-2xx") std::printf("  %s\n", line.c_str());
  }
  // A run that exits cleanly without reporting a positive rate still counts as failed.
  w.ok = w.rps > 0;
  return w;
}

int FreePort() {
  HttpServer probe;
  if (!probe.Listen()) return 0;
  return probe.Port();  // freed when probe goes; a race with others is unlikely on loopback
}

// nginx with one worker answering /healthz, for as long as this lives.
class Nginx {
 public:
  Nginx() {
    dir_ = std::filesystem::temp_directory_path() / ("pellora-bench-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx is started to read it. "daemon off" keeps nginx in the foreground, which makes
    // RunProcess last as long as the server does.
    std::ofstream(dir_ / "nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << (dir_ / "nginx.pid").string()
                                       << ";\nerror_log " << (dir_ / "error.log").string()
                                       << ";\nevents { worker_connections 4096; }\n"
                                          "http { access_log off;\n"
                                          "  client_body_temp_path "
                                       << (dir_ / "body").string()
                                       << ";\n"
                                          "  server { listen 127.0.0.1:"
                                       << port_
                                       << ";\n    location = /healthz { default_type application/json; return 200 '"
                                       << "{\\n  \"ok\": true\\n}\\n"
                                       << "'; }\n  }\n}\n";
    // The context must be in place before the task starts, since the task reads ctx_ both to run
    // nginx and to tell a requested stop from a failure.
    auto [c, cf] = WithCancel(Context::Background());
    ctx_ = c;
    cancel_ = cf;
    tg_.Go("nginx", [this] {
      ProcessOptions po;
      po.argv = {"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()};
      auto r = RunProcess(ctx_, po);
      // A run ended by the destructor's cancel is expected to report an error, so only a failure
      // before that is printed, such as nginx not being installed.
      if (!r.ok() && !ctx_.Done()) std::printf("  nginx: %s %s\n", r.error->Text().c_str(), r.stderr_data.c_str());
    });
    // Polls until the first good answer, at most 100 times with 50 ms between tries, so about 5 s
    // when connections are refused at once. Running out is not an error here; Up() tells the
    // caller.
    for (int i = 0; i < 100 && FreshHealthzMillis(port_) < 0; ++i) ::usleep(50'000);
  }
  // Cancel comes first, or Wait would block on a running nginx. The directory goes last, once
  // nothing uses it, and the error_code overload keeps a failed removal from throwing out of a
  // destructor.
  ~Nginx() {
    cancel_();
    tg_.Wait();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return port_; }
  bool Up() const { return FreshHealthzMillis(port_) >= 0; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  TaskGroup tg_;
};

void HealthRoute(HttpServer& srv) {
  srv.Handle("GET", "/healthz",
             [](const ServerRequest&, ServerResponse& res) { res.SetContent(kHealthBody, "application/json"); },
             {.inline_handler = true});
  srv.Handle("POST", "/in", [](const ServerRequest& req, ServerResponse& res) {
    res.SetContent(std::to_string(req.body.size()), "text/plain");
  });
}

std::string Percentile(std::vector<double> v, double p) {
  if (v.empty()) return "n/a";
  std::sort(v.begin(), v.end());
  // The index is p times the count, capped at the last element: with 50 samples, 0.5 picks index
  // 25 and 1.0 gives 50, capped to 49, the maximum.
  return fmt::format("{:.2f} ms", v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

std::vector<double> FreshSamples(int port, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    double ms = FreshHealthzMillis(port);
    // Failed requests are left out, so the size of the result is the number answered.
    if (ms >= 0) out.push_back(ms);
  }
  return out;
}

long MaxRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // This is a high-water mark that never falls, so memory used earlier would hide later growth.
  return ru.ru_maxrss;  // KiB on Linux, bytes on macOS: only the difference is reported
}

}  // namespace
}  // namespace pellora

int main() {
  using namespace pellora;
  std::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    // Client and server ends both live in this process, so the 1040 connections of section 2 need
    // over 2080 descriptors, more than a common soft limit of 1024.
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  const char* env = std::getenv("PELLORA_BENCH_SECONDS");
  // Text that is not a number reads as 0 and is raised to 1 second.
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 10;

  HttpServer srv(HttpServerOptions{.read_header_timeout = 30s});
  HealthRoute(srv);
  if (auto st = srv.Listen(); !st) {
    std::printf("listen: %s\n", st.error().Text().c_str());
    return 1;
  }
  if (auto st = srv.Start(); !st) {
    std::printf("start: %s\n", st.error().Text().c_str());
    return 1;
  }

  std::printf("0. 256 MiB chunked body to a 64 KiB route (first, while the peak RSS is the server's own)\n");
  {
    long before = MaxRSSKiB();
    int fd = Connect(srv.Port());
    std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The chunk size is hexadecimal: 100000 is 1,048,576, the 1 MiB of data that follows, so 256
    // chunks make 256 MiB.
    std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
    int sent = 0;
    for (; sent < 256; ++sent) {
      // A short or failed send means the server stopped taking the body; the count then holds the
      // whole chunks sent before it.
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    std::string got = ReadSome(fd, "too large");
    ::close(fd);
    std::printf("  sent %d MiB, answer \"%s\", max RSS grew %ld KiB\n", sent,
                std::string(got.substr(0, got.find('\r'))).c_str(), MaxRSSKiB() - before);
  }
  std::printf("1. /healthz, wrk -t2 -c50 -d%ds --latency (targets: >= 10000 req/s, p99 < 5 ms)\n", seconds);
  auto ours = Wrk(srv.Port(), seconds);
  std::printf("  pellora  %10.0f req/s  p99 %s\n", ours.rps, ours.p99.c_str());
  {
    // The block's end stops nginx before section 2 takes its delay samples.
    Nginx nginx;
    if (nginx.Up()) {
      auto ref = Wrk(nginx.Port(), seconds);
      std::printf("  nginx    %10.0f req/s  p99 %s  (one worker)\n", ref.rps, ref.p99.c_str());
    } else {
      std::printf("  nginx    not available\n");
    }
  }

  std::printf("2. fresh-connection /healthz (target: delay <= 50 ms with 1000 idle + 40 half-open)\n");
  // The baseline has to be sampled before any connection is held.
  auto base = FreshSamples(srv.Port(), 50);
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) {
    int fd = Connect(srv.Port());
    if (fd >= 0) held.push_back(fd);
  }
  for (int i = 0; i < 40; ++i) {
    int fd = Connect(srv.Port());
    if (fd < 0) continue;
    // The last header line is left unfinished, so the server keeps waiting for the rest of the
    // head.
    std::string half = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Half: ";
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  auto loaded = FreshSamples(srv.Port(), 50);
  std::printf("  held %zu connections\n", held.size());
  std::printf("  alone:  p50 %s  max %s\n", Percentile(base, 0.5).c_str(), Percentile(base, 1.0).c_str());
  std::printf("  loaded: p50 %s  max %s  (%zu/50 answered)\n", Percentile(loaded, 0.5).c_str(),
              Percentile(loaded, 1.0).c_str(), loaded.size());
  for (int fd : held) ::close(fd);
  held.clear();

  std::printf("3. connection cap 100 held by 100 half-open heads: 50 fresh requests\n");
  {
    HttpServer capped(HttpServerOptions{.max_connections = 100});
    HealthRoute(capped);
    if (capped.Listen() && capped.Start()) {
      std::vector<int> slow;
      for (int i = 0; i < 100; ++i) {
        int fd = Connect(capped.Port());
        if (fd < 0) continue;
        std::string half = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Half: ";
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        slow.push_back(fd);
      }
      int served = 0, refused = 0;
      auto start = SteadyNow();
      for (int i = 0; i < 50; ++i) {
        int fd = Connect(capped.Port());
        if (fd < 0) {
          ++refused;
          continue;
        }
        std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        // ReadSome can return without the marker, so it is checked again. A connection left
        // unanswered can add the full five-second timeout to the total time.
        if (ReadSome(fd, "\"ok\"").find("\"ok\"") == std::string::npos) {
          ++refused;
        } else {
          ++served;
        }
        ::close(fd);
      }
      auto ms = std::chrono::duration<double, std::milli>(SteadyNow() - start).count();
      std::printf("  served %d, refused %d, in %.0f ms\n", served, refused, ms);
      for (int fd : slow) ::close(fd);
    }
  }

  (void)srv.Shutdown(5s);
  // The exit status reflects only whether the wrk run against this server worked; the printed
  // targets are for the reader to compare.
  return ours.ok ? 0 : 1;
}
