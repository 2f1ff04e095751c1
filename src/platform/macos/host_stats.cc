// Host and process statistics through mach, sysctl and libproc; compiled only on Apple.
#if defined(__APPLE__)
#include "platform/host_stats.h"

#include <libproc.h>
#include <mach/mach.h>
#include <mach/mach_host.h>
#include <mach/mach_time.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora {

namespace {

// Readings call this first, so an ended context fails them before they query the system.
Status CheckContext(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// mach_host_self() hands out a send right each time; give it back.
class HostPort {
 public:
  HostPort() : port_(mach_host_self()) {}
  ~HostPort() { mach_port_deallocate(mach_task_self(), port_); }
  // A copy would make two destructors give back the same send right.
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;
  host_t get() const { return port_; }

 private:
  host_t port_;
};

// proc_pidinfo returns the number of bytes it filled in, so anything but the full structure size
// counts as failure.
Result<proc_taskinfo> TaskInfo(int64_t pid) {
  proc_taskinfo ti{};
  int n = proc_pidinfo(static_cast<int>(pid), PROC_PIDTASKINFO, 0, &ti, sizeof ti);
  if (n != static_cast<int>(sizeof ti)) return Fail(Errorf("proc_pidinfo task info: {}", std::strerror(errno)));
  return ti;
}

}  // namespace

Result<HostMemoryStats> ReadHostMemory(const Context& ctx) {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  uint64_t total = 0;
  size_t len = sizeof total;
  // A zero total is refused as well, since the used percentage divides by it.
  if (sysctlbyname("hw.memsize", &total, &len, nullptr, 0) != 0 || total == 0) {
    return Fail(Errorf("sysctl hw.memsize: {}", std::strerror(errno)));
  }
  HostPort host;
  vm_statistics64_data_t vm{};
  // The count goes in as the buffer's capacity, measured in integers rather than bytes, and the
  // call writes back how much it filled.
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (host_statistics64(host.get(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count) != KERN_SUCCESS) {
    return Fail(Error("host_statistics64: failed"));
  }
  vm_size_t page = 0;
  if (host_page_size(host.get(), &page) != KERN_SUCCESS || page == 0) return Fail(Error("host_page_size: failed"));
  // Inactive pages count as available along with free ones. The page counters are 32 bits wide, so
  // widening the first makes the sum and the product 64-bit. With 16384-byte pages, 100000 free
  // and 150000 inactive pages make 4096000000 bytes.
  uint64_t available = (static_cast<uint64_t>(vm.free_count) + vm.inactive_count) * page;
  // The clamp keeps the unsigned subtraction below from wrapping.
  if (available > total) available = total;
  HostMemoryStats m;
  m.TotalBytes = total;
  m.UsedBytes = total - available;
  m.UsedPercent = static_cast<double>(m.UsedBytes) / static_cast<double>(total) * 100.0;
  return m;
}

Result<HostCPUTimes> ReadHostCPUTimes(const Context& ctx) {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  HostPort host;
  host_cpu_load_info_data_t info{};
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  if (host_statistics(host.get(), HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&info), &count) != KERN_SUCCESS) {
    return Fail(Error("host_statistics cpu load: failed"));
  }
  HostCPUTimes t;
  // Widening the first counter carries the whole sum in 64 bits. User 30, system 15, nice 5 and
  // idle 50 give 50 busy out of a total of 100.
  t.Busy = static_cast<uint64_t>(info.cpu_ticks[CPU_STATE_USER]) + info.cpu_ticks[CPU_STATE_SYSTEM] +
           info.cpu_ticks[CPU_STATE_NICE];
  t.Total = t.Busy + info.cpu_ticks[CPU_STATE_IDLE];
  return t;
}

int64_t CurrentProcessID() { return static_cast<int64_t>(::getpid()); }

std::optional<int64_t> ProcessThreadCount() {
  auto ti = TaskInfo(CurrentProcessID());
  // The calling thread always exists, so a failed lookup becomes 1 rather than nullopt.
  if (!ti || ti->pti_threadnum < 1) return 1;
  return ti->pti_threadnum;
}

Result<ProcessStats> ProcessStats::Open(const Context& ctx, int64_t pid) {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  if (pid <= 0) return Fail(Errorf("invalid process id {}", pid));
  // The BSD info is fetched only to prove that the process can be inspected; its contents are not
  // kept.
  proc_bsdinfo bi{};
  int n = proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &bi, sizeof bi);
  if (n != static_cast<int>(sizeof bi)) return Fail(Errorf("process {} not found: {}", pid, std::strerror(errno)));
  return ProcessStats(pid);
}

Result<uint64_t> ProcessStats::RSSBytes(const Context& ctx) const {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  auto ti = TaskInfo(pid_);
  if (!ti) return Fail(ti.error());
  return static_cast<uint64_t>(ti->pti_resident_size);
}

// Combines two lookups, the CPU time from the task info and the start time from the BSD info.
// Threads on several cores can bring the result above 100.
Result<double> ProcessStats::CPUPercent(const Context& ctx) const {
  if (auto s = CheckContext(ctx); !s) return Fail(s.error());
  auto ti = TaskInfo(pid_);
  if (!ti) return Fail(ti.error());
  proc_bsdinfo bi{};
  if (proc_pidinfo(static_cast<int>(pid_), PROC_PIDTBSDINFO, 0, &bi, sizeof bi) != static_cast<int>(sizeof bi)) {
    return Fail(Errorf("proc_pidinfo bsd info: {}", std::strerror(errno)));
  }
  // Task times are in mach absolute time units (not nanoseconds on Apple silicon).
  mach_timebase_info_data_t tb{};
  if (mach_timebase_info(&tb) != KERN_SUCCESS || tb.denom == 0) return Fail(Error("mach_timebase_info: failed"));
  // Converting to floating point before multiplying avoids integer overflow. With a timebase of
  // 125/3, 24000000 units become 1000000000 ns, which is 1 s.
  long double cpuNanos = static_cast<long double>(ti->pti_total_user + ti->pti_total_system) * tb.numer / tb.denom;
  timeval now{};
  gettimeofday(&now, nullptr);
  // The microsecond difference may be negative and then borrows from the seconds: from 98 s 700000
  // us to 100 s 200000 us is 2 - 0.5 = 1.5 s.
  long double elapsed = (static_cast<long double>(now.tv_sec) - static_cast<long double>(bi.pbi_start_tvsec)) +
                        (static_cast<long double>(now.tv_usec) - static_cast<long double>(bi.pbi_start_tvusec)) / 1e6L;
  // Both ends are wall-clock times, so a clock set back can make the span zero or negative; that
  // reads as 0 percent.
  if (elapsed <= 0) return 0.0;
  return static_cast<double>(100.0L * (cpuNanos / 1e9L) / elapsed);
}

}  // namespace pellora
#endif  // __APPLE__
