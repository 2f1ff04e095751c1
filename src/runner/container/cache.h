#pragma once
// Cache volumes: a lease's cache policy (key expressions and container paths) becomes named
// container volumes, chosen by the first key whose volume exists or created under the first key.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "runner/container/agent_label.h"
#include "runner/core/wire.h"

namespace pellora::runner {

class DiskManager;

inline constexpr const char* kHashImage = "busybox:latest";
inline constexpr Duration kHashFilesTimeout = 15s;

class CacheManager {
 public:
  // disk may be null.
  CacheManager(std::string dockerBin, std::shared_ptr<DiskManager> disk, Logger log = DefaultLogger(),
               const Clock* clock = &SystemClock::Instance());

  // Volume name -> container path. No keys or no paths: an empty map and no error.
  Result<std::map<std::string, std::string>> ResolveCacheVolumes(const Context& ctx, const std::string& projectID,
                                                                 const std::string& nodeID,
                                                                 const CachePolicy& policy,
                                                                 const std::string& workspaceVolume) const;
  // Removes this agent's untracked "px-cache-" volumes older than maxAge that no container
  // uses; returns how many.
  Result<int64_t> EvictStale(const Context& ctx, Duration maxAge) const;

  // The agent's identity (AgentIdentity) labelling the volumes and containers made here; set
  // before first use. Empty: nothing is labelled and nothing is evicted.
  void SetAgentIdentity(std::string identity) { identity_ = std::move(identity); }

  // Exposed for tests.
  Result<std::string> ResolveKeyExpr(const Context& ctx, const std::string& expr,
                                     const std::string& workspaceVolume) const;
  Result<std::string> hashFiles(const Context& ctx, const std::string& pattern,
                                const std::string& workspaceVolume) const;
  Result<SysTime> VolumeCreatedAt(const Context& ctx, const std::string& name) const;
  Status runDocker(const Context& ctx, const std::vector<std::string>& args) const;
  // runDocker, for the shared volume helpers.
  EngineRunFunc engineRun() const {
    return [this](const Context& c, const std::vector<std::string>& args) { return runDocker(c, args); };
  }
  Result<std::string> runDockerCapture(const Context& ctx, const std::vector<std::string>& args) const;

 private:
  std::string dockerBin;
  std::shared_ptr<DiskManager> disk;
  Logger log_;
  const Clock* clock_;
  std::string identity_;
};

// "px-cache-<project>-<node>-<pathKey>-<key>", each part cleaned: "/" and ":" become "-", then
// everything but ASCII letters, digits, "-", "_" and "." is dropped.
std::string cacheVolumeName(std::string_view projectID, std::string_view nodeID, std::string_view pathKey,
                            std::string_view key);
// "/home/.npm" -> "home-.npm"; longer than 20 characters: 12 hex digits of its SHA-256.
std::string sanitizeCachePathKey(std::string_view path);
// The shell script of hashFiles; the pattern is its first positional parameter, never spliced in.
std::string hashFilesScript();

}  // namespace pellora::runner
