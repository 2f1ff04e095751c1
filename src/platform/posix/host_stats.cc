// What POSIX offers: sysconf for host memory where the system reports available pages, and ps
// for a process's resident size and CPU share. Host CPU times and thread counts have no portable
// source.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "platform/host_stats.h"

namespace pellora {

namespace {

// Lets a cancelled or expired context fail with its own error before the system is asked. The ps
// readers skip this and hand the context to RunProcess.
Status CheckContext(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// The NotAvailableError detail lets a caller tell a missing source from a failed reading without
// matching the message.
Error NotAvailable(std::string_view what) {
  return Error::WithDetail(NotAvailableError{}, fmt::format("{}: not available on this platform", what));
}

// `ps -o <field>= -p <pid>`: the field's value for that process, trimmed.
Result<std::string> PsField(const Context& ctx, int64_t pid, std::string_view field) {
  ProcessOptions o;
  // The "=" after the field name blanks the column header, so ps prints the value alone.
  o.argv = {"ps", "-o", std::string(field) + "=", "-p", std::to_string(pid)};
  o.env_add = {"LC_ALL=C"};  // a decimal point, whatever the user's locale
  o.timeout = 10s;
  auto r = RunProcess(ctx, o);
  if (r.error) return Fail(Wrap(*r.error, fmt::format("ps {}", field)));
  std::string v(TrimSpace(r.stdout_data));
  // Empty output is an error of its own, so it is never taken for a reading of zero.
  if (v.empty()) return Fail(Errorf("ps {}: no value for process {}", field, pid));
  return v;
}

// Integers must use up the whole text: "12K" fails instead of giving 12, and so does a value too
// large for T. Floating types go through ParseDouble.
template <class T>
Result<T> parseNumber(std::string_view s, std::string_view what) {
  if constexpr (std::is_floating_point_v<T>) {
    if (auto v = ParseDouble(s)) return *v;
  } else {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  return Fail(Errorf("{}: bad number {}", what, Quote(s)));
}

}  // namespace

Result<HostMemoryStats> ReadHostMemory(const Context& ctx) {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
#if defined(_SC_PHYS_PAGES) && defined(_SC_AVPHYS_PAGES)
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long free = ::sysconf(_SC_AVPHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for what it cannot tell. Zero free pages is a valid reading, but a zero total
  // would break the division below.
  if (pages <= 0 || free < 0 || page <= 0) return Fail(Error("sysconf: no memory page counts"));
  HostMemoryStats m;
  m.TotalBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  // The cap at the total keeps the unsigned subtraction from wrapping. With 1000 pages of 4096
  // bytes and 250 free, 3072000 of 4096000 bytes are used, which is 75 percent.
  uint64_t avail = std::min(static_cast<uint64_t>(free) * static_cast<uint64_t>(page), m.TotalBytes);
  m.UsedBytes = m.TotalBytes - avail;
  m.UsedPercent = static_cast<double>(m.UsedBytes) / static_cast<double>(m.TotalBytes) * 100.0;
  return m;
#else
  return Fail(NotAvailable("host memory"));
#endif
}

Result<HostCPUTimes> ReadHostCPUTimes(const Context& ctx) {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  return Fail(NotAvailable("host CPU times"));
}

int64_t CurrentProcessID() { return static_cast<int64_t>(::getpid()); }

// An empty optional means the count is unknown, not zero.
std::optional<int64_t> ProcessThreadCount() { return std::nullopt; }

Result<ProcessStats> ProcessStats::Open(const Context& ctx, int64_t pid) {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  // kill takes zero and negative ids as process groups, so they must be refused before the
  // existence check.
  if (pid <= 0) return Fail(Errorf("invalid process id {}", pid));
  // Signal 0 checks existence only; EPERM means it exists but is someone else's.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
    return Fail(Errorf("process {} not found: {}", pid, std::strerror(errno)));
  }
  return ProcessStats(pid);
}

Result<uint64_t> ProcessStats::RSSBytes(const Context& ctx) const {
  auto v = PsField(ctx, pid_, "rss");
  if (!v) return Fail(v.error());
  auto kib = parseNumber<uint64_t>(*v, "ps rss");
  if (!kib) return Fail(kib.error());
  // ps counts rss in units of 1024 bytes: "2048" becomes 2097152.
  return *kib * 1024;
}

// ps works out the share itself, so no earlier sample has to be kept here.
Result<double> ProcessStats::CPUPercent(const Context& ctx) const {
  auto v = PsField(ctx, pid_, "pcpu");
  if (!v) return Fail(v.error());
  return parseNumber<double>(*v, "ps pcpu");
}

}  // namespace pellora
