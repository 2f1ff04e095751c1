#pragma once
// Control-plane wire records shared by the client, the work loop and lease execution.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace pellora::runner {

using StringMap = std::map<std::string, std::string>;

// A lease's cache volumes: key expressions and the container paths they cover.
struct CachePolicy {
  std::vector<std::string> Keys;   // "keys": most specific first
  std::vector<std::string> Paths;  // "paths": container paths
};

// Lease JSON: "keys" and "paths" arrays of strings, each optional; null is an empty policy.
Result<CachePolicy> CachePolicyFromJson(const Json& v);
// Empty lists are left out.
OrderedJson CachePolicyToJson(const CachePolicy& p);

// What an attempt's container used, as sent in the attempt report.
struct ContainerResourceUsage {
  uint64_t PeakMemoryBytes = 0;
  uint64_t MemoryLimitBytes = 0;
  double CPUPercent = 0;
  bool OOMKilled = false;
  int Samples = 0;
  std::vector<double> CPUSamples;
  std::vector<uint64_t> MemorySamples;
};

// {"peakMemoryBytes", "memoryLimitBytes", "cpuPercent", "oomKilled", "samples", "cpuSamples",
// "memorySamples"}, each left out when zero or empty.
OrderedJson ContainerResourceUsageJson(const ContainerResourceUsage& u);

// One leased task attempt.
struct Lease {
  std::string AttemptID;
  std::string RunID;
  std::string NodeID;
  SysTime LeasedUntil{};  // zero when the server sent none
  std::string Image;
  std::string Inputs;  // raw JSON text of "inputs" (compact); empty when absent
  StringMap Secrets;
  std::string WorkspaceVolume;
  std::string WorkspaceMode;
  std::optional<::pellora::runner::CachePolicy> CachePolicy;
  std::string InlineScript;
  bool DockerSocket = false;
};

// An uploaded artifact as listed in the attempt report; every key is always written.
struct Artifact {
  std::string Path;
  std::string Bucket;
  std::string ObjectKey;
  int64_t SizeBytes = 0;
  std::string SHA256;
  std::string ContentType;
};
OrderedJson ArtifactJson(const Artifact& a);

// One entry of a presign request.
struct ArtifactUpload {
  std::string Path;
  std::string ContentType;  // left out when empty
};

// One entry of a presign answer.
struct PresignedUpload {
  std::string Path;
  std::string Bucket;
  std::string ObjectKey;
  std::string UploadURL;
  std::optional<StringMap> Headers;  // absent when the server sent none
};

struct AgentEndpointSpec {
  std::string Method;  // accepted, never used
  std::string Path;
};

struct AgentPollSpec {
  AgentEndpointSpec Endpoint;
  int64_t LeaseSecondsDefault = 0;  // accepted, never used
  int64_t LeaseSecondsMax = 0;      // accepted, never used
};

struct AgentSignalSpec {
  std::string Driver;
  std::string PubSubProject;
  std::string PubSubTopic;
  std::string PubSubSubscription;
  std::string WIFProjectNumber;
  std::string WIFPoolID;
  std::string WIFProviderID;
  std::string FirebaseAPIKey;
  std::string TaskCompletedPubSubTopic;
  std::string CancelPubSubSubscription;
};

// Endpoints and signal settings the control plane announces at join and registration.
struct AgentHandshake {
  AgentEndpointSpec RegisterEndpoint;
  AgentEndpointSpec HeartbeatEndpoint;
  AgentEndpointSpec MetricsEndpoint;
  AgentEndpointSpec OTLPMetricsEndpoint;
  AgentPollSpec Poll;
  AgentEndpointSpec AttemptStatusEndpoint;  // accepted, never used
  AgentEndpointSpec ReportEndpoint;
  AgentEndpointSpec PresignUploadEndpoint;
  AgentSignalSpec Signals;
};

struct AgentRunnerDefaults {
  std::string PoolName;
  std::string ExecutionMode;
  std::vector<std::string> Capabilities;
  std::optional<StringMap> Labels;  // present (even empty) only when the server sent a map
};

// The result of a join: the identity to use from now on.
struct AgentJoinBootstrap {
  std::string RunnerToken;
  std::string ProjectID;
  std::string ControlPlaneURL;  // left empty by a join; the desktop host fills it
  std::string FirebaseCustomToken;
  AgentRunnerDefaults RunnerDefaults;
};

// Decoders for peer input: a wrong type anywhere is an Error, never an exception.
Result<AgentHandshake> DecodeAgentHandshake(const Json& j);
// `ordered`, when given, is the same lease read with key order kept (used for "inputs").
Result<Lease> DecodeLease(const Json& j, const OrderedJson* ordered = nullptr);

// Nesting limit for control-plane answers, as common JSON decoders apply it.
inline constexpr size_t kMaxJsonNesting = 10000;
// Fails with "exceeded max depth" when arrays and objects in `text` nest deeper than maxDepth.
Status CheckJsonNesting(std::string_view text, size_t maxDepth = kMaxJsonNesting);

// Typed readers used by the decoders (absent or null gives nullopt).
Result<std::optional<std::vector<std::string>>> JsonOptStringList(const Json& obj, std::string_view key);
Result<std::optional<StringMap>> JsonOptStringMap(const Json& obj, std::string_view key);

}  // namespace pellora::runner
