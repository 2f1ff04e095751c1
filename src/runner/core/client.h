#pragma once
// The runner's HTTP client for the control-plane API.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "runner/core/log_line.h"
#include "runner/core/metrics.h"
#include "runner/core/wire.h"

namespace pellora::runner {

struct ContainerResourceUsage;  // runner/container/executor.h

// A non-2xx answer of the control plane, carried as the typed detail of an Error.
struct HTTPStatusError {
  std::string Operation;
  int StatusCode = 0;
  Duration RetryAfter{0};  // 0 when the server asked for no delay
  std::string Body;        // at most the first 2048 bytes, trimmed

  // "<op>: status=<n>[ retry_after=<d>][ body=<body>]"
  std::string Message() const;
};

inline constexpr size_t kHTTPStatusErrorBodyLimit = 2048;

// Builds the error for `operation` from a response (nullptr: only the operation is set).
Error NewHTTPStatusError(std::string_view operation, const HttpResponse* resp,
                         SysTime now = SystemClock::Instance().Now());
// Retry-After as whole seconds or as an HTTP date (IMF-fixdate, RFC 850, asctime); 0 when absent,
// unparsable, not positive or in the past.
Duration parseRetryAfterHeader(std::string_view value, SysTime now = SystemClock::Instance().Now());
// An HTTP date in any of the three forms; nullopt when it is none of them.
std::optional<SysTime> ParseHTTPDate(std::string_view value);

// True for an HTTPStatusError with status 429, or an error text naming status 429 or
// "rate exceeded".
bool IsRateLimited(const Error& err);

// The URL with its "leaseSeconds" query parameter set, query keys re-encoded in sorted order.
std::string endpointWithLeaseSeconds(std::string_view rawURL, int64_t leaseSeconds);

// Decoders of the control plane's answers to join, registration and poll. Bad input is an error
// carrying the call's context ("decode poll response: ..."); a null or lease-less poll answer is
// no lease.
struct JoinResponse {
  AgentJoinBootstrap bootstrap;  // as sent: not trimmed, not checked for completeness
  AgentHandshake handshake;
};
Result<JoinResponse> DecodeJoinResponse(std::string_view body);
struct RegisterResponse {
  std::string runner_id;  // may be empty; the caller decides
  AgentHandshake handshake;
};
Result<RegisterResponse> DecodeRegisterResponse(std::string_view body);
Result<std::optional<Lease>> DecodePollResponse(std::string_view body);

inline constexpr const char* kRunnerTokenHeader = "x-tarv-runner-token";
inline constexpr const char* kRunnerIDHeader = "x-tarv-runner-id";

struct WorkSignalBootstrapInfo {
  std::string Driver;
  std::string PubSubProject;
  std::string PubSubTopic;
  std::string PubSubSubscription;
};
struct WIFBootstrapInfo {
  std::string ProjectNumber;
  std::string PoolID;
  std::string ProviderID;
  std::string FirebaseAPIKey;
};
struct PipelinePubSubBootstrapInfo {
  std::string TaskCompletedTopic;
  std::string CancelSubscription;
};

// What the log forwarder needs.
class LogPusher {
 public:
  virtual ~LogPusher() = default;
  virtual Status PushLogLines(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                              const std::vector<LogLine>& lines, bool done) = 0;
};

// The work loop's view of the client.
class ControlPlaneClient : public LogPusher {
 public:
  virtual Result<std::string> RegisterRunner(const Context& ctx) = 0;
  virtual Status Heartbeat(const Context& ctx, std::string_view runnerID) = 0;
  virtual Result<std::optional<Lease>> Poll(const Context& ctx, std::string_view runnerID, int64_t leaseSeconds) = 0;
  virtual Status DeregisterRunner(const Context& ctx, std::string_view runnerID) = 0;
  virtual Status ReportAttempt(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                               std::string_view status, std::string_view errorMessage, std::string_view outputs,
                               std::string_view logs, const std::vector<Artifact>& artifacts,
                               const ContainerResourceUsage* usage = nullptr) = 0;
  virtual Status FlushAttemptLog(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                                 std::string_view data) = 0;
  virtual Result<std::vector<PresignedUpload>> PresignUploadArtifacts(
      const Context& ctx, std::string_view runnerID, std::string_view attemptID,
      const std::optional<std::vector<ArtifactUpload>>& uploads) = 0;
  virtual Status ReportRunnerMetrics(const Context& ctx, std::string_view runnerID, const StringMap& resource,
                                     const std::vector<RunnerMetric>& metrics) = 0;
};

class RunnerSignalConfigProvider {
 public:
  virtual ~RunnerSignalConfigProvider() = default;
  virtual WorkSignalBootstrapInfo WorkSignalBootstrap() const = 0;
};

// The join capability; a client without it cannot exchange a join code.
class AgentJoiner {
 public:
  virtual ~AgentJoiner() = default;
  virtual Result<AgentJoinBootstrap> JoinWithCode(const Context& ctx, std::string_view code) = 0;
};

// Not safe for concurrent mutation: setters and handshakes run before the first poll; afterwards
// the client is only read, from any thread. No call retries by itself.
class Client final : public ControlPlaneClient, public RunnerSignalConfigProvider, public AgentJoiner {
 public:
  // Use NewClient.
  Client(std::string baseURL, HttpClientOptions httpOptions);

  // --- settings ---
  void SetRunnerMetadata(std::string_view poolName, int64_t capacity);
  void SetRunnerRuntimeMetadata(std::string_view version, std::string_view executionMode,
                                const std::vector<std::string>& capabilities,
                                const std::optional<StringMap>& labels, bool acceptingWork);
  void ApplyRunnerDefaults(std::string_view poolName, std::string_view executionMode,
                           const std::vector<std::string>& capabilities, const std::optional<StringMap>& labels);
  void SetRunnerProjectID(std::string_view projectID);
  void SetControlPlaneToken(std::string_view token);
  void SetCapacity(int64_t capacity);
  void SetMetricsExportProtocol(std::string_view protocol);

  std::string ControlPlaneToken() const;
  WorkSignalBootstrapInfo WorkSignalBootstrap() const override;
  WIFBootstrapInfo WIFBootstrap() const;
  PipelinePubSubBootstrapInfo PipelinePubSubBootstrap() const;

  // Read-only views of the state.
  const std::string& BaseURL() const { return baseURL_; }
  const std::string& ProjectID() const { return projectID_; }
  const std::string& PoolName() const { return poolName_; }
  int64_t Capacity() const { return capacity_; }
  bool AcceptingWork() const { return acceptingWork_; }
  const std::string& Version() const { return version_; }
  const std::string& ExecutionMode() const { return executionMode_; }
  const std::vector<std::string>& Capabilities() const { return capabilities_; }
  const StringMap& Labels() const { return labels_; }
  const std::vector<std::string>& RegisterPaths() const { return registerPaths_; }
  const std::string& HeartbeatPathTemplate() const { return heartbeatPathTemplate_; }
  const std::string& MetricsPathTemplate() const { return metricsPathTemplate_; }
  const std::string& MetricsOTLPPath() const { return metricsOTLPPath_; }
  const std::string& MetricsExportProtocol() const { return metricsExportProtocol_; }
  const std::string& PollPathTemplate() const { return pollPathTemplate_; }
  const std::string& ReportPathTemplate() const { return reportPathTemplate_; }
  const std::string& PresignUploadPathTemplate() const { return presignUploadPathTemplate_; }
  const std::string& LogPushPathTemplate() const { return logPushPathTemplate_; }

  // --- calls ---
  Result<AgentJoinBootstrap> JoinWithCode(const Context& ctx, std::string_view code) override;
  Result<std::string> RegisterRunner(const Context& ctx) override;
  Status Heartbeat(const Context& ctx, std::string_view runnerID) override;
  Result<std::optional<Lease>> Poll(const Context& ctx, std::string_view runnerID, int64_t leaseSeconds) override;
  Status RenewLease(const Context& ctx, std::string_view runnerID, std::string_view attemptID, int64_t leaseSeconds);
  Status DeregisterRunner(const Context& ctx, std::string_view runnerID) override;

  Status ReportAttempt(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                       std::string_view status, std::string_view errorMessage, std::string_view outputs,
                       std::string_view logs, const std::vector<Artifact>& artifacts,
                       const ContainerResourceUsage* usage = nullptr) override;
  Status PushLogLines(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                      const std::vector<LogLine>& lines, bool done) override;
  Status FlushAttemptLog(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                         std::string_view data) override;
  // nullopt is sent as a null list, an empty list as [].
  Result<std::vector<PresignedUpload>> PresignUploadArtifacts(
      const Context& ctx, std::string_view runnerID, std::string_view attemptID,
      const std::optional<std::vector<ArtifactUpload>>& uploads) override;

  // OTLP/HTTP protobuf when the protocol is exactly "otlp-http/protobuf", the JSON document otherwise.
  Status ReportRunnerMetrics(const Context& ctx, std::string_view runnerID, const StringMap& resource,
                             const std::vector<RunnerMetric>& metrics) override;

  // --- building blocks (exposed for tests) ---
  std::string endpointURL(std::string_view path) const;
  std::string resolvePath(std::string_view tmpl, std::string_view runnerID, std::string_view attemptID) const;
  void ApplyRunnerAuth(HttpRequest& req) const;
  void ApplyHandshake(const AgentHandshake& h);
  std::vector<std::string> RegistrationPaths() const;
  // The registration request body, keys in sorted order.
  std::string registrationBody() const;

 private:
  Result<HttpResponse> send(const Context& ctx, std::string method, std::string url, std::string body,
                            std::string_view contentType, bool auth = true,
                            std::vector<std::pair<std::string, std::string>> extraHeaders = {}) const;
  Status ReportRunnerMetricsJSON(const Context& ctx, std::string_view runnerID, const StringMap& resource,
                                 const std::vector<RunnerMetric>& metrics);
  Status ReportRunnerMetricsOTLP(const Context& ctx, std::string_view runnerID, const StringMap& resource,
                                 const std::vector<RunnerMetric>& metrics);

  std::string baseURL_;
  HttpClient http_;
  std::string controlPlaneToken_;
  std::string projectID_ = "default";
  std::string poolName_ = "default";
  int64_t capacity_ = 1;
  bool acceptingWork_ = true;
  std::string version_ = "dev";
  std::string executionMode_ = "docker";
  std::vector<std::string> capabilities_{"docker"};
  StringMap labels_;
  std::vector<std::string> registerPaths_{"/api/agents/register", "/api/runners/register"};
  std::string heartbeatPathTemplate_ = "/api/runners/{runnerId}/heartbeat";
  std::string metricsPathTemplate_ = "/api/runners/{runnerId}/metrics";
  std::string metricsOTLPPath_ = "/v1/metrics";
  std::string metricsExportProtocol_ = "tarv-json";
  std::string pollPathTemplate_ = "/api/runners/{runnerId}/poll";
  std::string reportPathTemplate_ = "/api/runners/{runnerId}/report";
  std::string presignUploadPathTemplate_ = "/api/runners/{runnerId}/attempts/{attemptId}/artifacts/presign-upload";
  std::string logPushPathTemplate_ = "/api/runners/{runnerId}/attempts/{attemptId}/logs";
  std::string workSignalDriver_;
  std::string workSignalPubSubProject_;
  std::string workSignalPubSubTopic_;
  std::string workSignalPubSubSubscription_;
  std::string wifProjectNumber_;
  std::string wifPoolID_;
  std::string wifProviderID_;
  std::string firebaseAPIKey_;
  std::string taskCompletedPubSubTopic_;
  std::string cancelPubSubSubscription_;
};

inline constexpr Duration kClientRequestTimeout = 10s;

// Normalises the base URL (adds "http://" when there is no scheme, drops trailing slashes).
// The only error is "parse base url: <cause>". `httpOptions` is for tests; its timeout
// defaults to 10 s.
Result<std::shared_ptr<Client>> NewClient(std::string_view baseURL, HttpClientOptions httpOptions = {});

}  // namespace pellora::runner
