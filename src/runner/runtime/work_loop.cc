#include "runner/runtime/work_loop.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "runner/container/agent_label.h"
#include "runner/container/attempt_journal.h"
#include "runner/container/cache.h"
#include "runner/container/disk_manager.h"
#include "runner/container/runtime.h"
#include "runner/core/prometheus.h"
#include "runner/runtime/background.h"
#include "runner/runtime/log_pipeline.h"
#include "runner/signals/credentials.h"

namespace pellora::runner {

namespace {

// Gives a readable C++ type name for error messages and falls back to the raw name when demangling
// fails. The demangler allocates its result with malloc, so it is released with free, which
// accepts null.
std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : t.name();
  std::free(name);
  return out;
}

int64_t UnixMillis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Error ContextErr(const Context& ctx) { return ctx.Err().value_or(ErrCanceled()); }

}  // namespace

// Lease tasks: a wait group whose finished threads are joined as the loop goes, so a long-lived
// loop does not keep one ended thread per attempt it ever ran.
class LeaseTasks {
 public:
  // Destroying a joinable std::thread terminates the process, so the destructor waits for the
  // remaining ones.
  ~LeaseTasks() { Wait(); }
  void Go(std::string name, std::function<void()> fn) {
    // Held while the thread is created: the new thread needs the same lock before it touches its
    // own handle, so it cannot move the handle away before the assignment is complete.
    std::lock_guard l(mu_);
    auto it = running_.emplace(running_.end());
    *it = std::thread([this, it, name = std::move(name), fn = std::move(fn)] {
      SetCurrentThreadName(name);
      fn();
      std::lock_guard l2(mu_);
      // A thread cannot join itself, so it hands its handle over for Reap to join. List iterators
      // stay valid while other entries come and go, which makes the captured position usable here.
      finished_.push_back(std::move(*it));
      running_.erase(it);
      ended_.Notify();
    });
  }
  // Joins the threads that have ended.
  void Reap() {
    std::list<std::thread> done;
    {
      std::lock_guard l(mu_);
      // Takes the whole list under the lock and joins outside it, so joining does not hold up Go
      // or other threads that are ending.
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
  }
  void Wait() {
    while (true) {
      Reap();
      {
        std::lock_guard l(mu_);
        // Both lists must be empty: a thread that ended after the Reap above is no longer running
        // but still has to be joined. A wake-up is only a hint, and the lists are checked again on
        // each pass.
        if (running_.empty() && finished_.empty()) return;
      }
      ended_.Wait(Context::Background());
    }
  }

 private:
  std::mutex mu_;
  std::list<std::thread> running_;
  std::list<std::thread> finished_;
  WakeQueue ended_;
};

struct WorkLoop::State {
  // Time of the latest poll in Unix milliseconds; 0 means there has been none. Atomic, like the
  // lease count, so health can be read without the mutex.
  std::atomic<int64_t> last_poll_ms{0};
  std::atomic<int32_t> active_leases{0};

  // Guards the runner id, subscriber, token source, registry, task and status maps, hooks other
  // than the refresh one, and the drain fields below.
  mutable std::mutex mu;
  std::string runner_id;
  std::shared_ptr<SignalSubscriber> subscriber;
  std::shared_ptr<FirebaseTokenSource> firebase;
  std::shared_ptr<runner::LogRegistry> log_registry = std::make_shared<runner::LogRegistry>();
  std::map<std::string, ActiveTaskInfo> active_tasks;
  // Number of finished attempts under each status string.
  std::map<std::string, uint64_t> finished;
  std::function<void()> on_attempt_done;
  JoinHook join_hook;

  std::mutex hook_mu;  // the refresh-token hook has a lock of its own
  std::function<void(const std::string&)> refresh_hook;

  // A drain asked before Run made its cycle context is applied when it does.
  bool drain_requested = false;
  // Empty until Run has made the cycle context, so Drain tests it before calling.
  CancelFunc stop_cycle;

  std::shared_ptr<WorkspaceVolumes> workspace_volumes = std::make_shared<WorkspaceVolumes>();
  std::shared_ptr<AttemptGate> gate = std::make_shared<AttemptGate>();
  // Declared last so that it is destroyed first: its destructor waits for the lease threads, which
  // still use the members above.
  LeaseTasks leases;
};

// ---- records ----

OrderedJson ActiveTaskInfoJson(const ActiveTaskInfo& t) {
  OrderedJson j = OrderedJson::object();
  j["attemptId"] = t.attempt_id;
  j["runId"] = t.run_id;
  j["nodeId"] = t.node_id;
  j["image"] = t.image;
  j["startedAt"] = FormatRFC3339Nano(t.started_at);
  return j;
}

OrderedJson WorkLoopStatsJson(const WorkLoopStats& s) {
  OrderedJson j = OrderedJson::object();
  j["concurrency"] = s.concurrency;
  j["concurrencyMax"] = s.concurrency_max;
  j["activeWorkers"] = s.active_workers;
  OrderedJson tasks = OrderedJson::array();
  for (const auto& t : s.active_tasks) tasks.push_back(ActiveTaskInfoJson(t));
  j["activeTasks"] = std::move(tasks);
  return j;
}

bool WorkLoopHealth::Healthy(SysTime now) const {
  if (!alive) return false;
  // With leases active, an old poll time is no sign of a stall: once all slots are taken the loop
  // waits for a free one and does not poll. A loop that has not polled yet is still starting.
  if (last_poll_at == SysTime{} || active_leases > 0) return true;
  return now - last_poll_at <= kPollStaleness;
}

bool WorkLoopHealth::SignalHealthy(SysTime now) const {
  // No subscriber, or one that has received nothing yet, counts as healthy. After the first
  // signal, an age equal to the limit is already unhealthy, unlike the poll check.
  if (!signal_subscriber || signal_subscriber->LastReceivedAt == SysTime{}) return true;
  return now - signal_subscriber->LastReceivedAt < kSignalStaleness;
}

OrderedJson WorkLoopHealthJson(const WorkLoopHealth& h) {
  OrderedJson j = OrderedJson::object();
  j["alive"] = h.alive;
  // The zero time as Go writes it, for a loop that never polled.
  j["lastPollAt"] = h.last_poll_at == SysTime{} ? std::string("0001-01-01T00:00:00Z") : FormatRFC3339Nano(h.last_poll_at);
  j["activeLeases"] = h.active_leases;
  if (h.signal_subscriber) j["signalSubscriber"] = SignalHealthJson(*h.signal_subscriber);
  return j;
}

// ---- pure pieces ----

bool isLikelyLocalControlPlane(std::string_view rawURL) {
  std::string raw(TrimSpace(rawURL));
  if (raw.empty()) return false;
  auto u = ParseURL(raw);
  if (!u) return false;
  std::string host = ToLower(TrimSpace(u->Hostname()));
  if (host.empty() && raw.find("://") == std::string::npos) {
    auto v = ParseURL("http://" + raw);
    if (v) host = ToLower(TrimSpace(v->Hostname()));
  }
  // The "127." prefix takes in the rest of the loopback range, such as 127.0.1.1. NewWorkLoop uses
  // the answer to choose the default metrics interval.
  return host == "localhost" || host == "0.0.0.0" || host == "::1" || host == "127.0.0.1" ||
         host.starts_with("127.") || host == "controlplane" || host == "host.docker.internal" ||
         host.ends_with(".local");
}

// Turns a failed poll into the delay before the next one and the backoff to pass in next time. The
// caller keeps the backoff, so this function holds no state.
LeaseRetryDelay LeaseRetryDelayForError(const Error& err, Duration backoff, Duration fallback,
                                        const WorkLoopOptions& opts) {
  // An HTTP answer decides by its status alone; other errors by their text.
  bool limited = false;
  Duration server{0};
  if (const auto* h = err.As<HTTPStatusError>(); h != nullptr) {
    limited = h->StatusCode == 429;
    server = h->RetryAfter;
  } else {
    limited = IsRateLimited(err);
  }
  if (!limited) {
    // An error that is not a rate limit also resets the backoff to its initial value. A fallback
    // of zero or less becomes 2 seconds, so the loop cannot spin on errors.
    return {fallback > Duration(0) ? fallback : Duration(2s), opts.rate_limit_initial, false};
  }
  const Duration lo = opts.rate_limit_server_min, hi = opts.rate_limit_max;
  // A delay named by the server wins over our own backoff, but both are held within limits.
  // std::clamp needs its lower bound not above the upper one, so neither rate_limit_server_min nor
  // rate_limit_initial may exceed rate_limit_max.
  Duration delay = server > Duration(0) ? std::clamp(server, lo, hi) : std::clamp(backoff, opts.rate_limit_initial, hi);
  // The next backoff doubles the delay just chosen: with an initial 1 s and a maximum of 5 s,
  // repeated limits wait 1, 2, 4, 5 and 5 s. A server delay feeds the doubling as well.
  return {delay, std::min(delay * 2, hi), true};
}

// ---- construction ----

WorkLoop::WorkLoop(Config cfg, WorkLoopOptions opts)
    : cfg_(std::move(cfg)), opts_(std::move(opts)), state_(std::make_shared<State>()) {}

// Lease threads hold a plain pointer to the state, so the loop must not go away before they end.
WorkLoop::~WorkLoop() { state_->leases.Wait(); }

Result<std::shared_ptr<WorkLoop>> NewWorkLoop(const Config& cfg, WorkLoopOptions opts) {
  std::string url(TrimSpace(cfg.ControlPlaneURL));
  if (url.empty()) return Fail("CONTROLPLANE_URL not set");
  auto client = NewClient(url, opts.client_http);
  if (!client) return Fail(client.error());
  auto& c = **client;
  std::string project(TrimSpace(cfg.RunnerProjectID));
  c.SetRunnerProjectID(project == "default" ? "*" : project);
  c.SetRunnerMetadata(cfg.RunnerPoolName, cfg.RunnerCapacity);
  if (cfg.Concurrency > 0) c.SetCapacity(cfg.Concurrency);
  c.SetRunnerRuntimeMetadata(cfg.RunnerVersion, cfg.ExecutionMode, cfg.Capabilities,
                             std::optional<StringMap>(cfg.Labels), cfg.AcceptingWork);
  auto protocol = NormalizeMetricsExportProtocol(cfg.MetricsExportProtocol);
  c.SetMetricsExportProtocol(protocol ? *protocol : std::string(kMetricsProtocolJSON));
  c.SetControlPlaneToken(TrimSpace(cfg.ControlPlaneToken));

  auto pullValue = opts.env ? opts.env("RUNNER_DOCKER_PULL") : std::nullopt;
  bool pull = pullValue && *pullValue == "1";
  auto rt = opts.runtime_factory ? opts.runtime_factory(cfg.PreferPodman, pull) : NewContainerRuntime(cfg.PreferPodman, pull);
  if (!rt) return Fail(rt.error());
  opts.logger.Info("container runtime detected", {{"type", (*rt)->Type()}, {"name", (*rt)->Name()}});
  std::string bin = ContainerRuntimeBinPath(**rt);
  if (bin.empty()) {
    const ContainerRuntime& runtime = **rt;
    return Fail("unsupported runtime type: " + TypeName(typeid(runtime)));
  }

  // Labels everything the agent makes on the engine, so its clean-ups leave the user's and
  // other agents' containers and volumes alone.
  const std::string identity = AgentIdentity(cfg.StateDir);
  if (auto engine = std::dynamic_pointer_cast<EngineExecutor>(*rt)) engine->Engine().SetAgentIdentity(identity);

  std::shared_ptr<WorkLoop> w(new WorkLoop(cfg, std::move(opts)));
  w->client_ = *client;
  w->exec_ = *rt;
  w->agent_identity_ = identity;
  w->disk_ = std::make_shared<DiskManager>(bin, cfg.StateDir, cfg.DiskThresholds,
                                           DiskManagerOptions{w->opts_.logger, w->opts_.clock, identity});
  auto cache = std::make_shared<CacheManager>(bin, w->disk_, w->opts_.logger, w->opts_.clock);
  cache->SetAgentIdentity(identity);
  w->cache_ = std::move(cache);
  // Without a state directory nothing is persisted, attempts' names included.
  if (!cfg.StateDir.empty()) {
    std::shared_ptr<const EngineExecutor> engine = std::dynamic_pointer_cast<const EngineExecutor>(*rt);
    w->journal_ = std::make_shared<AttemptJournal>(AttemptJournalOptions{
        .dir = cfg.StateDir + "/" + kAttemptJournalDir,
        .engine = [engine](const Context& ctx,
                           const std::vector<std::string>& args) { return engine->Engine().run(ctx, args); },
        .log = w->opts_.logger});
  }
  w->join_code_ = std::string(TrimSpace(cfg.RunnerJoinCode));
  w->firebase_custom_token_ = std::string(TrimSpace(cfg.FirebaseCustomToken));
  if (cfg.MetricsReportEvery > Duration(0)) {
    w->metrics_every_ = cfg.MetricsReportEvery;
  } else {
    w->metrics_every_ = isLikelyLocalControlPlane(cfg.ControlPlaneURL) ? Duration(30s) : Duration(600s);
  }
  w->heartbeat_every_ = cfg.HeartbeatEvery;
  w->lease_seconds_ = cfg.LeaseSeconds > 0 ? cfg.LeaseSeconds : 120;
  return w;
}

// ---- accessors ----

WorkLoopStats WorkLoop::Stats() const {
  WorkLoopStats s;
  s.concurrency = cfg_.Concurrency;
  s.concurrency_max = cfg_.Concurrency;
  // Read before the lock is taken, so the count and the task list can differ for a moment by a
  // lease that is starting or ending.
  s.active_workers = state_->active_leases.load();
  std::lock_guard l(state_->mu);
  for (const auto& [id, t] : state_->active_tasks) s.active_tasks.push_back(t);
  return s;
}

WorkLoopHealth WorkLoop::Health() const {
  WorkLoopHealth h;
  h.alive = true;
  // Before the first poll the time stays at its zero value, which Healthy accepts and the JSON
  // writes as the year 1.
  if (int64_t ms = state_->last_poll_ms.load(); ms != 0) h.last_poll_at = SysTime(std::chrono::milliseconds(ms));
  h.active_leases = state_->active_leases.load();
  if (auto sub = signalSubscriber()) h.signal_subscriber = sub->Health();
  return h;
}

std::map<std::string, uint64_t> WorkLoop::FinishedAttempts() const {
  std::lock_guard l(state_->mu);
  return state_->finished;
}

AgentRuntimeGauges WorkLoop::RuntimeGauges() const {
  AgentRuntimeGauges g;
  g.activeLeases = state_->active_leases.load();
  if (auto sub = signalSubscriber()) {
    auto h = sub->Health();
    g.signalConnected = h.Connected;
    g.signalDriver = SignalDriverName();
    g.signalReconnects = h.ReconnectCount;
  }
  g.attemptsFinishedByStatus = FinishedAttempts();
  return g;
}

// Hands out a shared pointer, so callers use the subscriber without holding the mutex and it stays
// alive while they do.
std::shared_ptr<SignalSubscriber> WorkLoop::signalSubscriber() const {
  std::lock_guard l(state_->mu);
  return state_->subscriber;
}

// Wakes the channel that WaitForSignal waits on, so an idle loop polls at once. It has an effect
// with the SSE subscriber only; with another driver, or before one exists, it does nothing.
void WorkLoop::NotifyWorkAvailable() {
  auto sub = signalSubscriber();
  if (auto* sse = dynamic_cast<SSESignalSubscriber*>(sub.get())) sse->WorkAvailableCh().Notify();
}

std::string WorkLoop::SignalDriverName() const {
  auto sub = signalSubscriber();
  if (!sub) return "none";
  if (dynamic_cast<SSESignalSubscriber*>(sub.get()) != nullptr) return "sse";
  if (dynamic_cast<PubSubSignalSubscriber*>(sub.get()) != nullptr) return "gcp_pubsub";
  return "unknown";
}

std::string WorkLoop::ContainerRuntimeName() const { return exec_ ? exec_->Name() : "unknown"; }

std::string WorkLoop::ControlPlaneToken() const { return std::string(TrimSpace(client_->ControlPlaneToken())); }

std::string WorkLoop::FirebaseRefreshToken() const {
  std::shared_ptr<FirebaseTokenSource> src;
  {
    // The pointer is copied under the lock and asked outside it, so no token source code runs with
    // the state mutex held. The result is empty when no such source was set up.
    std::lock_guard l(state_->mu);
    src = state_->firebase;
  }
  return src ? src->RefreshToken() : "";
}

std::string WorkLoop::RunnerID() const {
  std::lock_guard l(state_->mu);
  return state_->runner_id;
}

// Stores the hook for a token source made later and also hands it to one that exists already, so
// it may be set before or during Run. The two locks are taken one after the other, not nested.
void WorkLoop::SetFirebaseRefreshTokenHook(std::function<void(const std::string&)> hook) {
  {
    std::lock_guard l(state_->hook_mu);
    state_->refresh_hook = hook;
  }
  std::shared_ptr<FirebaseTokenSource> src;
  {
    std::lock_guard l(state_->mu);
    src = state_->firebase;
  }
  if (src) src->SetOnRefreshTokenChange(std::move(hook));
}

// The main cycle copies this callback once when it starts, so a later change does not reach a
// cycle already running.
void WorkLoop::SetOnAttemptDone(std::function<void()> fn) {
  std::lock_guard l(state_->mu);
  state_->on_attempt_done = std::move(fn);
}

// Must be set before Run, which reads it right after a successful join.
void WorkLoop::SetJoinHook(JoinHook hook) {
  std::lock_guard l(state_->mu);
  state_->join_hook = std::move(hook);
}

std::shared_ptr<runner::LogRegistry> WorkLoop::LogRegistry() const {
  std::lock_guard l(state_->mu);
  return state_->log_registry;
}

// Like the attempt callback, the registry is read once at the start of the main cycle; leases of a
// running cycle keep the earlier one.
void WorkLoop::SetLogRegistry(std::shared_ptr<runner::LogRegistry> registry) {
  std::lock_guard l(state_->mu);
  state_->log_registry = std::move(registry);
}

// ---- registration publication ----

void WorkLoop::PublishRegistrationResult(std::optional<RegistrationInfo> info, std::optional<Error> err) {
  // The first result wins and later calls are ignored, so a failure published on one Run is not
  // replaced by another.
  std::call_once(registration_once_, [&] {
    {
      std::unique_lock l(registration_mu_);
      registration_info_ = std::move(info);
      registration_err_ = std::move(err);
    }
    // Closed only after the result is stored, so a waiter that sees it closed also finds the
    // values.
    registration_done_.Close();
  });
}

Result<RegistrationInfo> WorkLoop::WaitForRegistration(const Context& ctx) const {
  registration_done_.Recv(ctx);  // returns once closed, or when ctx ends
  // Asks whether the channel is closed, not whether ctx ended: if both happened, the caller still
  // gets the registration result.
  if (!registration_done_.Closed()) return Fail(ContextErr(ctx));
  std::shared_lock l(registration_mu_);
  if (registration_err_) return Fail(*registration_err_);
  if (!registration_info_) return Fail("work loop registration tracking not initialized");
  return *registration_info_;
}

// ---- start ----

Status WorkLoop::ExchangeJoinCodeIfConfigured(const Context& ctx) {
  std::string code(TrimSpace(join_code_));
  // Without a code there is nothing to exchange, and that counts as success.
  if (code.empty()) return {};
  auto b = client_->JoinWithCode(ctx, code);
  // The code is still kept at this point, so a later Run can try it again. It is cleared only
  // after the exchange has worked.
  if (!b) return Fail(b.error());
  AgentJoinBootstrap joined = *b;
  joined.RunnerToken = std::string(TrimSpace(joined.RunnerToken));
  joined.ProjectID = std::string(TrimSpace(joined.ProjectID));
  joined.FirebaseCustomToken = std::string(TrimSpace(joined.FirebaseCustomToken));
  // Has to precede registration, so that those calls go out with the token and project received
  // from the join.
  client_->SetControlPlaneToken(joined.RunnerToken);
  client_->SetRunnerProjectID(joined.ProjectID);
  const auto& d = joined.RunnerDefaults;
  client_->ApplyRunnerDefaults(d.PoolName, d.ExecutionMode, d.Capabilities, d.Labels);
  join_code_.clear();
  if (!joined.FirebaseCustomToken.empty()) firebase_custom_token_ = joined.FirebaseCustomToken;
  opts_.logger.Info("runner joined via join code",
                    {{"project_id", joined.ProjectID},
                     {"firebase_custom_token_provided", !joined.FirebaseCustomToken.empty()}});
  // The code is spent: the host keeps the new identity before anything else can fail.
  JoinHook hook;
  {
    // The hook is copied and then called without the lock, so it may call back into this object's
    // accessors.
    std::lock_guard l(state_->mu);
    hook = state_->join_hook;
  }
  if (hook) hook(joined);
  return {};
}

// Works on its own copy of the configuration, where non-empty values from the control plane
// replace local ones. Credentials come from one of three places: none for an emulator, a
// Firebase-backed exchange when all three identity fields are present, or the client's defaults.
Result<std::shared_ptr<SignalSubscriber>> WorkLoop::InitPubSubSignalSubscriber(const Context& ctx, Config copy) {
  auto signals = client_->WorkSignalBootstrap();
  if (std::string p(TrimSpace(signals.PubSubProject)); !p.empty()) copy.WorkSignalPubSubProjectID = p;
  if (std::string s(TrimSpace(signals.PubSubSubscription)); !s.empty()) copy.WorkSignalPubSubSubscription = s;
  if (std::string c(TrimSpace(client_->PipelinePubSubBootstrap().CancelSubscription)); !c.empty()) {
    copy.CancelPubSubSubscriptionID = c;
  }
  auto emulator = opts_.env ? opts_.env("PUBSUB_EMULATOR_HOST") : std::nullopt;
  std::string emulatorHost = emulator ? std::string(TrimSpace(*emulator)) : "";
  auto wif = client_->WIFBootstrap();
  if (!emulatorHost.empty()) {
    opts_.logger.Info("Pub/Sub emulator detected — skipping WIF credential exchange", {{"emulator_host", emulatorHost}});
  } else if (!TrimSpace(wif.ProjectNumber).empty() && !TrimSpace(wif.PoolID).empty() &&
             !TrimSpace(wif.ProviderID).empty()) {
    std::string apiKey(TrimSpace(wif.FirebaseAPIKey));
    if (apiKey.empty()) apiKey = std::string(TrimSpace(copy.FirebaseAPIKey));
    if (apiKey.empty()) return Fail("WIF configured but no Firebase API key available");
    std::string refresh(TrimSpace(copy.FirebaseRefreshToken));
    // Either token will do. When both exist the refresh token is used and the custom token is left
    // aside.
    if (refresh.empty() && firebase_custom_token_.empty()) {
      return Fail("WIF configured but no Firebase custom token or refresh token available");
    }
    FirebaseTokenSourceOptions fo;
    fo.APIKey = apiKey;
    if (!refresh.empty()) {
      fo.RefreshToken = refresh;
    } else {
      fo.CustomToken = firebase_custom_token_;
    }
    fo.clock = opts_.clock;
    fo.logger = opts_.logger;
    {
      // Picks up a hook set before this source existed; one set later reaches the source through
      // the setter.
      std::lock_guard l(state_->hook_mu);
      fo.OnRefreshToken = state_->refresh_hook;
    }
    auto firebase = std::make_shared<FirebaseTokenSource>(std::move(fo));
    auto ts = NewWIFTokenSource(ctx, firebase, std::string(TrimSpace(wif.ProjectNumber)),
                                std::string(TrimSpace(wif.PoolID)), std::string(TrimSpace(wif.ProviderID)), "");
    if (!ts) return Fail(Wrap(ts.error(), "create WIF token source"));
    copy.PubSubTokenSource = *ts;
    {
      // Published only after the exchange source was created, so a failure above leaves no token
      // source in the state.
      std::lock_guard l(state_->mu);
      state_->firebase = firebase;
    }
    opts_.logger.Info("WIF credential exchange configured for Pub/Sub",
                      {{"wif_pool", wif.PoolID},
                       {"wif_provider", wif.ProviderID},
                       {"pubsub_project", copy.WorkSignalPubSubProjectID},
                       {"pubsub_subscription", copy.WorkSignalPubSubSubscription}});
  }
  // Without workload identity the Pub/Sub client uses the default credentials.
  PubSubSignalSubscriberOptions pubsubOpts = opts_.pubsub;
  // An emulator host given in the options takes precedence over the environment variable.
  if (!emulatorHost.empty() && !pubsubOpts.Client.EmulatorHost) pubsubOpts.Client.EmulatorHost = emulatorHost;
  auto sub = NewPubSubSignalSubscriber(ctx, copy, std::move(pubsubOpts));
  if (!sub) return Fail(Wrap(sub.error(), "create pubsub signal subscriber"));
  return std::shared_ptr<SignalSubscriber>(std::move(*sub));
}

Status WorkLoop::InitSignalSubscriber(const Context& ctx) {
  // A subscriber left from an earlier call is kept, which makes a repeated call harmless.
  if (signalSubscriber()) return {};
  std::string driver = ToLower(TrimSpace(client_->WorkSignalBootstrap().Driver));
  std::string configured = ToLower(TrimSpace(cfg_.WorkSignalDriver));
  // The local setting overrides the control plane's choice unless it is empty or "none". With
  // "gcp_pubsub" from the server, a local "sse" gives SSE and a local "none" leaves Pub/Sub.
  if (!configured.empty() && configured != "none") driver = configured;
  std::shared_ptr<SignalSubscriber> sub;
  if (driver == "gcp_pubsub") {
    auto s = InitPubSubSignalSubscriber(ctx, cfg_);
    if (!s) return Fail(s.error());
    sub = std::move(*s);
  } else {
    if (driver != "sse") opts_.logger.Warn("unknown or empty signal driver; defaulting to SSE", {{"driver", driver}});
    Config copy = cfg_;
    copy.WorkSignalSSERunnerID = RunnerID();
    // The identity may have changed at a join: the stream goes out with the current one.
    copy.ControlPlaneToken = client_->ControlPlaneToken();
    // The callback keeps its own copy of the client pointer instead of using this object, and
    // reads the token anew on each call, so a changed token is picked up.
    auto client = client_;
    sub = std::make_shared<SSESignalSubscriber>(std::move(copy), [client] { return client->ControlPlaneToken(); },
                                                opts_.sse);
  }
  std::lock_guard l(state_->mu);
  state_->subscriber = std::move(sub);
  return {};
}

void WorkLoop::deregisterRunner() {
  std::string id(TrimSpace(RunnerID()));
  // An empty id means registration did not happen, so there is nothing to undo.
  if (id.empty()) return;
  // The loop's context has ended by now: the call gets a limit of its own.
  auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.deregister_timeout);
  CancelOnExit guard(cancel);
  if (auto st = client_->DeregisterRunner(ctx, id); st) {
    opts_.logger.Info("runner deregistered", {{"runner_id", id}});
  } else {
    opts_.logger.Warn("runner deregistration failed", {{"runner_id", id}, {"error", st.error()}});
  }
}

void WorkLoop::ShutdownCleanup() {
  if (!disk_) return;
  // As with deregistration, this runs after the loop's context may have ended, so it needs a
  // context and a time limit of its own.
  auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.shutdown_cleanup_timeout);
  CancelOnExit guard(cancel);
  if (auto st = disk_->CleanupOnShutdown(ctx); !st) opts_.logger.Warn("shutdown cleanup failed", {{"error", st.error()}});
}

Status WorkLoop::Run(const Context& ctx) {
  if (auto st = ExchangeJoinCodeIfConfigured(ctx); !st) {
    PublishRegistrationResult(std::nullopt, st.error());
    return st;
  }
  std::string runnerID = RunnerID();
  if (runnerID.empty()) {
    auto id = client_->RegisterRunner(ctx);
    if (!id) {
      PublishRegistrationResult(std::nullopt, id.error());
      return Fail(id.error());
    }
    runnerID = *id;
    {
      std::lock_guard l(state_->mu);
      state_->runner_id = runnerID;
    }
    opts_.logger.Info("runner registered", {{"runner_id", runnerID}});
  }
  auto signals = client_->WorkSignalBootstrap();
  PublishRegistrationResult(RegistrationInfo{runnerID, signals.Driver, signals.PubSubProject, signals.PubSubTopic,
                                             signals.PubSubSubscription},
                            std::nullopt);

  // From here on every way out closes the subscriber (if any) and deregisters.
  std::shared_ptr<SignalSubscriber> sub;
  auto closeSubscriber = [&sub, this] {
    if (!sub) return;
    if (auto st = sub->Close(); !st) opts_.logger.Warn("signal subscriber close failed", {{"error", st.error()}});
  };
  if (auto st = InitSignalSubscriber(ctx); !st) {
    opts_.logger.Error("signal subscriber init failed", {{"error", st.error()}});
    deregisterRunner();
    return Fail(Wrap(st.error(), "signal subscriber init failed (re-login may be required)"));
  }
  sub = signalSubscriber();

  auto [subCtx, cancelSub] = WithCancel(ctx);
  TaskGroup subTask;
  subTask.Go("signal-sub", [sub, subCtx, this] {
    if (auto st = sub->Run(subCtx); !st && !IsContextError(st.error()) && !subCtx.Done()) {
      opts_.logger.Warn("signal subscriber stopped", {{"error", st.error()}});
    }
  });

  BackgroundTasks bg(BackgroundOptions{.client = client_,
                                       .runner_id = runnerID,
                                       .runtime_type = exec_->Type(),
                                       .engine_bin = ContainerRuntimeBinPath(*exec_),
                                       .agent_identity = agent_identity_,
                                       .workspace_volumes = state_->workspace_volumes,
                                       .gate = state_->gate,
                                       .log = opts_.logger});
  StopFunc stopHeartbeat = bg.StartHeartbeatLoop(ctx, heartbeat_every_);
  StopFunc stopMetrics = bg.StartMetricsLoop(ctx, metrics_every_);
  StopFunc stopCleanup = bg.StartVolumeCleanupLoop(ctx, opts_.volume_cleanup_every);

  opts_.logger.Info("runner intervals configured", {{"runner_id", runnerID},
                                                    {"heartbeat_every", heartbeat_every_},
                                                    {"metrics_every", metrics_every_},
                                                    {"signal_driver", SignalDriverName()}});
  // What attempts of a killed run made, by its journal: only names this agent made, so another
  // agent sharing the engine keeps its secrets and containers. Each entry logs what became of it.
  if (journal_) (void)journal_->RemoveDeadRunLeftovers(ctx);
  // A one-job runner's idle limit ends the cycle as a drain would: a poll under way still runs
  // what it brings.
  const bool idleLimit = cfg_.Ephemeral && cfg_.EphemeralIdleTimeout > Duration::zero();
  auto [cycleCtx, stopCycle] = idleLimit ? WithTimeout(ctx, cfg_.EphemeralIdleTimeout) : WithCancel(ctx);
  {
    std::lock_guard l(state_->mu);
    state_->stop_cycle = stopCycle;
    if (state_->drain_requested) stopCycle();
  }
  Status result = MainCycle(ctx, cycleCtx);
  stopCycle();

  deregisterRunner();
  stopCleanup();
  stopMetrics();
  stopHeartbeat();
  cancelSub();
  subTask.Wait();
  closeSubscriber();
  return result;
}

// ---- main cycle ----

Status WorkLoop::WaitForSignal(const Context& ctx) {
  auto sub = signalSubscriber();
  if (!sub) return Fail("no signal subscriber configured");
  int i = WaitFirst(ctx, {&sub->WorkAvailableCh()}, opts_.signal_watchdog);
  if (i == kWaitDone) return Fail(ContextErr(ctx));
  // A timeout is reported and then treated like a signal, so work is still found when a
  // notification was lost.
  if (i == kWaitTimeout) {
    opts_.logger.Warn("signal staleness watchdog fired; forcing poll", {{"timeout", opts_.signal_watchdog}});
  }
  return {};
}

void WorkLoop::Drain() {
  {
    std::lock_guard l(state_->mu);
    state_->drain_requested = true;
  }
  EndCycle();
}

void WorkLoop::EndCycle() {
  CancelFunc stop;
  {
    std::lock_guard l(state_->mu);
    stop = state_->stop_cycle;
  }
  if (stop) stop();
}

Status WorkLoop::MainCycle(const Context& ctx, const Context& cycle) {
  const int64_t concurrency = std::max<int64_t>(1, cfg_.Concurrency);
  opts_.logger.Info("work loop started", {{"concurrency", concurrency}});
  const std::string runnerID = RunnerID();

  LeaseEnv env;
  env.client = client_;
  env.runtime_client = client_;
  env.runner_id = runnerID;
  env.exec = exec_;
  env.cache = cache_;
  env.journal = journal_;
  env.project_id = cfg_.RunnerProjectID;
  env.memory_limit_mb = cfg_.ContainerMemoryLimitMB;
  env.max_log_bytes = cfg_.MaxLogBytes;
  env.lease_seconds = lease_seconds_;
  env.subscriber = signalSubscriber();
  env.log_registry = LogRegistry();
  env.record_workspace_volume = [vols = state_->workspace_volumes](const std::string& run, const std::string& vol) {
    vols->Record(run, vol);
  };
  {
    std::lock_guard l(state_->mu);
    env.on_attempt_done = state_->on_attempt_done;
  }
  env.on_finished = [state = state_](const std::string& status) {
    std::lock_guard l(state->mu);
    ++state->finished[status];
  };
  env.opts = opts_.lease;
  env.log = opts_.logger;
  env.clock = opts_.clock;

  // Slots: a token is put in before each poll and taken out after a failed or empty poll, or by
  // the lease task when it ends.
  Chan<bool> slots(static_cast<size_t>(concurrency));
  auto drain = [&](bool cleanup) -> Status {
    state_->leases.Wait();
    // Every shutdown path cleans volumes, not only the one noticed at the top of the cycle.
    if (cleanup) ShutdownCleanup();
    return Fail(ContextErr(ctx));
  };
  // A graceful drain: the attempts under way finish and report under ctx, unless it ends first.
  // A one-job runner's cycle ends after its lease or when idle; the end is a drain's all the same.
  bool leasedOne = false;
  auto finishAttempts = [&]() -> Status {
    bool drainAsked = false;
    {
      std::lock_guard l(state_->mu);
      drainAsked = state_->drain_requested;
    }
    const bool oneJobEnd = cfg_.Ephemeral && !drainAsked;
    if (oneJobEnd && !leasedOne) {
      opts_.logger.Info("one-job runner idle; ending",
                        {{"runner_id", runnerID}, {"idle_timeout", cfg_.EphemeralIdleTimeout}});
    } else if (!oneJobEnd) {
      opts_.logger.Info("drain started",
                        {{"runner_id", runnerID}, {"attempts", static_cast<int64_t>(state_->active_leases.load())}});
    }
    state_->leases.Wait();
    ShutdownCleanup();
    if (ctx.Done()) return Fail(ContextErr(ctx));
    opts_.logger.Info(oneJobEnd ? "one-job runner finished" : "drain finished", {{"runner_id", runnerID}});
    return {};
  };
  Duration backoff = opts_.rate_limit_initial;
  while (true) {
    state_->leases.Reap();
    if (ctx.Done()) return drain(true);
    if (cycle.Done()) return finishAttempts();
    if (!slots.Send(cycle, true)) continue;

    // The poll under way finishes under ctx: a lease it brings is run, not dropped.
    auto polled = client_->Poll(ctx, runnerID, lease_seconds_);
    state_->last_poll_ms.store(UnixMillis(opts_.clock->Now()));
    if (!polled) {
      slots.TryRecv();
      if (ctx.Done()) continue;
      auto d = LeaseRetryDelayForError(polled.error(), backoff, opts_.poll_error_delay, opts_);
      backoff = d.next_backoff;
      ProcessCounters().CountPoll(d.rate_limited ? PollResult::kRateLimited : PollResult::kError);
      if (d.rate_limited) {
        opts_.logger.Warn("lease rate limited; backing off",
                          {{"runner_id", runnerID}, {"delay", d.delay}, {"error", polled.error()}});
      } else {
        opts_.logger.Error("lease error", {{"error", polled.error()}});
      }
      cycle.Sleep(d.delay);
      continue;
    }
    backoff = opts_.rate_limit_initial;
    ProcessCounters().CountPoll(polled->has_value() ? PollResult::kLease : PollResult::kEmpty);
    if (polled->has_value()) {
      StartLease(ctx, **polled, env, slots);
      if (cfg_.Ephemeral) {
        // Before the loop comes round to another poll: polls run one after another on this
        // thread, so with the cycle ended here none can follow, whatever the free slots or the
        // signals that arrive.
        leasedOne = true;
        opts_.logger.Info("one-job runner leased its attempt; no more polls",
                          {{"runner_id", runnerID}, {"attempt_id", (*polled)->AttemptID}});
        EndCycle();
      }
      continue;
    }
    slots.TryRecv();
    if (auto st = WaitForSignal(cycle); !st) {
      if (ctx.Done()) return drain(true);
      if (cycle.Done()) continue;
      state_->leases.Wait();
      return st;
    }
  }
}

void WorkLoop::StartLease(const Context& ctx, const Lease& l, const LeaseEnv& env, Chan<bool>& slots) {
  opts_.logger.Info("leased work", {{"attempt_id", l.AttemptID},
                                    {"run_id", l.RunID},
                                    {"node_id", l.NodeID},
                                    {"image", l.Image},
                                    {"active_workers", static_cast<uint64_t>(slots.Size())}});
  state_->active_leases.fetch_add(1);
  {
    std::lock_guard g(state_->mu);
    state_->active_tasks[l.AttemptID] = {l.AttemptID, l.RunID, l.NodeID, l.Image, opts_.clock->Now()};
  }
  state_->leases.Go("lease", [state = state_.get(), ctx, l, &env, &slots, leased_at = SteadyNow()] {
    // Held from the start through the clean-up, so a volume sweep or prune never runs under it.
    if (auto hold = state->gate->Enter(ctx); hold) ExecuteLease(ctx, l, env, leased_at);
    {
      std::lock_guard g(state->mu);
      state->active_tasks.erase(l.AttemptID);
    }
    state->active_leases.fetch_sub(1);
    slots.TryRecv();
  });
}

}  // namespace pellora::runner
