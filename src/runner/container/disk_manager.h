#pragma once
// Tracks the agent's container volumes (cache "px-cache-*", workspace "px-ws-*"; what one attempt
// makes is journaled by AttemptJournal instead), persists that record, pins volumes against
// clean-up, and removes volumes by age, by disk pressure and when the work loop shuts down.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "runner/core/config.h"

namespace pellora::runner {

inline constexpr const char* kDiskManagerStateFile = "disk_manager_state.json";
inline constexpr const char* kCacheVolumePrefix = "px-cache-";
inline constexpr const char* kWorkspaceVolumePrefix = "px-ws-";

enum class DiskPressureLevel : int { Normal = 0, Elevated = 1, High = 2, Critical = 3 };
// "normal", "elevated", "high", "critical"; "unknown" for any other value.
std::string_view String(DiskPressureLevel l);

struct DiskUsage {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t AvailableBytes = 0;
  DiskPressureLevel Pressure = DiskPressureLevel::Normal;
};

struct VolumeInfo {
  std::string Name;
  SysTime CreatedAt{};  // zero when the engine's time could not be read: looks very old
  uint64_t SizeBytes = 0;
  std::string Type;  // driver
  bool Pinned = false;
};

struct TrackedVolume {
  std::string RunID;
  SysTime CreatedAt{};
  bool Pinned = false;
};

// A count (volumes removed, or bytes reclaimed) together with an optional error; an operation
// stopped by its context reports what it did so far and the context's error.
struct CountResult {
  int64_t count = 0;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

struct DiskManagerOptions {
  Logger log = DefaultLogger();
  const Clock* clock = &SystemClock::Instance();
  // The agent's identity (AgentIdentity): listings and prunes see only the volumes and
  // containers labelled with it. Empty: the clean-ups and prunes remove nothing.
  std::string agent_identity;
};

class DiskManager {
 public:
  // Default thresholds, then the state file of stateDir (empty: nothing persisted), then the
  // given thresholds.
  DiskManager(std::string dockerBin, std::string stateDir, const DiskThresholdConfig& thresholds,
              DiskManagerOptions opts = {});
  DiskManager(const DiskManager&) = delete;
  DiskManager& operator=(const DiskManager&) = delete;

  // Removes every unpinned px-cache-/px-ws- volume of this agent that no container uses.
  Status CleanupOnShutdown(const Context& ctx);
  bool IsTracked(const std::string& name) const;

  void SetThresholds(const DiskThresholdConfig& c);
  DiskThresholdConfig Thresholds() const;
  void TrackVolume(const std::string& name, const std::string& runID);
  void UntrackVolume(const std::string& name);
  void PinVolume(const std::string& name);  // ignored for an untracked name
  std::map<std::string, TrackedVolume> Tracked() const;

  // The volumes labelled with the agent's identity; none without one.
  Result<std::vector<VolumeInfo>> ListVolumes(const Context& ctx);
  Result<DiskUsage> GetDiskUsage(const Context& ctx);
  CountResult CleanupOrphanedVolumes(const Context& ctx);
  CountResult AdaptiveCleanup(const Context& ctx, const DiskUsage& usage);
  // Reclaimed bytes of the prunes of this agent's stopped containers and unused attempt volumes,
  // and of dangling images; failures are ignored.
  CountResult PruneDockerResources(const Context& ctx);

  // Exposed for tests.
  void LoadState();
  Result<VolumeInfo> volumeInfo(const Context& ctx, const std::string& name);
  // Never forced: a volume that a container uses is refused by the engine and stays tracked.
  Status RemoveVolume(const Context& ctx, const std::string& name);
  std::string statePath() const;

 private:
  void SaveStateLocked();  // caller holds volMu exclusively
  std::vector<std::string> PinnedNames() const;
  Duration ageOf(SysTime created) const;

  const std::string dockerBin;
  const std::string stateDir;
  DiskManagerOptions opts_;
  mutable std::shared_mutex volMu;
  std::map<std::string, TrackedVolume> trackedVols;
  DiskThresholdConfig diskThresholdConfig;  // guarded by volMu
  // Set once the engine showed it has no volume usage data in "volume inspect".
  std::atomic<bool> noUsageData_{false};
};

// Sizes as the engine prints them: "1.5kB", "2.1 MB", "3GiB", "512B", "0B (0%)". Decimal units
// (kB, MB, GB, TB) are powers of 1000 and binary ones (KiB, MiB, GiB, TiB) powers of 1024, as
// both engines mean them; a bare number is bytes. Only the first word is read.
Result<int64_t> ParseDockerSize(std::string_view s);
// The size in the first parsable "Total reclaimed space: X" line of a prune's output; 0 if none.
int64_t parseReclaimedSpace(std::string_view output);
// An engine's volume creation time: RFC 3339, or the long form "2006-01-02 15:04:05.999 -0700 MST".
Result<SysTime> ParseEngineTime(std::string_view s);
// Host free bytes of the file system holding dir, from "df -Pk".
Result<uint64_t> HostAvailableBytes(const Context& ctx, const std::string& dir = ".");
// A volume's age as logged: to the nearest minute, halfway values away from zero.
Duration roundToMinute(Duration d);
// Pressure of used/total against the thresholds.
DiskPressureLevel PressureFor(uint64_t used, uint64_t total, const DiskThresholdConfig& c);

}  // namespace pellora::runner
