/*
 * Keeps the state of an in-memory control plane: runs with their tasks, leased attempts, runners,
 * join codes, faults and recorded requests. One mutex, mu, guards that shared state, and a method
 * whose name ends in Locked expects its caller to hold it. Work enters through Enqueue, becomes an
 * attempt when it is leased, and returns to pending when ExpireLeasesLocked finds the lease
 * overdue. Changes reach runners as events sent to the open streams, and reach waiting callers
 * through ChangedLocked, which makes WaitUntil test its condition again. Start must succeed before
 * there is a base URL to use, and Shutdown ends the sweep thread and the server.
 */
#include "tools/devcp/devcp.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "base/text.h"
#include "tools/devcp/internal.h"

namespace pellora::devcp {

// ---------------------------------------------------------------- helpers

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Only reached when the system's random source fails; devcp cannot issue tokens then.
    std::abort();
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char ch : raw) {
    // High four bits first, so byte 0xa7 becomes "a7" and n bytes give 2n characters. The loop
    // variable is unsigned because a negative char would shift to a negative index into kHex.
    out.push_back(kHex[ch >> 4]);
    out.push_back(kHex[ch & 15]);
  }
  return out;
}

// EVP_Digest sets n to the digest length, 32 bytes for SHA-256, so the result has 64 lower-case
// characters. Empty input is hashed like any other and does not give an empty string.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// The day and month names come from fixed tables, so the process locale cannot change the header
// text. Both tables follow the numbering of std::tm, where Sunday and January are 0; tm_year
// counts from 1900, so 124 prints as 2024.
std::string HttpDate(SysTime t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string GenerateWorkflowYaml(const TaskDef& s) {
  // JSON strings are valid YAML double-quoted scalars, so names need no YAML escaping of our own.
  auto q = [](const std::string& v) { return DumpJson(Json(v)); };
  return fmt::format("metadata:\n  name: {}\ntasks:\n  - id: {}\n    image: {}\n", q(s.workflow_name), q(s.node_id),
                     q(s.image));
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  auto pp = Split(pattern, "/");
  auto sp = Split(path, "/");
  if (pp.size() != sp.size()) return false;
  for (size_t i = 0; i < pp.size(); i++) {
    if (pp[i] == "*") {
      if (sp[i].empty()) return false;
    } else if (pp[i] != sp[i]) {
      return false;
    }
  }
  return true;
}

// Returns the first match in recorded order when a header is repeated. A header sent with an empty
// value also gives "", so use HasHeader to tell that from an absent one.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == ToLower(name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == ToLower(name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- state

DevControlPlane::Impl::Impl(Options opts) : o(std::move(opts)) {
  // Unusable options are replaced here rather than rejected. The default lease is repaired before
  // the maximum is compared with it, which keeps default <= max: a default of 120 with a maximum
  // of 60 ends up as 120 and 120.
  if (o.clock == nullptr) o.clock = &SystemClock::Instance();
  if (o.default_lease_seconds <= 0) o.default_lease_seconds = 120;
  if (o.max_lease_seconds < o.default_lease_seconds) o.max_lease_seconds = o.default_lease_seconds;
  if (o.keepalive_interval <= Duration::zero()) o.keepalive_interval = 5s;
  for (const auto& t : o.runner_tokens) {
    std::string tok(TrimSpace(t));
    // Tokens are stored trimmed, and blank entries are skipped so that an empty string never
    // becomes an accepted token through the options.
    if (!tok.empty()) tokens[tok] = TokenInfo{};
  }
  BuildRoutes();
}

// One counter serves every prefix, so a number is not reused between kinds of id: after "run-1"
// the next id ends in 2, whatever its prefix.
std::string DevControlPlane::Impl::NewIdLocked(std::string_view prefix) {
  return fmt::format("{}-{}", prefix, next_id++);
}

// The waiters point at WakeQueue objects on the stacks of WaitUntil calls. Holding mu keeps such a
// call from unregistering and returning while this loop still uses its queue.
void DevControlPlane::Impl::ChangedLocked() const {
  for (WakeQueue* s : waiters) s->Notify();
}

// Counts by state alone and does not look at the clock, so an overdue lease still counts until
// ExpireLeasesLocked has run.
int DevControlPlane::Impl::ActiveLeasesLocked(const std::string& runner_id) const {
  int n = 0;
  for (const auto& [id, a] : attempts) {
    if (a.view.runner_id == runner_id && a.view.state == "LEASED") n++;
  }
  return n;
}

// An empty project or pool in the task accepts any runner; a set one must be equal. Both
// conditions have to hold.
bool DevControlPlane::Impl::TaskMatchesLocked(const TaskState& t, const RunnerState& r) const {
  if (!t.def.project_id.empty() && t.def.project_id != r.view.project_id) return false;
  if (!t.def.pool_name.empty() && t.def.pool_name != r.view.pool_name) return false;
  return true;
}

// Pending takes precedence over the last attempt: after an expiry the newest attempt says EXPIRED,
// yet the run shows RUN_PENDING because the task is on offer again. Otherwise the newest attempt
// decides, so its id must already be a key in attempts, or at() throws.
void DevControlPlane::Impl::UpdateRunStatusLocked(TaskState& t) {
  t.run.updated_at = o.clock->Now();
  if (t.pending) {
    t.run.status = "RUN_PENDING";
    return;
  }
  if (t.run.attempt_ids.empty()) return;
  const auto& a = attempts.at(t.run.attempt_ids.back()).view;
  t.run.status = a.state == "LEASED" ? "RUNNING" : a.state;
}

// Returns the project id of each requeued task, with repeats when one project has several and ""
// for a task without a project. Calling it again is harmless, since an attempt marked EXPIRED is
// skipped from then on.
std::vector<std::string> DevControlPlane::Impl::ExpireLeasesLocked() {
  std::vector<std::string> requeued;
  SysTime now = o.clock->Now();
  for (auto& [id, a] : attempts) {
    // A lease is still valid at the exact instant of leased_until; it expires only once the clock
    // has passed it.
    if (a.view.state != "LEASED" || a.view.leased_until >= now) continue;
    a.view.state = "EXPIRED";
    auto& t = tasks.at(a.view.run_id);
    if (a.view.cancel_requested) {
      // A cancelled task is not offered again.
      t.run.status = "CANCELED";
      t.run.updated_at = now;
    } else {
      // Must be set before UpdateRunStatusLocked, which would otherwise copy EXPIRED from the
      // attempt into the run.
      t.pending = true;
      UpdateRunStatusLocked(t);
      requeued.push_back(t.def.project_id);
    }
  }
  if (!requeued.empty()) ChangedLocked();
  return requeued;
}

// An empty project_id reaches every subscriber. That fits TaskMatchesLocked, where a task without
// a project may go to a runner of any project.
void DevControlPlane::Impl::BroadcastLocked(const std::string& project_id, const StreamEvent& ev) {
  for (const auto& s : subscribers) {
    if (project_id.empty() || s->project_id == project_id) s->events.TrySend(ev);
  }
}

void DevControlPlane::Impl::SendToRunnerLocked(const std::string& runner_id, const StreamEvent& ev) {
  for (const auto& s : subscribers) {
    if (s->runner_id == runner_id) s->events.TrySend(ev);
  }
}

StreamEvent WorkEvent(const std::string& project_id) {
  // Starts as an explicit object so that the event data is still a JSON object when there is no
  // project to name.
  OrderedJson d = OrderedJson::object();
  if (!project_id.empty()) d["projectId"] = project_id;
  return StreamEvent{"work_available", DumpJson(d)};
}

StreamEvent CancelEvent(const std::string& attempt_id, const std::string& reason) {
  OrderedJson d;
  d["attemptId"] = attempt_id;
  d["reason"] = reason;
  return StreamEvent{"attempt_canceled", DumpJson(d)};
}

void DevControlPlane::Impl::Sweep() {
  std::lock_guard l(mu);
  // Sends one event per requeued task, so two expired tasks of one project give two events. Expiry
  // and broadcast share one hold of mu, so no other request can take the task in between.
  for (const auto& p : ExpireLeasesLocked()) BroadcastLocked(p, WorkEvent(p));
}

std::string DevControlPlane::Impl::LeaseJsonLocked(const AttemptState& a, const TaskState& t) const {
  const TaskDef& s = t.def;
  OrderedJson j;
  j["attemptId"] = a.view.attempt_id;
  j["runId"] = a.view.run_id;
  j["nodeId"] = a.view.node_id;
  j["leasedUntil"] = FormatRFC3339Nano(a.view.leased_until);
  j["image"] = s.image;
  auto inputs = ParseOrderedJson(s.inputs_json);
  // Inputs that parse are nested as JSON: {"a":1} arrives as an object. Text that does not parse
  // is sent as a JSON string instead of failing the lease.
  j["inputs"] = inputs ? *inputs : OrderedJson(s.inputs_json);
  if (!s.secrets.empty()) {
    OrderedJson sec = OrderedJson::object();
    for (const auto& [k, v] : s.secrets) sec[k] = v;
    j["secrets"] = sec;
  }
  if (!s.workspace_volume.empty()) j["workspaceVolume"] = s.workspace_volume;
  if (!s.workspace_mode.empty()) j["workspaceMode"] = s.workspace_mode;
  // Three cases stay distinct for the agent: no policy omits the field, a policy with neither list
  // sends an empty object, and a list that is set but empty is sent as an empty array.
  if (s.cache_policy) {
    OrderedJson cp = OrderedJson::object();
    if (s.cache_policy->keys) cp["keys"] = *s.cache_policy->keys;
    if (s.cache_policy->paths) cp["paths"] = *s.cache_policy->paths;
    j["cachePolicy"] = cp;
  }
  if (!s.inline_script.empty()) j["inlineScript"] = s.inline_script;
  if (s.docker_socket) j["dockerSocket"] = true;
  return DumpJson(j);
}

// The paths go out as templates with {runnerId} and {attemptId} still in them. The attempt status
// path is fixed here, while the other endpoints follow the Paths options.
OrderedJson DevControlPlane::Impl::HandshakeJson() const {
  auto ep = [](const char* method, const std::string& path) {
    OrderedJson e;
    e["method"] = method;
    e["path"] = path;
    return e;
  };
  OrderedJson h;
  h["registerEndpoint"] = ep("POST", o.paths.register_path);
  h["heartbeatEndpoint"] = ep("POST", o.paths.heartbeat);
  h["metricsEndpoint"] = ep("POST", o.paths.metrics);
  h["otlpMetricsEndpoint"] = ep("POST", o.paths.otlp_metrics);
  OrderedJson poll;
  poll["endpoint"] = ep("POST", o.paths.poll);
  poll["leaseSecondsDefault"] = o.default_lease_seconds;
  poll["leaseSecondsMax"] = o.max_lease_seconds;
  h["poll"] = poll;
  h["attemptStatusEndpoint"] = ep("GET", "/api/runners/{runnerId}/attempts/{attemptId}");
  h["reportEndpoint"] = ep("POST", o.paths.report);
  h["presignUploadEndpoint"] = ep("POST", o.paths.presign);
  OrderedJson sig = OrderedJson::object();
  for (const auto& [k, v] : o.signals) sig[k] = v;
  h["signals"] = sig;
  return h;
}

// ---------------------------------------------------------------- operations

TaskHandle DevControlPlane::Impl::Enqueue(TaskDef def) {
  if (def.node_id.empty()) def.node_id = "task";
  std::lock_guard l(mu);
  TaskState t;
  t.run.run_id = NewIdLocked("run");
  t.run.node_id = def.node_id;
  t.run.project_id = def.project_id;
  t.run.workflow_yaml = def.workflow_yaml.empty() ? GenerateWorkflowYaml(def) : def.workflow_yaml;
  t.run.created_at = o.clock->Now();
  t.run.updated_at = t.run.created_at;
  t.run.status = "RUN_PENDING";
  t.def = std::move(def);
  TaskHandle h{t.run.run_id, t.run.node_id};
  // Copied out because t is moved into the map before the broadcast needs the project. The task is
  // stored before the event is sent, and both happen under mu, so a runner that reacts to the
  // signal finds it.
  std::string project = t.def.project_id;
  run_order.push_back(h.run_id);
  tasks.emplace(h.run_id, std::move(t));
  BroadcastLocked(project, WorkEvent(project));
  ChangedLocked();
  return h;
}

// A supplied code is trimmed before it is stored, so callers should use the returned value.
// Reusing a code replaces its earlier definition. A generated one is "join-" followed by 24 hex
// characters.
std::string DevControlPlane::Impl::CreateJoinCode(JoinCodeDef def) {
  std::string code(TrimSpace(def.code));
  if (code.empty()) code = "join-" + RandomHex(12);
  def.code = code;
  std::lock_guard l(mu);
  join_codes[code] = std::move(def);
  return code;
}

Status DevControlPlane::Impl::CancelAttempt(const std::string& attempt_id, const std::string& reason) {
  std::lock_guard l(mu);
  // Expiring first makes a lease that has already run out fail the state check below, instead of
  // being cancelled after its task was put back on offer.
  ExpireLeasesLocked();
  auto it = attempts.find(attempt_id);
  if (it == attempts.end()) return Fail(Errorf("attempt {} not found", attempt_id));
  auto& a = it->second.view;
  if (a.state != "LEASED") return Fail(Errorf("attempt {} is not running (state {})", attempt_id, a.state));
  // The state stays LEASED, as the runner still holds the work. The flag also tells
  // ExpireLeasesLocked to end the run as CANCELED rather than requeue it if the lease runs out.
  a.cancel_requested = true;
  a.cancel_reason = reason;
  SendToRunnerLocked(a.runner_id, CancelEvent(attempt_id, reason));
  ChangedLocked();
  return {};
}

void DevControlPlane::Impl::SignalWork(const std::string& project_id) {
  std::lock_guard l(mu);
  BroadcastLocked(project_id, WorkEvent(project_id));
}

int DevControlPlane::Impl::InjectFault(FaultRule f) {
  std::lock_guard l(mu);
  FaultState fs;
  fs.id = next_fault_id++;
  // Read before f is moved into def. The countdown is kept apart from the rule, whose times value
  // stays as it was given.
  fs.remaining = f.times;
  fs.def = std::move(f);
  faults.push_back(std::move(fs));
  return faults.back().id;
}

// ---------------------------------------------------------------- public API

DevControlPlane::DevControlPlane(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}

DevControlPlane::~DevControlPlane() { (void)Shutdown(5s); }

Status DevControlPlane::Start() {
  Impl& m = *impl_;
  if (m.started) return Fail("devcp already started");
  HttpServerOptions so;
  so.host = m.o.host;
  so.port = m.o.port;
  so.stream_threads = m.o.thread_pool_size;
  so.worker_threads = 16;
  m.server = std::make_unique<HttpServer>(so);
  auto serve = [&m](const ServerRequest& req, ServerResponse& res) { m.Serve(req, res); };
  // Body caps by area: runner API calls carry log flushes of 10 MiB and more, uploads carry
  // artifacts (held in memory), everything else is small JSON.
  m.server->Handle("", "/*", serve, {.max_body_bytes = 1 << 20});
  m.server->Handle("", "/api/*", serve, {.max_body_bytes = 32 << 20});
  m.server->Handle("", "/uploads/*", serve, {.max_body_bytes = 256 << 20});
  // Listen comes first because with port 0 the real port is known only once the socket is bound.
  // base_url is then filled in before the server starts, since request handlers read it.
  if (auto st = m.server->Listen(); !st) return st;
  std::string host = m.o.host.find(':') != std::string::npos ? "[" + m.o.host + "]" : m.o.host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  m.base_url = fmt::format("http://{}:{}", host, m.server->Port());
  if (auto st = m.server->Start(); !st) return st;
  m.started = true;
  m.threads.Go("devcp-sweep", [&m] {
    while (m.bg.first.Sleep(m.o.sweep_interval)) m.Sweep();
  });
  return {};
}

// Does nothing before a successful Start or on a second call, which lets the destructor call it
// after an explicit Shutdown. The sweep is told to stop before threads.Wait(), which would
// otherwise wait for a loop that has no reason to end. started stays true, so the object cannot be
// started again.
Status DevControlPlane::Shutdown(Duration deadline) {
  Impl& m = *impl_;
  if (!m.started || m.stopped) return {};
  m.stopped = true;
  m.bg.second();
  Status st = m.server->Shutdown(deadline);
  m.threads.Wait();
  return st;
}

std::string DevControlPlane::BaseURL() const { return impl_->base_url; }
int DevControlPlane::Port() const { return impl_->server ? impl_->server->Port() : 0; }

TaskHandle DevControlPlane::Enqueue(TaskDef def) { return impl_->Enqueue(std::move(def)); }
TaskHandle DevControlPlane::SeedRun(RunSeed seed) { return impl_->SeedRun(std::move(seed)); }
std::string DevControlPlane::CreateJoinCode(JoinCodeDef def) { return impl_->CreateJoinCode(std::move(def)); }
void DevControlPlane::SetConsoleSignIn(ConsoleSignInDef def) {
  // The sign-in handler copies this definition under the same mutex, so a sign-in already past
  // that copy keeps the old values.
  std::lock_guard l(impl_->mu);
  impl_->console_sign_in = std::move(def);
}
Status DevControlPlane::CancelAttempt(const std::string& attempt_id, std::string reason) {
  return impl_->CancelAttempt(attempt_id, reason);
}
void DevControlPlane::SignalWork(const std::string& project_id) { impl_->SignalWork(project_id); }
int DevControlPlane::InjectFault(FaultRule f) { return impl_->InjectFault(std::move(f)); }

void DevControlPlane::ClearFaults() {
  std::lock_guard l(impl_->mu);
  impl_->faults.clear();
}

std::vector<RecordedRequest> DevControlPlane::Requests() const {
  std::lock_guard l(impl_->mu);
  return {impl_->requests.begin(), impl_->requests.end()};
}

std::vector<RecordedRequest> DevControlPlane::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard l(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if ((method.empty() || r.method == method) && PathMatches(path, r.path)) out.push_back(r);
  }
  return out;
}

void DevControlPlane::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
  impl_->recorded_bytes = 0;
}

std::optional<AttemptView> DevControlPlane::Attempt(const std::string& attempt_id) const {
  std::lock_guard l(impl_->mu);
  // Brings the state up to date between sweeps, so a caller does not see LEASED on an overdue
  // lease. This means that a const read can requeue a task and wake waiters.
  impl_->ExpireLeasesLocked();
  auto it = impl_->attempts.find(attempt_id);
  if (it == impl_->attempts.end()) return std::nullopt;
  return it->second.view;
}

std::vector<AttemptView> DevControlPlane::Attempts() const {
  std::lock_guard l(impl_->mu);
  impl_->ExpireLeasesLocked();
  std::vector<AttemptView> out;
  for (const auto& id : impl_->attempt_order) out.push_back(impl_->attempts.at(id).view);
  return out;
}

std::optional<RunView> DevControlPlane::Run(const std::string& run_id) const {
  std::lock_guard l(impl_->mu);
  impl_->ExpireLeasesLocked();
  auto it = impl_->tasks.find(run_id);
  if (it == impl_->tasks.end()) return std::nullopt;
  return it->second.run;
}

std::vector<RunView> DevControlPlane::Runs() const {
  std::lock_guard l(impl_->mu);
  impl_->ExpireLeasesLocked();
  std::vector<RunView> out;
  // run_order is appended to on creation, so walking it backwards lists the newest run first.
  for (auto it = impl_->run_order.rbegin(); it != impl_->run_order.rend(); ++it) {
    out.push_back(impl_->tasks.at(*it).run);
  }
  return out;
}

// open_streams is counted from the current subscribers on each call rather than stored, so it
// cannot drift when streams open or close.
static RunnerView RunnerViewLocked(const DevControlPlane::Impl& m, const RunnerState& r) {
  RunnerView v = r.view;
  v.open_streams = 0;
  for (const auto& s : m.subscribers) {
    if (s->runner_id == v.runner_id) v.open_streams++;
  }
  return v;
}

std::optional<RunnerView> DevControlPlane::Runner(const std::string& runner_id) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->runners.find(runner_id);
  if (it == impl_->runners.end()) return std::nullopt;
  return RunnerViewLocked(*impl_, it->second);
}

std::vector<RunnerView> DevControlPlane::Runners() const {
  std::lock_guard l(impl_->mu);
  std::vector<RunnerView> out;
  for (const auto& id : impl_->runner_order) out.push_back(RunnerViewLocked(*impl_, impl_->runners.at(id)));
  return out;
}

// ---------------------------------------------------------------- waiting

Status DevControlPlane::WaitUntil(const Context& ctx, const std::function<bool()>& pred) const {
  // Registered before the first pred() call, so a change that falls between a check and the wait
  // still leaves a notification. Because the queue lives on this stack frame, each return below
  // has to unregister it first.
  WakeQueue sig;
  {
    std::lock_guard l(impl_->mu);
    impl_->waiters.push_back(&sig);
  }
  auto unregister = [&] {
    std::lock_guard l(impl_->mu);
    std::erase(impl_->waiters, &sig);
  };
  // Lease expiry is a matter of time, not of a request: re-check now and then as well.
  const Duration recheck = std::min<Duration>(impl_->o.sweep_interval, 100ms);
  while (true) {
    // Runs without mu held, because the accessors that predicates use lock it themselves. It is
    // also tested before the context, so a condition that already holds succeeds even when ctx is
    // done.
    if (pred()) {
      unregister();
      return {};
    }
    // Returns on a notification, after the recheck interval or when ctx ends; only the last leaves
    // the loop with an error. With the default sweep of 500ms the interval is 100ms.
    int r = WaitFirst(ctx, {&sig}, recheck);
    if (r == kWaitDone) {
      unregister();
      return Fail(ctx.Err().value_or(ErrCanceled()));
    }
  }
}

Result<RunnerView> DevControlPlane::WaitForRunner(const Context& ctx) const {
  std::optional<RunnerView> got;
  auto st = WaitUntil(ctx, [&] {
    auto rs = Runners();
    if (!rs.empty()) got = rs.front();
    return got.has_value();
  });
  if (!st) return Fail(Wrap(st.error(), "wait for runner"));
  return *got;
}

// Looks only at the newest attempt. If that one has already reported or expired, the wait goes on
// until the run is leased again or ctx ends.
Result<AttemptView> DevControlPlane::WaitForLease(const Context& ctx, const std::string& run_id) const {
  std::optional<AttemptView> got;
  auto st = WaitUntil(ctx, [&] {
    auto run = Run(run_id);
    if (!run || run->attempt_ids.empty()) return false;
    got = Attempt(run->attempt_ids.back());
    return got && got->state == "LEASED";
  });
  if (!st) return Fail(Wrap(st.error(), fmt::format("wait for a lease of run {}", run_id)));
  return *got;
}

// An unknown attempt id is not an error here: the wait goes on until such an attempt exists and
// has a report, or ctx ends.
Result<AttemptView> DevControlPlane::WaitForReport(const Context& ctx, const std::string& attempt_id) const {
  std::optional<AttemptView> got;
  auto st = WaitUntil(ctx, [&] {
    got = Attempt(attempt_id);
    return got && got->report.has_value();
  });
  if (!st) return Fail(Wrap(st.error(), fmt::format("wait for the report of attempt {}", attempt_id)));
  return *got;
}

Status DevControlPlane::WaitForStream(const Context& ctx, const std::string& runner_id) const {
  auto st = WaitUntil(ctx, [&] {
    auto r = Runner(runner_id);
    return r && r->open_streams > 0;
  });
  if (!st) return Fail(Wrap(st.error(), fmt::format("wait for a work-signal stream of runner {}", runner_id)));
  return {};
}

Result<RecordedRequest> DevControlPlane::WaitForRequest(const Context& ctx, std::string_view method,
                                                        std::string_view path, uint64_t after_seq) const {
  std::optional<RecordedRequest> got;
  auto st = WaitUntil(ctx, [&] {
    for (auto& r : Requests(method, path)) {
      // Passing the seq of the previous result steps through matching requests in order. With
      // after_seq 5, request 6 unanswered and request 7 answered, the wait holds on for 6.
      if (r.seq <= after_seq) continue;
      // A request is recorded when it arrives: the wait hands it out once its answer is recorded
      // too, and never skips it for a later one answered sooner.
      if (r.status == 0) return false;
      got = std::move(r);
      return true;
    }
    return false;
  });
  if (!st) return Fail(Wrap(st.error(), fmt::format("wait for request {} {}", method, path)));
  return *got;
}

}  // namespace pellora::devcp
