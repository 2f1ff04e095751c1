/*
 * Computes host memory, host CPU and per-process figures from the text files under /proc. A
 * reading loads a whole file into a string, cuts it into fields that are views of that string, and
 * parses the numbers it needs. Functions that take a context check it once at the start, not while
 * reading. Failures come back as errors, except in the thread count, which falls back to 1.
 * Nothing is cached, so each reading opens its files again.
 */
#include "platform/host_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace pellora {

namespace {

Status CheckContext(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// Reads in chunks up to end of file, because /proc files generally report a size of zero and a
// read may return less than was asked for.
Result<std::string> ReadProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so it is saved for the message first.
      int e = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The results point into s, so the text must outlive them. Runs of blanks make no empty fields:
// "cpu  10 20" gives three.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The whole field must be a number that fits: an empty string, "12kB", "-1" and an overflowing
// value all give nullopt.
std::optional<uint64_t> ToU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of a "Key:   123 kB" line of a /proc status-style file.
std::optional<uint64_t> KeyedValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Requiring the colon keeps a key from matching a longer name that starts with it, as "Active"
    // would match "Active(anon)".
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      auto f = SplitFields(line.substr(key.size() + 1));
      if (!f.empty()) return ToU64(f[0]);
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::string procPath(int64_t pid, std::string_view file) { return fmt::format("/proc/{}/{}", pid, file); }

}  // namespace

Result<HostMemoryStats> ReadHostMemory(const Context& ctx) {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  auto text = ReadProcFile("/proc/meminfo");
  if (!text) return Fail(text.error());
  auto total = KeyedValue(*text, "MemTotal");
  if (!total || *total == 0) return Fail(Error("/proc/meminfo: no MemTotal"));
  std::optional<uint64_t> available = KeyedValue(*text, "MemAvailable");
  if (!available) {
    // Kernels before 3.14 lack MemAvailable.
    uint64_t sum = 0;
    // A missing line counts as zero, which lowers the estimate instead of failing the call.
    for (std::string_view k : {"MemFree", "Buffers", "Cached", "SReclaimable"}) sum += KeyedValue(*text, k).value_or(0);
    available = sum;
  }
  HostMemoryStats m;
  m.TotalBytes = *total * 1024;
  // Capping at the total keeps the unsigned subtraction below from wrapping. With 8000 kB in total
  // and 2000 kB available, 6000 kB are used, or 75 percent.
  uint64_t avail = std::min(*available, *total) * 1024;
  m.UsedBytes = m.TotalBytes - avail;
  m.UsedPercent = static_cast<double>(m.UsedBytes) / static_cast<double>(m.TotalBytes) * 100.0;
  return m;
}

Result<HostCPUTimes> ReadHostCPUTimes(const Context& ctx) {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  auto text = ReadProcFile("/proc/stat");
  if (!text) return Fail(text.error());
  std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  auto f = SplitFields(first);
  // The first line sums all processors; the per-processor lines are named cpu0, cpu1 and so on.
  // The label and four counters are required, and later counters missing from the line stay zero.
  if (f.size() < 5 || f[0] != "cpu") return Fail(Error("/proc/stat: no cpu line"));
  // user nice system idle iowait irq softirq steal (guest time is already inside user).
  uint64_t v[8] = {};
  for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i) {
    auto n = ToU64(f[i + 1]);
    if (!n) return Fail(Errorf("/proc/stat: bad cpu field {}", std::string(f[i + 1])));
    v[i] = *n;
  }
  HostCPUTimes t;
  for (uint64_t x : v) t.Total += x;
  // Idle and iowait both count as not busy. For "cpu 100 0 50 800 50" the total is 1000 and busy
  // is 150.
  t.Busy = t.Total - v[3] - v[4];
  return t;
}

int64_t CurrentProcessID() { return static_cast<int64_t>(::getpid()); }

std::optional<int64_t> ProcessThreadCount() {
  auto text = ReadProcFile("/proc/self/status");
  // The calling thread exists in any case, so an unreadable count is reported as 1 rather than as
  // nullopt.
  if (!text) return 1;
  auto n = KeyedValue(*text, "Threads");
  if (!n || *n < 1) return 1;
  return static_cast<int64_t>(*n);
}

Result<ProcessStats> ProcessStats::Open(const Context& ctx, int64_t pid) {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  if (pid <= 0) return Fail(Errorf("invalid process id {}", pid));
  struct stat st {};
  std::string dir = fmt::format("/proc/{}", pid);
  // Existence is checked only at this moment. If the process goes away later, the readings fail
  // when they open its files.
  if (::stat(dir.c_str(), &st) != 0) return Fail(Errorf("process {} not found: {}", pid, std::strerror(errno)));
  return ProcessStats(pid);
}

Result<uint64_t> ProcessStats::RSSBytes(const Context& ctx) const {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  auto text = ReadProcFile(procPath(pid_, "statm"));
  if (!text) return Fail(text.error());
  auto f = SplitFields(*text);
  // The second field of statm is the resident size in pages: 2500 pages of 4096 bytes are 10240000
  // bytes.
  std::optional<uint64_t> pages = f.size() >= 2 ? ToU64(f[1]) : std::nullopt;
  if (!pages) return Fail(Error("statm: no resident size"));
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return Fail(Error("sysconf: no page size"));
  return *pages * static_cast<uint64_t>(pageSize);
}

Result<double> ProcessStats::CPUPercent(const Context& ctx) const {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  auto text = ReadProcFile(procPath(pid_, "stat"));
  if (!text) return Fail(text.error());
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return Fail(Error("stat: malformed"));
  auto f = SplitFields(std::string_view(*text).substr(close + 1));
  // f[0] is field 3 (state): utime 14, stime 15, starttime 22.
  if (f.size() < 20) return Fail(Error("stat: too few fields"));
  // An index here is the field number minus 3, so field 14 is f[11]. Field 22 at f[19] is the
  // reason for requiring 20 fields.
  auto utime = ToU64(f[11]);
  auto stime = ToU64(f[12]);
  auto start = ToU64(f[19]);
  if (!utime || !stime || !start) return Fail(Error("stat: bad cpu fields"));
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return Fail(Error("sysconf: no clock tick rate"));

  auto up = ReadProcFile("/proc/uptime");
  if (!up) return Fail(up.error());
  auto uf = SplitFields(*up);
  if (uf.empty()) return Fail(Error("/proc/uptime: empty"));
  auto up_seconds = ParseDouble(uf[0]);
  if (!up_seconds) return Fail(Error("/proc/uptime: bad number"));
  double uptime = *up_seconds;

  double hz = static_cast<double>(ticks);
  double cpuSeconds = static_cast<double>(*utime + *stime) / hz;
  // The start time is counted in ticks from boot, so it can be subtracted from the uptime. At 100
  // ticks per second, a start of 5000 and an uptime of 250 s give 200 s elapsed; 3000 ticks of CPU
  // time are 30 s, so the result is 15 percent. Several busy threads can push it above 100.
  double elapsed = uptime - static_cast<double>(*start) / hz;
  // A process that has only just started may show no elapsed time, which must not become a
  // divisor.
  if (elapsed <= 0) return 0.0;
  return 100.0 * cpuSeconds / elapsed;
}

}  // namespace pellora
