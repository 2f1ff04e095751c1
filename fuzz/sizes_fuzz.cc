// What the engine prints and the agent reads as numbers: memory figures of "stats", sizes of
// "system df" and prune output, volume creation times.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/peer_time.h"
#include "runner/container/disk_manager.h"
#include "runner/container/executor.h"

using namespace pellora;
using namespace pellora::runner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ParseDockerMemoryValue(in);
  if (auto n = ParseDockerSize(in); n && *n < 0) __builtin_trap();
  (void)parseReclaimedSpace(in);
  if (auto t = ParseEngineTime(in)) {
    // The disk manager takes ages from these times.
    const SysTime now{Duration(1'700'000'000'000'000'000)};
    (void)roundToMinute(TimeBetween(now, *t));
  }
  ContainerResourceUsage u;
  (void)applyStatsSample(u, in, "|");
  (void)applyStatsSample(u, in, "\t");
  return 0;
}
