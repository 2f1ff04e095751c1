/*
 * Builds the runner's Config from named variables read through an injected lookup, so the same
 * loader works on the process environment or on a map. LoadConfig fills one record step by step
 * and returns at the first failing step, so a later mistake shows only once the earlier ones are
 * gone. The readers come in two kinds: lenient ones turn an unusable value into the default,
 * strict ones return an error that names the variable. ValidateWorkSignalConfig runs last, taking
 * the filled record and handing it back.
 */
#include "runner/core/config.h"

#include <charconv>
#include <cstdlib>
#include <set>

#include "base/text.h"

namespace pellora::runner {

namespace {

// Unset and set-to-empty both become "" here; a caller that has to tell them apart calls env
// itself.
std::string Raw(const EnvLookup& env, const std::string& name) { return env(name).value_or(""); }

// A value of white space only counts as missing, so "  " gives def.
std::string TrimmedOr(const EnvLookup& env, const std::string& name, const std::string& def) {
  std::string v(TrimSpace(Raw(env, name)));
  return v.empty() ? def : v;
}

}  // namespace

DiskThresholdConfig DefaultDiskThresholdConfig() { return DiskThresholdConfig{}; }

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Must come before the string is built, as constructing std::string from a null pointer is
    // undefined.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

int64_t envInt(const EnvLookup& env, const std::string& name, int64_t def) {
  std::string raw = Raw(env, name);
  if (raw.empty()) return def;
  // The text goes to the parser untrimmed, so " 5" yields def, not 5.
  return ParseInt64(raw).value_or(def);
}

Duration envDuration(const EnvLookup& env, const std::string& name, Duration def) {
  std::string raw = Raw(env, name);
  if (raw.empty()) return def;
  auto d = ParseDuration(raw);
  return d ? *d : def;
}

bool envBool(const EnvLookup& env, const std::string& name, bool def) {
  // The copy into v is made before the lowered temporary dies at the end of the statement; a view
  // kept instead would dangle.
  std::string v(TrimSpace(ToLower(Raw(env, name))));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

Result<bool> envStrictBool(const EnvLookup& env, const std::string& name, bool def) {
  std::string v(TrimSpace(ToLower(Raw(env, name))));
  // Blank means "not given" and takes def; only a non-blank word outside the two lists is an
  // error.
  if (v.empty()) return def;
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return Fail(name + " must be one of: 1, true, yes, on, 0, false, no, off");
}

// Zero is the "not given" result. An explicit "0s" is refused, so a caller can read zero as
// absence without a second flag.
Result<Duration> ParseOptionalPositiveDuration(const std::string& name, const std::string& raw, bool set) {
  std::string_view v = TrimSpace(raw);
  if (!set || v.empty()) return Duration::zero();
  auto d = ParseDuration(v);
  // Wrapping puts the variable's name in front and keeps the parser's error reachable as the
  // cause.
  if (!d) return Fail(Wrap(d.error(), name + " parse"));
  if (*d <= Duration::zero()) return Fail(name + " must be > 0");
  return *d;
}

// Order of first appearance is kept: "Docker,gpu,,docker ,GPU" gives docker, gpu. The result is
// never empty.
std::vector<std::string> ParseRunnerCapabilities(const std::string& raw) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& piece : Split(raw, ",")) {
    std::string c(TrimSpace(ToLower(piece)));
    // insert both tests and records the name, and stores its own copy, so c can still be moved
    // into out below.
    if (c.empty() || !seen.insert(c).second) continue;
    out.push_back(std::move(c));
  }
  if (out.empty()) out.push_back("docker");
  return out;
}

std::map<std::string, std::string> ParseRunnerLabels(const std::string& raw) {
  std::map<std::string, std::string> out;
  if (TrimSpace(raw).empty()) return out;
  for (const auto& p : Split(raw, ",")) {
    std::string_view piece = TrimSpace(p);
    if (piece.empty()) continue;
    // Splits at the first '=' only, so "x=a=b" maps x to "a=b". A piece without '=' is skipped,
    // while "d=" keeps d with an empty value.
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(TrimSpace(piece.substr(0, eq)));
    if (key.empty()) continue;
    // Assignment rather than insert: for "k=1,k=2" the later value wins.
    out[key] = std::string(TrimSpace(piece.substr(eq + 1)));
  }
  return out;
}

// Folds the accepted spellings into the two header constants, so later code has just two strings
// to compare with. Blank selects JSON.
Result<std::string> NormalizeMetricsExportProtocol(const std::string& raw) {
  std::string v(TrimSpace(ToLower(raw)));
  if (v.empty() || v == "json" || v == "legacy" || v == "tarv-json") return std::string(kMetricsProtocolJSON);
  if (v == "otlp" || v == "otlp-http" || v == "otlp-http/protobuf" || v == "otlp-http-protobuf" ||
      v == "otlp_http_protobuf") {
    return std::string(kMetricsProtocolOTLP);
  }
  return Fail(Errorf("RUNNER_METRICS_EXPORT_PROTOCOL must be one of: {}, {}", kMetricsProtocolJSON,
                     kMetricsProtocolOTLP));
}

// The comparison is case-sensitive; LoadConfig lowers and trims the driver first, and another
// caller has to do the same.
Result<Config> ValidateWorkSignalConfig(Config c) {
  const std::string& d = c.WorkSignalDriver;
  if (d.empty()) {
    c.WorkSignalDriver = "none";
  } else if (d != "sse" && d != "none" && d != "webhook" && d != "gcp_pubsub") {
    return Fail("RUNNER_WORK_SIGNAL_DRIVER must be one of: none, webhook, gcp_pubsub, sse");
  }
  return c;
}

Result<Config> LoadConfig(const EnvLookup& env) {
  Config c;

  c.Port = envInt(env, "RUNNER_PORT", 0);
  // Zero stands for "no usable RUNNER_PORT", so unset, "abc" and "0" all move on to PORT. A value
  // of -1 is not zero and fails the range check instead.
  if (c.Port == 0) c.Port = envInt(env, "PORT", 5555);
  if (c.Port < 1 || c.Port > 65535) return Fail(Errorf("port out of range: {}", c.Port));

  // Text that does not parse falls back to 2s, but a value that parses to zero or less, such as
  // "0s", stops the load.
  c.ReadinessTimeout = envDuration(env, "READINESS_TIMEOUT", 2s);
  if (c.ReadinessTimeout <= Duration::zero()) return Fail("READINESS_TIMEOUT must be > 0");

  c.HeartbeatEvery = envDuration(env, "RUNNER_HEARTBEAT_INTERVAL", 30s);
  if (c.HeartbeatEvery <= Duration::zero()) return Fail("RUNNER_HEARTBEAT_INTERVAL must be > 0");

  for (auto [name, field] : {std::pair{"RUNNER_POLL_INTERVAL", &c.PollEvery},
                             std::pair{"RUNNER_METRICS_REPORT_INTERVAL", &c.MetricsReportEvery}}) {
    auto raw = env(name);
    auto d = ParseOptionalPositiveDuration(name, raw.value_or(""), raw.has_value());
    if (!d) return Fail(d.error());
    *field = *d;
  }

  {
    auto raw = env("RUNNER_DRAIN_TIMEOUT");
    auto d = ParseOptionalPositiveDuration("RUNNER_DRAIN_TIMEOUT", raw.value_or(""), raw.has_value());
    if (!d) return Fail(d.error());
    // Zero means the variable was not given, and then the ten minutes set in the struct must
    // survive.
    if (*d > Duration::zero()) c.drain_timeout = *d;
  }

  // Strict: a typo here would leave a pod running for good, or killing jobs on a rolling update.
  for (auto [name, field] :
       {std::pair{"RUNNER_DRAIN_ON_SIGTERM", &c.DrainOnSIGTERM}, std::pair{"RUNNER_EPHEMERAL", &c.Ephemeral}}) {
    auto b = envStrictBool(env, name, false);
    if (!b) return Fail(b.error());
    *field = *b;
  }
  {
    // Has to follow the loop above, which sets c.Ephemeral. The value is parsed before that flag
    // is consulted, so a bad one is an error on long-lived runners too.
    auto raw = env("RUNNER_EPHEMERAL_IDLE_TIMEOUT");
    auto d = ParseOptionalPositiveDuration("RUNNER_EPHEMERAL_IDLE_TIMEOUT", raw.value_or(""), raw.has_value());
    if (!d) return Fail(d.error());
    // Only a one-job runner ends when idle; a configuration shared with long-lived agents may
    // carry the limit.
    if (c.Ephemeral) c.EphemeralIdleTimeout = *d;
  }

  auto proto = NormalizeMetricsExportProtocol(Raw(env, "RUNNER_METRICS_EXPORT_PROTOCOL"));
  if (!proto) return Fail(proto.error());
  c.MetricsExportProtocol = *proto;

  c.RunnerCapacity = envInt(env, "RUNNER_CAPACITY", 1);
  if (c.RunnerCapacity <= 0) return Fail("RUNNER_CAPACITY must be > 0");

  c.RunnerVersion = TrimmedOr(env, "RUNNER_VERSION", "dev");
  c.ExecutionMode = TrimmedOr(env, "RUNNER_EXECUTION_MODE", "docker");
  // Kept exactly as given, surrounding spaces included, unlike the token and codes that follow.
  c.ControlPlaneURL = Raw(env, "CONTROLPLANE_URL");
  c.ControlPlaneToken = std::string(TrimSpace(Raw(env, "RUNNER_CONTROLPLANE_TOKEN")));
  c.RunnerJoinCode = std::string(TrimSpace(Raw(env, "RUNNER_JOIN_CODE")));
  c.RunnerProjectID = std::string(TrimSpace(Raw(env, "RUNNER_PROJECT_ID")));
  c.RunnerPoolName = Raw(env, "RUNNER_POOL_NAME");
  if (c.RunnerPoolName.empty()) c.RunnerPoolName = "default";
  c.AcceptingWork = envBool(env, "RUNNER_ACCEPTING_WORK", true);
  c.Capabilities = ParseRunnerCapabilities(Raw(env, "RUNNER_CAPABILITIES"));
  c.Labels = ParseRunnerLabels(Raw(env, "RUNNER_LABELS"));
  c.WorkSignalDriver = std::string(TrimSpace(ToLower(Raw(env, "RUNNER_WORK_SIGNAL_DRIVER"))));
  c.WorkSignalWebhookEnabled = envBool(env, "RUNNER_WORK_SIGNAL_WEBHOOK_ENABLED", false);
  c.WorkSignalToken = std::string(TrimSpace(Raw(env, "RUNNER_WORK_SIGNAL_TOKEN")));
  c.WorkSignalPubSubProjectID = std::string(TrimSpace(Raw(env, "RUNNER_WORK_SIGNAL_PUBSUB_PROJECT_ID")));
  c.WorkSignalPubSubSubscription = std::string(TrimSpace(Raw(env, "RUNNER_WORK_SIGNAL_PUBSUB_SUBSCRIPTION")));
  c.TaskCompletedPubSubProjectID = std::string(TrimSpace(Raw(env, "RUNNER_TASK_COMPLETED_PUBSUB_PROJECT_ID")));
  std::string topic = Raw(env, "RUNNER_TASK_COMPLETED_PUBSUB_TOPIC_ID");
  if (topic.empty()) topic = "pellora-task-completed";
  c.TaskCompletedPubSubTopicID = std::string(TrimSpace(topic));
  c.LeaseSeconds = envInt(env, "RUNNER_LEASE_SECONDS", 120);
  c.ContainerMemoryLimitMB = envInt(env, "RUNNER_CONTAINER_MEMORY_LIMIT_MB", 8192);
  c.MaxLogBytes = envInt(env, "RUNNER_MAX_LOG_BYTES", kDefaultRunnerMaxLogBytes);
  // Zero and negative numbers are replaced by the default of 16777216 bytes, where RUNNER_CAPACITY
  // would be refused.
  if (c.MaxLogBytes <= 0) c.MaxLogBytes = kDefaultRunnerMaxLogBytes;
  c.Concurrency = envInt(env, "RUNNER_CONCURRENCY", 2);
  c.PreferPodman = envBool(env, "RUNNER_PREFER_PODMAN", false);

  c.StateDir = Raw(env, "RUNNER_STATE_DIR");
  // HOME is consulted only when RUNNER_STATE_DIR is empty.
  if (c.StateDir.empty()) c.StateDir = Raw(env, "HOME") + "/.pellora/runner-state";

  c.DiskThresholds = DefaultDiskThresholdConfig();
  for (auto [name, field] :
       {std::pair{"RUNNER_DISK_ELEVATED_THRESHOLD_PCT", &c.DiskThresholds.ElevatedThresholdPercent},
        std::pair{"RUNNER_DISK_HIGH_THRESHOLD_PCT", &c.DiskThresholds.HighThresholdPercent},
        std::pair{"RUNNER_DISK_CRITICAL_THRESHOLD_PCT", &c.DiskThresholds.CriticalThresholdPercent}}) {
    // Zero is the "leave it alone" value: unset, unparsable, zero and negative inputs all keep the
    // default percentage.
    int64_t v = envInt(env, name, 0);
    if (v > 0) *field = v;
  }
  for (auto [name, field] : {std::pair{"RUNNER_DISK_WORKSPACE_RETENTION", &c.DiskThresholds.WorkspaceRetention},
                             std::pair{"RUNNER_DISK_CACHE_RETENTION", &c.DiskThresholds.CacheRetention}}) {
    auto d = ParseDuration(Raw(env, name));
    // Lenient as well: "-1h" parses but is not positive, so the default retention stays.
    if (d && *d > Duration::zero()) *field = *d;
  }

  return ValidateWorkSignalConfig(std::move(c));
}

}  // namespace pellora::runner
