#pragma once
// Runner configuration, read once at start from the environment.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::runner {

struct DiskThresholdConfig {
  int64_t ElevatedThresholdPercent = 50;
  int64_t HighThresholdPercent = 70;
  int64_t CriticalThresholdPercent = 85;
  Duration WorkspaceRetention = std::chrono::hours(24);
  Duration CacheRetention = std::chrono::hours(168);
  Duration CacheRetentionPressure = std::chrono::hours(1);
  int64_t MaxVolumesPerSweep = 50;
};
DiskThresholdConfig DefaultDiskThresholdConfig();

// An access-token source for Google APIs (workload identity); set by the work loop only.
class GoogleTokenSource;

inline constexpr const char* kMetricsProtocolJSON = "tarv-json";
inline constexpr const char* kMetricsProtocolOTLP = "otlp-http/protobuf";

// RUNNER_MAX_LOG_BYTES when unset or not a positive integer.
inline constexpr int64_t kDefaultRunnerMaxLogBytes = 16 << 20;

struct Config {
  int64_t Port = 0;
  std::string ControlPlaneURL;
  std::string ControlPlaneToken;
  std::string RunnerJoinCode;
  std::string RunnerProjectID;
  std::string RunnerPoolName;
  int64_t RunnerCapacity = 0;
  bool AcceptingWork = false;
  std::string RunnerVersion;
  std::string ExecutionMode;
  std::vector<std::string> Capabilities;
  std::map<std::string, std::string> Labels;
  Duration ReadinessTimeout{0};
  Duration PollEvery{0};
  Duration HeartbeatEvery{0};
  Duration MetricsReportEvery{0};
  std::string MetricsExportProtocol;
  std::string WorkSignalDriver;
  bool WorkSignalWebhookEnabled = false;
  std::string WorkSignalToken;
  std::string WorkSignalPubSubProjectID;
  std::string WorkSignalPubSubSubscription;
  std::string WorkSignalSSERunnerID;  // not loaded; set by the work loop
  std::string TaskCompletedPubSubProjectID;
  std::string TaskCompletedPubSubTopicID;
  std::string CancelPubSubSubscriptionID;  // not loaded; set by the work loop
  std::string FirebaseAPIKey;              // not loaded
  std::string FirebaseRefreshToken;        // not loaded; set by the desktop host
  std::string FirebaseCustomToken;         // not loaded; set by the desktop host
  int64_t ContainerMemoryLimitMB = 0;
  // Bound of an attempt's log text kept for its report (RUNNER_MAX_LOG_BYTES).
  int64_t MaxLogBytes = 0;
  int64_t LeaseSeconds = 0;
  int64_t Concurrency = 0;
  // How long a graceful drain (SIGQUIT) waits for running attempts (RUNNER_DRAIN_TIMEOUT).
  Duration drain_timeout = std::chrono::minutes(10);
  // SIGTERM drains like SIGQUIT in the headless mode (RUNNER_DRAIN_ON_SIGTERM).
  bool DrainOnSIGTERM = false;
  // One-job runner (RUNNER_EPHEMERAL): one lease at most, then deregister and end.
  bool Ephemeral = false;
  // A one-job runner that has leased nothing for this long ends (RUNNER_EPHEMERAL_IDLE_TIMEOUT);
  // zero: it waits for work as long as it runs.
  Duration EphemeralIdleTimeout{0};
  std::string StateDir;
  bool PreferPodman = false;
  DiskThresholdConfig DiskThresholds;
  // Not loaded, never serialised: the work loop puts the workload-identity token source here.
  std::shared_ptr<GoogleTokenSource> PubSubTokenSource;
};

// Environment lookup, injectable for tests: nullopt when the variable is not set at all.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnv();

// On error the record is empty.
Result<Config> LoadConfig(const EnvLookup& env = ProcessEnv());
Result<Config> ValidateWorkSignalConfig(Config c);

int64_t envInt(const EnvLookup& env, const std::string& name, int64_t def);
Duration envDuration(const EnvLookup& env, const std::string& name, Duration def);
bool envBool(const EnvLookup& env, const std::string& name, bool def);
// Like envBool, but a value that is no boolean is an error rather than the default.
Result<bool> envStrictBool(const EnvLookup& env, const std::string& name, bool def);
Result<Duration> ParseOptionalPositiveDuration(const std::string& name, const std::string& raw, bool set);
std::vector<std::string> ParseRunnerCapabilities(const std::string& raw);
std::map<std::string, std::string> ParseRunnerLabels(const std::string& raw);
Result<std::string> NormalizeMetricsExportProtocol(const std::string& raw);

}  // namespace pellora::runner
