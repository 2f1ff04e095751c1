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
  int64_t elevated_threshold_percent = 50;
  int64_t high_threshold_percent = 70;
  int64_t critical_threshold_percent = 85;
  Duration workspace_retention = std::chrono::hours(24);
  Duration cache_retention = std::chrono::hours(168);
  Duration cache_retention_pressure = std::chrono::hours(1);
  int64_t max_volumes_per_sweep = 50;
};
DiskThresholdConfig DefaultDiskThresholdConfig();

// An access-token source for Google APIs (workload identity); set by the work loop only.
class GoogleTokenSource;

inline constexpr const char* kMetricsProtocolJSON = "tarv-json";
inline constexpr const char* kMetricsProtocolOTLP = "otlp-http/protobuf";

struct Config {
  int64_t port = 0;
  std::string control_plane_url;
  std::string control_plane_token;
  std::string runner_join_code;
  std::string runner_project_id;
  std::string runner_pool_name;
  int64_t runner_capacity = 0;
  bool accepting_work = false;
  std::string runner_version;
  std::string execution_mode;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> labels;
  Duration readiness_timeout{0};
  Duration poll_every{0};
  Duration heartbeat_every{0};
  Duration metrics_report_every{0};
  std::string metrics_export_protocol;
  std::string work_signal_driver;
  bool work_signal_webhook_enabled = false;
  std::string work_signal_token;
  std::string work_signal_pubsub_project_id;
  std::string work_signal_pubsub_subscription;
  std::string work_signal_sse_runner_id;  // not loaded; set by the work loop
  std::string task_completed_pubsub_project_id;
  std::string task_completed_pubsub_topic_id;
  std::string cancel_pubsub_subscription_id;  // not loaded; set by the work loop
  std::string firebase_api_key;               // not loaded
  std::string firebase_refresh_token;         // not loaded; set by the desktop host
  std::string firebase_custom_token;          // not loaded; set by the desktop host
  int64_t container_memory_limit_mb = 0;
  int64_t lease_seconds = 0;
  int64_t concurrency = 0;
  std::string state_dir;
  bool prefer_podman = false;
  DiskThresholdConfig disk_thresholds;
  // Not loaded, never serialised: the work loop puts the workload-identity token source here.
  std::shared_ptr<GoogleTokenSource> pubsub_token_source;
};

// Reads the environment through `getenv`-like lookups; injectable for tests.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnv();

// On error the record is empty.
Result<Config> LoadConfig(const EnvLookup& env = ProcessEnv());
Result<Config> ValidateWorkSignalConfig(Config c);

int64_t EnvInt(const EnvLookup& env, const std::string& name, int64_t def);
Duration EnvDuration(const EnvLookup& env, const std::string& name, Duration def);
bool EnvBool(const EnvLookup& env, const std::string& name, bool def);
Result<Duration> ParseOptionalPositiveDuration(const std::string& name, const std::string& raw, bool set);
std::vector<std::string> ParseRunnerCapabilities(const std::string& raw);
std::map<std::string, std::string> ParseRunnerLabels(const std::string& raw);
Result<std::string> NormalizeMetricsExportProtocol(const std::string& raw);

// Rate-limit recognition shared by the work loop, its metrics task and the supervisor.
bool IsRateLimited(const Error& err);

}  // namespace pellora::runner
