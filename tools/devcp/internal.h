#pragma once
// State and handlers behind DevControlPlane; shared by the devcp sources only.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "tools/devcp/devcp.h"

namespace pellora::devcp {

struct StreamEvent {
  std::string name;
  std::string data;
};

struct Subscriber {
  std::string runner_id;
  std::string project_id;
  Chan<StreamEvent> events{1024};
};

struct RunnerState {
  RunnerView view;
  std::string token;  // the token it registered with; "" when none
  SteadyTime last_poll{};
};

struct TaskState {
  RunView run;
  TaskDef def;
  bool pending = true;  // waiting in the queue for a lease
};

struct AttemptState {
  AttemptView view;
};

struct UploadState {
  std::string attempt_id;
  size_t index = 0;  // into the attempt's artifacts
};

struct FaultState {
  int id = 0;
  FaultRule def;
  int remaining = 0;  // 0 with def.times == 0: unlimited
};

struct TokenInfo {
  std::string project_id;  // "" for tokens accepted for any project
};

// One request being served, with the path parameters of its route.
struct Call {
  const ServerRequest& req;
  ServerResponse& res;
  std::map<std::string, std::string> params;
  const std::string& P(const std::string& k) const { return params.at(k); }
};

struct DevControlPlane::Impl {
  explicit Impl(Options o);

  Options o;
  std::unique_ptr<HttpServer> server;
  std::string base_url;
  TaskGroup threads;
  std::pair<Context, CancelFunc> bg = WithCancel(Context::Background());  // ends background threads
  bool started = false;
  bool stopped = false;

  // ---- state, all under mu ----
  mutable std::mutex mu;
  uint64_t next_id = 1;
  std::map<std::string, TokenInfo> tokens;
  std::map<std::string, JoinCodeDef> join_codes;
  ConsoleSignInDef console_sign_in;
  size_t recorded_bytes = 0;  // of `requests`
  std::map<std::string, RunnerState> runners;
  std::vector<std::string> runner_order;
  std::map<std::string, TaskState> tasks;  // by run id
  std::vector<std::string> run_order;      // oldest first
  std::map<std::string, AttemptState> attempts;
  std::vector<std::string> attempt_order;
  std::map<std::string, UploadState> uploads;
  std::map<std::string, std::string> objects;  // object key -> upload id
  std::vector<FaultState> faults;
  int next_fault_id = 1;
  std::deque<RecordedRequest> requests;
  uint64_t next_seq = 1;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  mutable std::vector<WakeQueue*> waiters;

  // ---- state helpers (mu held) ----
  std::string NewIdLocked(std::string_view prefix);
  void ChangedLocked() const;  // wakes every waiter
  // Leases that ran out: the attempt becomes "EXPIRED" and its task is offered again.
  // Returns the project ids of tasks put back in the queue.
  std::vector<std::string> ExpireLeasesLocked();
  void BroadcastLocked(const std::string& project_id, const StreamEvent& ev);
  void SendToRunnerLocked(const std::string& runner_id, const StreamEvent& ev);
  bool TaskMatchesLocked(const TaskState& t, const RunnerState& r) const;
  int ActiveLeasesLocked(const std::string& runner_id) const;
  std::string LeaseJsonLocked(const AttemptState& a, const TaskState& t) const;
  OrderedJson HandshakeJson() const;
  void UpdateRunStatusLocked(TaskState& t);

  // Expires leases and signals work for re-offered tasks.
  void Sweep();

  // ---- HTTP ----
  using Handler = void (Impl::*)(Call&);
  struct Route {
    std::string method;
    std::regex re;
    std::vector<std::string> names;
    Handler h;
  };
  std::vector<Route> routes;
  std::vector<Route> admin_routes;
  std::regex stream_re;

  void AddRoute(std::vector<Route>& table, std::string method, const std::string& tmpl, Handler h);
  void BuildRoutes();
  void Serve(const ServerRequest& req, ServerResponse& res);
  bool Dispatch(std::vector<Route>& table, const ServerRequest& req, ServerResponse& res);
  // Status and delay faults; true when the fault answered the request.
  bool ApplyFault(const ServerRequest& req, ServerResponse& res);
  uint64_t Record(const ServerRequest& req);
  void FinishRecord(uint64_t seq, int status, bool faulted);
  // Checks a work-signal stream request (faults, runner token); true when it was answered.
  bool StreamRefused(const ServerRequest& req, ServerResponse& res, const std::string& runner_id);
  void ServeStream(const ServerRequest& req, EventStreamWriter& w, const Context& ctx);

  // Auth: the runner's own token, or nothing for a runner registered without one.
  bool RunnerAuthorized(const ServerRequest& req, const std::string& runner_id);
  // A token in either header that devcp knows; "" when none was sent. Sets *bad for an unknown one.
  std::string KnownToken(const ServerRequest& req, bool* bad);

  // Agent-facing handlers.
  void HJoin(Call& c);
  void HRegister(Call& c);
  void HHeartbeat(Call& c);
  void HPoll(Call& c);
  void HRenew(Call& c);
  void HDeregister(Call& c);
  void HReport(Call& c);
  void HAttemptStatus(Call& c);
  void HLogPush(Call& c);
  void HLogFlush(Call& c);
  void HPresign(Call& c);
  void HUpload(Call& c);
  void HMetrics(Call& c);
  void HMetricsOTLP(Call& c);
  void HHealth(Call& c);
  void HRuns(Call& c);
  void HRun(Call& c);
  void HRunAttempts(Call& c);
  void HTrayLink(Call& c);
  void HMe(Call& c);
  void HConsole(Call& c);
  // /login and /runners: a tray-connect redirect completes the sign-in, anything else is HConsole.
  void HConsoleSignIn(Call& c);

  // Admin handlers.
  void AEnqueue(Call& c);
  void ASeedRun(Call& c);
  void ARuns(Call& c);
  void ARun(Call& c);
  void AAttempt(Call& c);
  void ACancel(Call& c);
  void AObject(Call& c);
  void ARunners(Call& c);
  void AJoinCode(Call& c);
  void ARequests(Call& c);
  void AClearRequests(Call& c);
  void AAddFault(Call& c);
  void AListFaults(Call& c);
  void AClearFaults(Call& c);
  void ASignal(Call& c);

  // Operations shared by the in-process API and the admin API.
  TaskHandle Enqueue(TaskDef def);
  TaskHandle SeedRun(RunSeed seed);
  std::string CreateJoinCode(JoinCodeDef def);
  Status CancelAttempt(const std::string& attempt_id, const std::string& reason);
  void SignalWork(const std::string& project_id);
  int InjectFault(FaultRule f);
};

// Helpers shared by the sources.
void ReplyJson(ServerResponse& res, int status, const OrderedJson& j);
void ReplyError(ServerResponse& res, int status, std::string_view message);
std::string RandomHex(size_t bytes);
std::string HtmlEscape(std::string_view s);
std::string Sha256Hex(std::string_view data);
std::string HttpDate(SysTime t);
std::string GenerateWorkflowYaml(const TaskDef& s);
StreamEvent WorkEvent(const std::string& project_id);
StreamEvent CancelEvent(const std::string& attempt_id, const std::string& reason);
OrderedJson AttemptJson(const AttemptView& a);
OrderedJson RunJson(const RunView& r);
// A join's "runnerDefaults": {"poolName","executionMode","capabilities","labels"}.
OrderedJson RunnerDefaultsJson(const std::string& pool_name, const std::string& execution_mode,
                               const std::vector<std::string>& capabilities,
                               const std::map<std::string, std::string>& labels);

}  // namespace pellora::devcp
