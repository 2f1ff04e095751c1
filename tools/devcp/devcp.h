#pragma once
// pellora-devcp: a development control plane that speaks the agent's control-plane API, keeps
// everything in memory, and lets tests enqueue work, cancel attempts, inject faults and inspect
// every request it received.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace pellora::devcp {

// Path templates advertised in the handshake and routed by the server. "{runnerId}" and
// "{attemptId}" match one path segment.
struct Paths {
  std::string register_path = "/api/agents/register";  // "/api/runners/register" is served too
  std::string heartbeat = "/api/runners/{runnerId}/heartbeat";
  std::string metrics = "/api/runners/{runnerId}/metrics";
  std::string otlp_metrics = "/v1/metrics";
  std::string poll = "/api/runners/{runnerId}/poll";
  std::string report = "/api/runners/{runnerId}/report";
  std::string presign = "/api/runners/{runnerId}/attempts/{attemptId}/artifacts/presign-upload";
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                      // 0: any free port
  size_t thread_pool_size = 32;      // threads for open work-signal streams (one each)
  Duration keepalive_interval = 5s;  // comment line on idle work-signal streams
  int default_lease_seconds = 120;   // when a poll names none
  int max_lease_seconds = 3600;
  Duration sweep_interval = 500ms;  // how often expired leases are re-offered with a signal
  // A runner polling again sooner than this gets 429 with Retry-After; zero: no limit.
  Duration min_poll_interval{};
  // Admin API (/admin/...): loopback callers only; with a token, the header
  // "x-devcp-admin-token" must carry it as well.
  std::string admin_token;
  // Runner tokens accepted without a join (join codes issue their own).
  std::vector<std::string> runner_tokens;
  // false: a runner may register without a token (it is then bound to "no token").
  bool require_runner_token = false;
  const Clock* clock = &SystemClock::Instance();  // lease times and timestamps
  Paths paths;
  std::map<std::string, std::string> signals = {{"driver", "sse"}};  // handshake "signals"
  bool send_handshake = true;
  const Logger* logger = nullptr;  // one "request" line per request; nullptr: quiet
};

struct CachePolicyDef {
  std::optional<std::vector<std::string>> keys;
  std::optional<std::vector<std::string>> paths;
};

// One task of a new run, offered to the next matching poll.
struct TaskDef {
  std::string image = "docker.io/library/busybox:latest";
  std::string inputs_json = "{}";  // raw JSON, sent verbatim as "inputs"
  std::map<std::string, std::string> secrets;
  std::string workspace_volume;
  std::string workspace_mode;
  std::optional<CachePolicyDef> cache_policy;
  std::string inline_script;
  bool docker_socket = false;
  std::string project_id;  // empty: any runner's project
  std::string pool_name;   // empty: any pool
  std::string node_id = "task";
  std::string workflow_name = "devcp";  // for the generated workflow definition
  std::string workflow_yaml;            // empty: generated from the name and the image
};

// A run recorded as if it had already happened: it is listed by the runs queries and the console
// pages but never offered to a runner. For the desktop's views of runs in every state.
struct RunSeed {
  std::string status = "SUCCEEDED";  // any text; the desktop orders RUNNING, RUN_PENDING, ...
  std::string project_id;
  std::string workflow_name = "devcp";  // for the generated workflow definition
  std::string workflow_yaml;            // empty: generated from the name
  std::optional<SysTime> updated_at;    // nullopt: now
};

struct TaskHandle {
  std::string run_id;
  std::string node_id;
};

struct JoinCodeDef {
  std::string code;  // empty: generated
  std::string project_id = "default";
  std::string pool_name = "default";
  std::string execution_mode = "docker";
  std::vector<std::string> capabilities = {"docker"};
  std::map<std::string, std::string> labels;
  std::string firebase_custom_token;
};

// What the console stand-in posts to the agent's tray-connect callback when a sign-in completes
// (GET /login?redirect=/runners?...trayConnect=1..., or GET /runners?...trayConnect=1...).
struct ConsoleSignInDef {
  std::string project_id = "default";  // when the redirect names no project
  std::string pool_name = "default";
  std::string execution_mode = "docker";
  std::vector<std::string> capabilities = {"docker"};
  std::map<std::string, std::string> labels;
  // nullopt: devcp's own base URL; "": the bootstrap names no control-plane URL.
  std::optional<std::string> control_plane_url;
  // false: the bootstrap carries no runner token, which the agent must refuse.
  bool issue_runner_token = true;
};

enum class RetryAfterForm { kHeader, kBody, kHttpDate };

// The next `times` requests whose method and path match answer as below (0 times: every one
// until cleared). `path` is a pattern where "*" stands for one path segment.
struct FaultRule {
  std::string method;  // empty: any
  std::string path;
  int times = 1;
  Duration delay{};  // before answering (the fault's status or the normal answer)
  int status = 0;    // 0: answer normally after the delay
  int retry_after_seconds = 0;
  RetryAfterForm retry_after_form = RetryAfterForm::kHeader;
  int drop_after_events = -1;  // work-signal stream: close it after this many events
};

struct RecordedRequest {
  uint64_t seq = 0;
  SysTime time;
  std::string method;
  std::string path;   // decoded path
  std::string query;  // raw query text without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote;
  int status = 0;  // the answer's status (200 for an open stream); 0 while it is being served
  bool faulted = false;

  std::string Header(std::string_view name) const;  // case-insensitive, "" when absent
  bool HasHeader(std::string_view name) const;
};

struct LogLineView {
  std::string time;
  std::string stream;
  std::string text;
};

struct ArtifactView {
  std::string path;
  std::string content_type;  // as requested at presign
  std::string bucket;
  std::string object_key;
  std::string upload_url;
  std::map<std::string, std::string> headers;  // handed out with the URL
  bool uploaded = false;
  std::string data;    // stored bytes
  std::string sha256;  // of data, lower-case hex
};

struct AttemptView {
  std::string attempt_id;
  std::string run_id;
  std::string node_id;
  std::string runner_id;
  // "LEASED", "EXPIRED" (lease ran out, task offered again), or the reported status.
  std::string state;
  int lease_seconds = 0;
  SysTime leased_at;
  SysTime leased_until;
  int renewals = 0;
  bool cancel_requested = false;
  std::string cancel_reason;
  std::string lease_json;      // the lease object as sent
  std::optional<Json> report;  // the last report body
  int report_count = 0;
  std::vector<LogLineView> log_lines;
  int log_pushes = 0;
  bool log_done = false;
  std::optional<std::string> flushed_log;
  std::vector<ArtifactView> artifacts;
};

struct RunView {
  std::string run_id;
  std::string node_id;
  std::string project_id;
  // "RUN_PENDING", "RUNNING", or the last reported status.
  std::string status;
  std::string workflow_yaml;
  SysTime created_at;
  SysTime updated_at;
  std::vector<std::string> attempt_ids;  // oldest first
};

struct MetricsReport {
  SysTime time;
  std::string protocol;  // "json" or "otlp"
  std::string body;      // the request body as received
};

struct RunnerView {
  std::string runner_id;
  std::string project_id;
  std::string pool_name;
  int capacity = 0;
  bool accepting_work = true;
  std::string version;
  std::string execution_mode;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> labels;
  bool has_token = false;
  SysTime registered_at;
  int heartbeats = 0;
  bool deregistered = false;
  int open_streams = 0;
  std::vector<MetricsReport> metrics;
};

class DevControlPlane {
 public:
  explicit DevControlPlane(Options o = {});
  ~DevControlPlane();  // shuts down
  DevControlPlane(const DevControlPlane&) = delete;
  DevControlPlane& operator=(const DevControlPlane&) = delete;

  // Binds and serves on background threads.
  Status Start();
  // Ends streams and waits for handlers up to the deadline.
  Status Shutdown(Duration deadline = 5s);
  std::string BaseURL() const;  // "http://127.0.0.1:port"
  int Port() const;

  TaskHandle Enqueue(TaskDef def);
  TaskHandle SeedRun(RunSeed seed);
  std::string CreateJoinCode(JoinCodeDef def);  // returns the code
  // The bootstrap of the next console sign-ins.
  void SetConsoleSignIn(ConsoleSignInDef def);
  // Sends "attempt_canceled" to the attempt's runner (now, and again when it reconnects).
  Status CancelAttempt(const std::string& attempt_id, std::string reason = "canceled by devcp");
  // Sends "work_available" to every open stream (of that project when not empty).
  void SignalWork(const std::string& project_id = "");

  int InjectFault(FaultRule f);  // returns its id
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  // Requests matching method ("" any) and path pattern ("*" one segment).
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  void ClearRequests();

  std::optional<AttemptView> Attempt(const std::string& attempt_id) const;
  std::vector<AttemptView> Attempts() const;
  std::optional<RunView> Run(const std::string& run_id) const;
  std::vector<RunView> Runs() const;  // newest first
  std::optional<RunnerView> Runner(const std::string& runner_id) const;
  std::vector<RunnerView> Runners() const;

  // Waits until pred() holds; pred is re-checked after every change of state (and every
  // recorded request). pred must not call back into this object's wait helpers.
  Status WaitUntil(const Context& ctx, const std::function<bool()>& pred) const;
  Result<RunnerView> WaitForRunner(const Context& ctx) const;                             // the first registered runner
  Result<AttemptView> WaitForLease(const Context& ctx, const std::string& run_id) const;  // latest
  Result<AttemptView> WaitForReport(const Context& ctx, const std::string& attempt_id) const;
  Status WaitForStream(const Context& ctx, const std::string& runner_id) const;
  // The first request with seq > after_seq matching method and path, once it is answered.
  Result<RecordedRequest> WaitForRequest(const Context& ctx, std::string_view method, std::string_view path,
                                         uint64_t after_seq = 0) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "*" matches one non-empty path segment; everything else matches itself.
bool PathMatches(std::string_view pattern, std::string_view path);

}  // namespace pellora::devcp
