/*
 * Tests the environment loader and its readers without touching the real process environment. Env
 * turns a map into the lookup that LoadConfig takes, so each case states exactly which variables
 * exist. The LoadConfig tests cover the defaults, the path from variable to field, the exact error
 * texts, and the inputs that are quietly replaced or normalised. The Readers tests call the
 * parsing functions directly for edge cases that are awkward to reach through a whole record.
 */
#include "runner/core/config.h"

#include <gtest/gtest.h>

#include <map>

namespace pellora::runner {
namespace {

// The lambda owns the map it is given, so the lookup stays valid after the caller's temporary map
// is gone.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    // A missing key gives nullopt, while a key mapped to "" gives an empty string, so tests can
    // express both unset and set-but-empty.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// HOME is the one variable supplied, because the default state directory is built from it.
TEST(LoadConfig, DefaultsWithNoVariables) {
  auto c = LoadConfig(Env({{"HOME", "/home/u"}}));
  // Stops the test on a failed load, since the checks below dereference c.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Port, 5555);
  EXPECT_EQ(c->ReadinessTimeout, 2s);
  EXPECT_EQ(c->HeartbeatEvery, 30s);
  // Zero here means that no interval was given; an explicit zero would have been an error.
  EXPECT_EQ(c->PollEvery, 0s);
  EXPECT_EQ(c->MetricsReportEvery, 0s);
  EXPECT_EQ(c->MetricsExportProtocol, "tarv-json");
  EXPECT_EQ(c->RunnerCapacity, 1);
  EXPECT_EQ(c->RunnerVersion, "dev");
  EXPECT_EQ(c->ExecutionMode, "docker");
  EXPECT_EQ(c->RunnerPoolName, "default");
  EXPECT_TRUE(c->AcceptingWork);
  EXPECT_EQ(c->Capabilities, std::vector<std::string>{"docker"});
  EXPECT_TRUE(c->Labels.empty());
  EXPECT_EQ(c->WorkSignalDriver, "none");
  EXPECT_EQ(c->TaskCompletedPubSubTopicID, "pellora-task-completed");
  EXPECT_EQ(c->LeaseSeconds, 120);
  EXPECT_EQ(c->ContainerMemoryLimitMB, 8192);
  EXPECT_EQ(c->Concurrency, 2);
  // Comes from the initialiser in Config; the loader overwrites it only with a positive duration.
  EXPECT_EQ(c->drain_timeout, 10min);
  EXPECT_FALSE(c->DrainOnSIGTERM);
  EXPECT_FALSE(c->Ephemeral);
  EXPECT_EQ(c->EphemeralIdleTimeout, 0s);
  EXPECT_EQ(c->StateDir, "/home/u/.pellora/runner-state");
  EXPECT_EQ(c->DiskThresholds.ElevatedThresholdPercent, 50);
  EXPECT_EQ(c->DiskThresholds.HighThresholdPercent, 70);
  EXPECT_EQ(c->DiskThresholds.CriticalThresholdPercent, 85);
  EXPECT_EQ(c->DiskThresholds.WorkspaceRetention, 24h);
  EXPECT_EQ(c->DiskThresholds.CacheRetention, 168h);
  // This field and MaxVolumesPerSweep have no variable in the loader, so the struct defaults are
  // the values to expect, here and after any load.
  EXPECT_EQ(c->DiskThresholds.CacheRetentionPressure, 1h);
  EXPECT_EQ(c->DiskThresholds.MaxVolumesPerSweep, 50);
}

// Every variable set to a value none of the defaults has, so that a misspelt name (which would
// leave its field at the default) fails here.
TEST(LoadConfig, EveryVariableReachesItsField) {
  auto c = LoadConfig(Env({
      {"HOME", "/home/u"},
      {"RUNNER_PORT", "6001"},
      {"READINESS_TIMEOUT", "3s"},
      {"RUNNER_HEARTBEAT_INTERVAL", "45s"},
      {"RUNNER_POLL_INTERVAL", "7s"},
      {"RUNNER_METRICS_REPORT_INTERVAL", "2m"},
      {"RUNNER_METRICS_EXPORT_PROTOCOL", "otlp"},
      {"RUNNER_CAPACITY", "3"},
      {"RUNNER_VERSION", "1.2.3"},
      {"RUNNER_EXECUTION_MODE", "podman"},
      {"CONTROLPLANE_URL", "http://cp.test"},
      {"RUNNER_CONTROLPLANE_TOKEN", "tok-1"},
      {"RUNNER_JOIN_CODE", "join-1"},
      {"RUNNER_PROJECT_ID", "proj-1"},
      {"RUNNER_POOL_NAME", "pool-1"},
      {"RUNNER_ACCEPTING_WORK", "false"},
      {"RUNNER_CAPABILITIES", "gpu,arm"},
      {"RUNNER_LABELS", "zone=eu"},
      {"RUNNER_WORK_SIGNAL_DRIVER", "gcp_pubsub"},
      {"RUNNER_WORK_SIGNAL_WEBHOOK_ENABLED", "true"},
      {"RUNNER_WORK_SIGNAL_TOKEN", "sig-1"},
      {"RUNNER_WORK_SIGNAL_PUBSUB_PROJECT_ID", "ps-proj"},
      {"RUNNER_WORK_SIGNAL_PUBSUB_SUBSCRIPTION", "ps-sub"},
      {"RUNNER_TASK_COMPLETED_PUBSUB_PROJECT_ID", "tc-proj"},
      {"RUNNER_TASK_COMPLETED_PUBSUB_TOPIC_ID", "tc-topic"},
      {"RUNNER_LEASE_SECONDS", "90"},
      {"RUNNER_CONTAINER_MEMORY_LIMIT_MB", "1024"},
      {"RUNNER_CONCURRENCY", "5"},
      {"RUNNER_STATE_DIR", "/var/state"},
      {"RUNNER_PREFER_PODMAN", "yes"},
      {"RUNNER_DISK_ELEVATED_THRESHOLD_PCT", "40"},
      {"RUNNER_DISK_HIGH_THRESHOLD_PCT", "60"},
      {"RUNNER_DISK_CRITICAL_THRESHOLD_PCT", "80"},
      {"RUNNER_DISK_WORKSPACE_RETENTION", "12h"},
      {"RUNNER_DISK_CACHE_RETENTION", "48h"},
      {"RUNNER_MAX_LOG_BYTES", "1048576"},
      {"RUNNER_DRAIN_TIMEOUT", "90s"},
      {"RUNNER_DRAIN_ON_SIGTERM", "1"},
      {"RUNNER_EPHEMERAL", "true"},
      {"RUNNER_EPHEMERAL_IDLE_TIMEOUT", "5m"},
  }));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Port, 6001);
  EXPECT_EQ(c->ReadinessTimeout, 3s);
  EXPECT_EQ(c->HeartbeatEvery, 45s);
  EXPECT_EQ(c->PollEvery, 7s);
  EXPECT_EQ(c->MetricsReportEvery, 2min);
  // The input was the short spelling "otlp"; the field holds the canonical name.
  EXPECT_EQ(c->MetricsExportProtocol, "otlp-http/protobuf");
  EXPECT_EQ(c->RunnerCapacity, 3);
  EXPECT_EQ(c->RunnerVersion, "1.2.3");
  EXPECT_EQ(c->ExecutionMode, "podman");
  EXPECT_EQ(c->ControlPlaneURL, "http://cp.test");
  EXPECT_EQ(c->ControlPlaneToken, "tok-1");
  EXPECT_EQ(c->RunnerJoinCode, "join-1");
  EXPECT_EQ(c->RunnerProjectID, "proj-1");
  EXPECT_EQ(c->RunnerPoolName, "pool-1");
  EXPECT_FALSE(c->AcceptingWork);
  // "docker" is absent: it is a fallback for an empty list, not an entry added to each list.
  EXPECT_EQ(c->Capabilities, (std::vector<std::string>{"gpu", "arm"}));
  EXPECT_EQ(c->Labels, (std::map<std::string, std::string>{{"zone", "eu"}}));
  EXPECT_EQ(c->WorkSignalDriver, "gcp_pubsub");
  EXPECT_TRUE(c->WorkSignalWebhookEnabled);
  EXPECT_EQ(c->WorkSignalToken, "sig-1");
  EXPECT_EQ(c->WorkSignalPubSubProjectID, "ps-proj");
  EXPECT_EQ(c->WorkSignalPubSubSubscription, "ps-sub");
  EXPECT_EQ(c->TaskCompletedPubSubProjectID, "tc-proj");
  EXPECT_EQ(c->TaskCompletedPubSubTopicID, "tc-topic");
  EXPECT_EQ(c->LeaseSeconds, 90);
  EXPECT_EQ(c->ContainerMemoryLimitMB, 1024);
  EXPECT_EQ(c->Concurrency, 5);
  EXPECT_EQ(c->StateDir, "/var/state");
  EXPECT_TRUE(c->PreferPodman);
  EXPECT_EQ(c->DiskThresholds.ElevatedThresholdPercent, 40);
  EXPECT_EQ(c->DiskThresholds.HighThresholdPercent, 60);
  EXPECT_EQ(c->DiskThresholds.CriticalThresholdPercent, 80);
  EXPECT_EQ(c->DiskThresholds.WorkspaceRetention, 12h);
  EXPECT_EQ(c->DiskThresholds.CacheRetention, 48h);
  EXPECT_EQ(c->MaxLogBytes, 1048576);
  EXPECT_EQ(c->drain_timeout, 90s);
  EXPECT_TRUE(c->DrainOnSIGTERM);
  EXPECT_TRUE(c->Ephemeral);
  // Reaches the field only because RUNNER_EPHEMERAL is true in the same map; with it off the limit
  // would be dropped and this would be zero.
  EXPECT_EQ(c->EphemeralIdleTimeout, 5min);

  // PORT is read only when RUNNER_PORT gives nothing.
  auto p = LoadConfig(Env({{"PORT", "7002"}}));
  ASSERT_TRUE(p) << p.error().Text();
  // With RUNNER_PORT unset the first read gives 0, which sends the loader on to PORT.
  EXPECT_EQ(p->Port, 7002);
}

// Covers two routes to the default: "12MiB" and "abc" do not parse as integers, while "0" and "-5"
// parse and are then replaced for not being positive.
TEST(LoadConfig, MaxLogBytesFallsBackToDefaultWhenInvalid) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 16 << 20}, {"1048576", 1048576}, {"0", 16 << 20}, {"-5", 16 << 20}, {"12MiB", 16 << 20}, {"abc", 16 << 20},
  };
  for (const auto& [raw, want] : cases) {
    std::map<std::string, std::string> vars{{"HOME", "/home/u"}};
    // The empty entry in the table stands for an unset variable, so it is left out of the map
    // instead of being stored as "".
    if (!raw.empty()) vars["RUNNER_MAX_LOG_BYTES"] = raw;
    auto c = LoadConfig(Env(vars));
    ASSERT_TRUE(c) << raw;
    EXPECT_EQ(c->MaxLogBytes, want) << raw;
  }
}

// An absent HOME is not an error: it adds an empty string, and the path then starts at the root.
TEST(LoadConfig, UnsetHomeExpandsToNothing) {
  auto c = LoadConfig(Env({}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->StateDir, "/.pellora/runner-state");
}

// One failing environment and the whole error text it must produce, so a change of wording in the
// loader has to be made here too.
struct ErrorCase {
  std::map<std::string, std::string> env;
  std::string error;
};

TEST(LoadConfig, Errors) {
  // Apart from the variables a row names, everything is unset and takes its default, so the named
  // ones alone cause the failure. A port of -1 is reported as it stands because only zero moves on
  // to PORT. The capacity row also sets RUNNER_CONCURRENCY to 4, showing that it does not stand in
  // for a capacity of 0.
  const ErrorCase cases[] = {
      {{{"RUNNER_PORT", "-1"}}, "port out of range: -1"},
      {{{"RUNNER_PORT", "70000"}}, "port out of range: 70000"},
      {{{"PORT", "0"}}, "port out of range: 0"},
      {{{"READINESS_TIMEOUT", "0s"}}, "READINESS_TIMEOUT must be > 0"},
      {{{"RUNNER_HEARTBEAT_INTERVAL", "-1s"}}, "RUNNER_HEARTBEAT_INTERVAL must be > 0"},
      {{{"RUNNER_POLL_INTERVAL", "5"}}, "RUNNER_POLL_INTERVAL parse: time: missing unit in duration \"5\""},
      {{{"RUNNER_POLL_INTERVAL", "-5s"}}, "RUNNER_POLL_INTERVAL must be > 0"},
      {{{"RUNNER_METRICS_REPORT_INTERVAL", "x"}}, "RUNNER_METRICS_REPORT_INTERVAL parse: time: invalid duration \"x\""},
      {{{"RUNNER_METRICS_EXPORT_PROTOCOL", "protobuf"}},
       "RUNNER_METRICS_EXPORT_PROTOCOL must be one of: tarv-json, otlp-http/protobuf"},
      {{{"RUNNER_CAPACITY", "0"}, {"RUNNER_CONCURRENCY", "4"}}, "RUNNER_CAPACITY must be > 0"},
      {{{"RUNNER_DRAIN_TIMEOUT", "0s"}}, "RUNNER_DRAIN_TIMEOUT must be > 0"},
      {{{"RUNNER_DRAIN_TIMEOUT", "10"}}, "RUNNER_DRAIN_TIMEOUT parse: time: missing unit in duration \"10\""},
      {{{"RUNNER_EPHEMERAL", "maybe"}}, "RUNNER_EPHEMERAL must be one of: 1, true, yes, on, 0, false, no, off"},
      {{{"RUNNER_DRAIN_ON_SIGTERM", "2"}},
       "RUNNER_DRAIN_ON_SIGTERM must be one of: 1, true, yes, on, 0, false, no, off"},
      {{{"RUNNER_EPHEMERAL", "1"}, {"RUNNER_EPHEMERAL_IDLE_TIMEOUT", "0s"}},
       "RUNNER_EPHEMERAL_IDLE_TIMEOUT must be > 0"},
      {{{"RUNNER_EPHEMERAL", "1"}, {"RUNNER_EPHEMERAL_IDLE_TIMEOUT", "30"}},
       "RUNNER_EPHEMERAL_IDLE_TIMEOUT parse: time: missing unit in duration \"30\""},
      // Checked also where it is not used, so a shared configuration fails on every agent alike.
      {{{"RUNNER_EPHEMERAL_IDLE_TIMEOUT", "-1m"}}, "RUNNER_EPHEMERAL_IDLE_TIMEOUT must be > 0"},
      {{{"RUNNER_WORK_SIGNAL_DRIVER", "pubsub"}},
       "RUNNER_WORK_SIGNAL_DRIVER must be one of: none, webhook, gcp_pubsub, sse"},
      // The first failing step wins.
      {{{"RUNNER_PORT", "0"}, {"PORT", "99999"}, {"RUNNER_CAPACITY", "0"}}, "port out of range: 99999"},
  };
  for (const auto& tc : cases) {
    auto c = LoadConfig(Env(tc.env));
    // Prints the expected text, because a load that wrongly succeeds has no error to show and the
    // row could not be told otherwise.
    ASSERT_FALSE(c) << tc.error;
    EXPECT_EQ(c.error().Text(), tc.error);
  }
}

// The one-job and drain switches: the boolean spellings, and an idle limit that only a one-job
// runner keeps.
TEST(LoadConfig, OneJobAndDrainSwitches) {
  // The rows go from spellings to combinations. " YES " and "False" show that case and outer
  // spaces are ignored, and the blank row shows that blank means the default, false. In the last
  // row a valid 90s limit loads without error but is dropped, because the runner is not a one-job
  // one.
  const struct {
    std::map<std::string, std::string> env;
    bool ephemeral;
    bool drain_on_term;
    Duration idle;
  } cases[] = {
      {{{"RUNNER_EPHEMERAL", " YES "}, {"RUNNER_DRAIN_ON_SIGTERM", "on"}}, true, true, 0s},
      {{{"RUNNER_EPHEMERAL", "off"}, {"RUNNER_DRAIN_ON_SIGTERM", "False"}}, false, false, 0s},
      {{{"RUNNER_EPHEMERAL", ""}, {"RUNNER_DRAIN_ON_SIGTERM", "  "}}, false, false, 0s},
      {{{"RUNNER_EPHEMERAL", "1"}, {"RUNNER_EPHEMERAL_IDLE_TIMEOUT", " 90s "}}, true, false, 90s},
      {{{"RUNNER_EPHEMERAL", "1"}, {"RUNNER_EPHEMERAL_IDLE_TIMEOUT", ""}}, true, false, 0s},
      {{{"RUNNER_EPHEMERAL", "0"}, {"RUNNER_EPHEMERAL_IDLE_TIMEOUT", "90s"}}, false, false, 0s},
  };
  for (const auto& tc : cases) {
    auto c = LoadConfig(Env(tc.env));
    // A failure here ends the whole test, so the remaining rows are not run.
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Ephemeral, tc.ephemeral);
    EXPECT_EQ(c->DrainOnSIGTERM, tc.drain_on_term);
    EXPECT_EQ(c->EphemeralIdleTimeout, tc.idle);
  }
}

// The message seen by the user is prefix plus cause; this checks that the parser's own error also
// survives as a separate object.
TEST(LoadConfig, ParseErrorKeepsCause) {
  auto c = LoadConfig(Env({{"RUNNER_POLL_INTERVAL", "5"}}));
  ASSERT_FALSE(c);
  // Must be an ASSERT, as the next line dereferences the pointer.
  ASSERT_NE(c.error().Cause(), nullptr);
  EXPECT_EQ(c.error().Cause()->Text(), "time: missing unit in duration \"5\"");
}

// One map full of untidy but acceptable input: the load has to succeed, with each odd value either
// cleaned up or replaced by its default.
TEST(LoadConfig, LenientReadersAndNormalisation) {
  auto c = LoadConfig(Env({
      {"RUNNER_PORT", "abc"},
      {"PORT", "8080"},
      {"READINESS_TIMEOUT", "abc"},
      {"RUNNER_POLL_INTERVAL", "   "},
      {"RUNNER_METRICS_REPORT_INTERVAL", " 1m30s "},
      {"RUNNER_METRICS_EXPORT_PROTOCOL", " OTLP "},
      {"RUNNER_WORK_SIGNAL_DRIVER", "  SSE "},
      {"RUNNER_CAPABILITIES", "Docker,gpu,,docker ,GPU"},
      {"RUNNER_LABELS", "a=1, b = two ,c,=x,d="},
      {"RUNNER_ACCEPTING_WORK", " OFF "},
      {"RUNNER_DISK_HIGH_THRESHOLD_PCT", "0"},
      {"RUNNER_DISK_CRITICAL_THRESHOLD_PCT", "90"},
      {"RUNNER_DISK_CACHE_RETENTION", "-1h"},
      {"RUNNER_DISK_WORKSPACE_RETENTION", "2h"},
      {"RUNNER_VERSION", "  "},
      {"RUNNER_CONTROLPLANE_TOKEN", " tok "},
      {"CONTROLPLANE_URL", " http://cp "},
      {"RUNNER_STATE_DIR", "/state"},
      {"RUNNER_TASK_COMPLETED_PUBSUB_TOPIC_ID", " topic "},
  }));
  ASSERT_TRUE(c) << c.error().Text();
  // "abc" in RUNNER_PORT reads as 0, so PORT supplies 8080.
  EXPECT_EQ(c->Port, 8080);
  // The unparsable text gave the 2s default, which then passes the check for a positive value.
  EXPECT_EQ(c->ReadinessTimeout, 2s);
  // Spaces alone count as not given, even for this strict reader, so there is no parse error.
  EXPECT_EQ(c->PollEvery, 0s);
  // Outer spaces are trimmed before parsing, and 1m30s is 90 seconds.
  EXPECT_EQ(c->MetricsReportEvery, 90s);
  EXPECT_EQ(c->MetricsExportProtocol, "otlp-http/protobuf");
  EXPECT_EQ(c->WorkSignalDriver, "sse");
  // Five pieces reduce to two: the empty one is skipped, and "docker " and "GPU" repeat earlier
  // names once trimmed and lowered.
  EXPECT_EQ(c->Capabilities, (std::vector<std::string>{"docker", "gpu"}));
  // "c" has no '=' and "=x" has no key, so both are skipped; "d=" stays with an empty value.
  EXPECT_EQ(c->Labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "two"}, {"d", ""}}));
  EXPECT_FALSE(c->AcceptingWork);
  // "0" does not override, so the default of 70 remains, while the critical threshold beside it
  // takes its 90.
  EXPECT_EQ(c->DiskThresholds.HighThresholdPercent, 70);
  EXPECT_EQ(c->DiskThresholds.CriticalThresholdPercent, 90);
  // A negative retention is ignored here, whereas a negative poll interval would fail the load.
  EXPECT_EQ(c->DiskThresholds.CacheRetention, 168h);
  EXPECT_EQ(c->DiskThresholds.WorkspaceRetention, 2h);
  EXPECT_EQ(c->RunnerVersion, "dev");
  EXPECT_EQ(c->ControlPlaneToken, "tok");
  EXPECT_EQ(c->ControlPlaneURL, " http://cp ");  // not trimmed
  EXPECT_EQ(c->StateDir, "/state");
  EXPECT_EQ(c->TaskCompletedPubSubTopicID, "topic");
}

TEST(Readers, BooleansAndIntegers) {
  // The integer tests pass 9 as the default, a number that none of these strings could yield by a
  // partial or mistaken parse, so a result of 9 can only be the fallback.
  auto env = Env({{"B1", "maybe"}, {"B2", "YES"}, {"B3", " 0 "}, {"I1", " 5"}, {"I2", "-7"}, {"I3", "1e3"},
                  {"I4", "+12"}, {"I5", "+-5"}, {"I6", "+"}, {"I7", "99999999999999999999"}});
  // The default is true so that falling back can be told from reading "maybe" as false. The next
  // two lines pass the opposite of the expected answer for the same reason.
  EXPECT_TRUE(envBool(env, "B1", true));
  EXPECT_TRUE(envBool(env, "B2", false));
  EXPECT_FALSE(envBool(env, "B3", true));
  EXPECT_FALSE(envBool(env, "UNSET", false));
  EXPECT_EQ(envInt(env, "I1", 9), 9);  // surrounding white space is not an integer
  EXPECT_EQ(envInt(env, "I2", 9), -7);
  // The whole text must be an integer: "1e3" is read neither as 1 nor as 1000.
  EXPECT_EQ(envInt(env, "I3", 9), 9);
  // A single leading plus sign is accepted.
  EXPECT_EQ(envInt(env, "I4", 9), 12);
  EXPECT_EQ(envInt(env, "I5", 9), 9);  // one sign only
  EXPECT_EQ(envInt(env, "I6", 9), 9);
  EXPECT_EQ(envInt(env, "I7", 9), 9);  // out of range
}

TEST(Readers, CapabilitiesAndLabelsEdges) {
  // Only empty pieces come out of the split, so the fallback applies just as it does for an empty
  // string.
  EXPECT_EQ(ParseRunnerCapabilities(",,"), std::vector<std::string>{"docker"});
  EXPECT_EQ(ParseRunnerCapabilities(""), std::vector<std::string>{"docker"});
  EXPECT_TRUE(ParseRunnerLabels("   ").empty());
  // The repeated key keeps its last value, and the second '=' in "x=a=b" belongs to the value.
  EXPECT_EQ(ParseRunnerLabels("k=1,k=2,x=a=b"), (std::map<std::string, std::string>{{"k", "2"}, {"x", "a=b"}}));
}

TEST(Readers, MetricsProtocolNames) {
  // The canonical name is among the inputs, so normalising an already normalised value changes
  // nothing.
  for (const char* v : {"", "json", "LEGACY", " tarv-json "}) {
    EXPECT_EQ(NormalizeMetricsExportProtocol(v).value(), "tarv-json") << v;
  }
  // The upper-case entry shows that lowering comes before the comparison, for the form with a
  // slash too.
  for (const char* v : {"otlp", "otlp-http", "OTLP-HTTP/PROTOBUF", "otlp-http-protobuf", "otlp_http_protobuf"}) {
    EXPECT_EQ(NormalizeMetricsExportProtocol(v).value(), "otlp-http/protobuf") << v;
  }
  // An unknown name is an error and does not fall back to JSON, unlike a blank one.
  EXPECT_FALSE(NormalizeMetricsExportProtocol("grpc"));
}

}  // namespace
}  // namespace pellora::runner
