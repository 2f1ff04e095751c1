// The agent-facing API: routing, recording, faults, authentication and the handlers.
#include <algorithm>
#include <charconv>

#include <openssl/crypto.h>

#include "base/text.h"
#include "base/url.h"
#include "tools/devcp/internal.h"

namespace pellora::devcp {

namespace {

// Beyond this count Record drops the oldest request for each new one.
constexpr size_t kMaxRecorded = 10000;
// Bodies of log flushes and uploads are large: the record is bounded by bytes as well.
constexpr size_t kMaxRecordedBytes = 64 << 20;

// Used both when a request is added and when it is dropped, so the two results must agree or the
// running total drifts. The fields counted here must therefore stay unchanged once recorded;
// FinishRecord writes only status and faulted, which are not counted.
size_t RecordedBytes(const RecordedRequest& r) {
  size_t n = r.path.size() + r.query.size() + r.body.size();
  for (const auto& [k, v] : r.headers) n += k.size() + v.size();
  return n;
}
const char* const kRunnerTokenHeader = "x-tarv-runner-token";

// Makes configured paths match literally: "/v1.0/poll" becomes "/v1\.0/poll", so the dot no longer
// matches any character.
std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (std::string_view(".^$|()[]{}*+?\\").find(ch) != std::string_view::npos) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// Accepts the scheme in any letter case. A missing header, another scheme or "Bearer" with nothing
// after it gives "".
std::string BearerToken(const ServerRequest& req) {
  const std::string raw = req.Header("Authorization");
  std::string_view v = TrimSpace(raw);
  if (v.size() > 7 && ToLower(v.substr(0, 7)) == "bearer ") return std::string(TrimSpace(v.substr(7)));
  return "";
}

// Parses a positive decimal integer; nullopt for anything else.
std::optional<int64_t> PositiveInt(std::string_view s) {
  s = TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks are needed: "12x" parses as 12 but stops before the end, and a number too large
  // for int64_t is reported only through ec.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// A JSON object body, or a 400 answer.
std::optional<Json> ObjectBody(Call& c) {
  auto j = ParseJson(c.req.body);
  if (!j) {
    ReplyError(c.res, 400, "invalid JSON body: " + j.error().Text());
    return std::nullopt;
  }
  // Arrays, strings and numbers are valid JSON too, but the handlers look fields up by key.
  if (!j->is_object()) {
    ReplyError(c.res, 400, "JSON body must be an object");
    return std::nullopt;
  }
  return std::move(*j);
}

// Keeps three outcomes apart: a missing or null field gives an empty optional, an array of strings
// gives a list, which may be empty, and anything else is an error naming the field.
Result<std::optional<std::vector<std::string>>> StringList(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  if (!it->is_array()) return Fail(Errorf("field \"{}\" must be an array of strings", key));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(Errorf("field \"{}\" must be an array of strings", key));
    out.push_back(v.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Has the same three outcomes as StringList. Values are not converted, so {"gpus": 2} is refused
// while {"gpus": "2"} is taken.
Result<std::optional<std::map<std::string, std::string>>> StringMap(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::map<std::string, std::string>>();
  if (!it->is_object()) return Fail(Errorf("field \"{}\" must be an object of strings", key));
  std::map<std::string, std::string> out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e->is_string()) return Fail(Errorf("field \"{}\" must be an object of strings", key));
    out[e.key()] = e->get<std::string>();
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

// A missing or malformed value falls back to the default instead of failing the request. Larger
// values are cut to the maximum, so 9000 with a maximum of 3600 gives 3600; the comparison is made
// in 64 bits so that the cast cannot overflow.
int LeaseSecondsFrom(const ServerRequest& req, const Options& o) {
  auto v = PositiveInt(req.Param("leaseSeconds"));
  if (!v) return o.default_lease_seconds;
  return static_cast<int>(std::min<int64_t>(*v, o.max_lease_seconds));
}

}  // namespace

void ReplyJson(ServerResponse& res, int status, const OrderedJson& j) {
  res.status = status;
  res.SetContent(DumpJson(j), "application/json");
}

void ReplyError(ServerResponse& res, int status, std::string_view message) {
  OrderedJson j;
  j["error"] = std::string(message);
  ReplyJson(res, status, j);
}

// ---------------------------------------------------------------- routing

void DevControlPlane::Impl::AddRoute(std::vector<Route>& table, std::string method, const std::string& tmpl,
                                     Handler h) {
  // Turns a path template into a regex: "/api/runs/{runId}/attempts" becomes
  // "/api/runs/([^/]+)/attempts" with names {"runId"}. The order of names follows the order of the
  // groups, which is how Dispatch pairs them.
  Route r;
  r.method = std::move(method);
  r.h = h;
  std::string re;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    size_t close = open == std::string::npos ? std::string::npos : tmpl.find('}', open);
    // Without a complete {name} ahead, the rest of the template is literal text.
    if (close == std::string::npos) {
      re += RegexEscape(tmpl.substr(i));
      break;
    }
    re += RegexEscape(tmpl.substr(i, open - i));
    // A parameter is one non-empty path segment, so "/api/runs/{runId}" matches neither
    // "/api/runs/" nor "/api/runs/x/attempts".
    re += "([^/]+)";
    r.names.push_back(tmpl.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  r.re = std::regex(re);
  table.push_back(std::move(r));
}

// Dispatch tries the routes in the order added here and the first match on path and method wins.
// It reads the tables without a lock, so they must be complete before requests are served.
void DevControlPlane::Impl::BuildRoutes() {
  const Paths& p = o.paths;
  auto& t = routes;
  AddRoute(t, "POST", "/api/agents/join", &Impl::HJoin);
  std::vector<std::string> reg = {p.register_path, "/api/agents/register", "/api/runners/register"};
  // The configured register path may equal one of the built-in ones; the set keeps the same route
  // from being added twice.
  std::set<std::string> seen;
  for (const auto& path : reg) {
    if (seen.insert(path).second) AddRoute(t, "POST", path, &Impl::HRegister);
  }
  AddRoute(t, "POST", p.heartbeat, &Impl::HHeartbeat);
  AddRoute(t, "POST", p.metrics, &Impl::HMetrics);
  AddRoute(t, "POST", p.otlp_metrics, &Impl::HMetricsOTLP);
  AddRoute(t, "POST", p.poll, &Impl::HPoll);
  AddRoute(t, "POST", p.report, &Impl::HReport);
  AddRoute(t, "POST", p.presign, &Impl::HPresign);
  AddRoute(t, "POST", "/api/runners/{runnerId}/attempts/{attemptId}/renew-lease", &Impl::HRenew);
  AddRoute(t, "POST", "/api/runners/{runnerId}/attempts/{attemptId}/logs", &Impl::HLogPush);
  AddRoute(t, "POST", "/api/runners/{runnerId}/attempts/{attemptId}/logs/flush", &Impl::HLogFlush);
  AddRoute(t, "GET", "/api/runners/{runnerId}/attempts/{attemptId}", &Impl::HAttemptStatus);
  AddRoute(t, "DELETE", "/api/runners/{runnerId}", &Impl::HDeregister);
  AddRoute(t, "PUT", "/uploads/{uploadId}", &Impl::HUpload);
  AddRoute(t, "GET", "/healthz", &Impl::HHealth);
  AddRoute(t, "GET", "/readyz", &Impl::HHealth);
  AddRoute(t, "GET", "/api/runs", &Impl::HRuns);
  AddRoute(t, "GET", "/api/runs/{runId}", &Impl::HRun);
  AddRoute(t, "GET", "/api/runs/{runId}/attempts", &Impl::HRunAttempts);
  AddRoute(t, "POST", "/api/auth/tray/link", &Impl::HTrayLink);
  AddRoute(t, "GET", "/api/auth/me", &Impl::HMe);
  for (const char* page : {"/", "/runs", "/runs/{runId}"}) AddRoute(t, "GET", page, &Impl::HConsole);
  for (const char* page : {"/login", "/runners"}) AddRoute(t, "GET", page, &Impl::HConsoleSignIn);

  auto& a = admin_routes;
  AddRoute(a, "POST", "/admin/tasks", &Impl::AEnqueue);
  AddRoute(a, "POST", "/admin/runs", &Impl::ASeedRun);
  AddRoute(a, "GET", "/admin/runs", &Impl::ARuns);
  AddRoute(a, "GET", "/admin/runs/{runId}", &Impl::ARun);
  AddRoute(a, "GET", "/admin/attempts/{attemptId}", &Impl::AAttempt);
  AddRoute(a, "POST", "/admin/attempts/{attemptId}/cancel", &Impl::ACancel);
  AddRoute(a, "GET", "/admin/objects", &Impl::AObject);
  AddRoute(a, "GET", "/admin/runners", &Impl::ARunners);
  AddRoute(a, "POST", "/admin/join-codes", &Impl::AJoinCode);
  AddRoute(a, "GET", "/admin/requests", &Impl::ARequests);
  AddRoute(a, "DELETE", "/admin/requests", &Impl::AClearRequests);
  AddRoute(a, "POST", "/admin/faults", &Impl::AAddFault);
  AddRoute(a, "GET", "/admin/faults", &Impl::AListFaults);
  AddRoute(a, "DELETE", "/admin/faults", &Impl::AClearFaults);
  AddRoute(a, "POST", "/admin/signals/work-available", &Impl::ASignal);

  // Kept out of the tables because Serve has to answer it with an event stream instead of a
  // handler's reply. Group 1 is the runner id.
  stream_re = std::regex("/api/runners/([^/]+)/work-signals");
}

bool DevControlPlane::Impl::Dispatch(std::vector<Route>& table, const ServerRequest& req, ServerResponse& res) {
  bool path_known = false;
  // HEAD is answered like GET.
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const auto& r : table) {
    std::smatch m;
    if (!std::regex_match(req.path, m, r.re)) continue;
    path_known = true;
    if (r.method != method) continue;
    Call c{req, res, {}};
    for (size_t i = 0; i < r.names.size(); i++) c.params[r.names[i]] = m[i + 1].str();
    (this->*r.h)(c);
    return true;
  }
  if (path_known) {
    ReplyError(res, 405, "method not allowed");
  } else {
    ReplyError(res, 404, "not found");
  }
  return false;
}

// Stores a copy of the request before it is handled and returns the number under which
// FinishRecord later files the outcome. Waiters are woken already here, so they can see a request
// that has no final status yet.
uint64_t DevControlPlane::Impl::Record(const ServerRequest& req) {
  RecordedRequest r;
  r.time = o.clock->Now();
  r.method = req.method;
  r.path = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.headers = req.headers.All();
  r.body = req.body;
  r.remote = req.remote_addr;
  // Locked only after the copying, so a large body does not hold up other requests. The number is
  // taken under the same lock as the append, which keeps the deque sorted by seq.
  std::lock_guard l(mu);
  r.seq = next_seq++;
  recorded_bytes += RecordedBytes(r);
  requests.push_back(std::move(r));
  // The size check on the byte limit keeps the newest request even when it alone is over the
  // limit, so back() below always has an element.
  while (requests.size() > kMaxRecorded || (requests.size() > 1 && recorded_bytes > kMaxRecordedBytes)) {
    recorded_bytes -= RecordedBytes(requests.front());
    requests.pop_front();
  }
  ChangedLocked();
  return requests.back().seq;
}

void DevControlPlane::Impl::FinishRecord(uint64_t seq, int status, bool faulted) {
  std::lock_guard l(mu);
  // Searched from the newest end, where a request just served is most likely to be. Numbers only
  // fall from there, so meeting a smaller one means the record has already been dropped and there
  // is nothing to update.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->seq == seq) {
      it->status = status;
      it->faulted = faulted;
      break;
    }
    if (it->seq < seq) break;
  }
  ChangedLocked();
}

bool DevControlPlane::Impl::ApplyFault(const ServerRequest& req, ServerResponse& res) {
  std::optional<FaultRule> f;
  {
    std::lock_guard l(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      const FaultRule& s = it->def;
      if (s.status == 0 && s.delay <= Duration::zero()) continue;  // stream drops are taken elsewhere
      if (!s.method.empty() && s.method != req.method) continue;
      if (!PathMatches(s.path, req.path)) continue;
      f = s;
      if (s.times > 0 && --it->remaining <= 0) faults.erase(it);
      break;
    }
  }
  if (!f) return false;
  if (f->delay > Duration::zero() && !server->ServerContext().Sleep(f->delay)) {
    ReplyError(res, 503, "devcp shutting down");
    return true;
  }
  if (f->status == 0) return false;
  OrderedJson body;
  body["error"] = "injected fault";
  if (f->retry_after_seconds > 0) {
    switch (f->retry_after_form) {
      case RetryAfterForm::kHeader: res.SetHeader("Retry-After", std::to_string(f->retry_after_seconds)); break;
      case RetryAfterForm::kHttpDate:
        res.SetHeader("Retry-After", HttpDate(o.clock->Now() + std::chrono::seconds(f->retry_after_seconds)));
        break;
      case RetryAfterForm::kBody: body["retryAfterSeconds"] = f->retry_after_seconds; break;
    }
  }
  ReplyJson(res, f->status, body);
  return true;
}

// The last form is an IPv4 address mapped into IPv6, which a socket serving both families reports
// for IPv4 callers.
static bool IsLoopback(const std::string& addr) {
  return HasPrefix(addr, "127.") || addr == "::1" || HasPrefix(addr, "::ffff:127.");
}

void DevControlPlane::Impl::Serve(const ServerRequest& req, ServerResponse& res) {
  std::smatch sm;
  if (req.method == "GET" && std::regex_match(req.path, sm, stream_re)) {
    if (!StreamRefused(req, res, sm[1].str())) {
      res.StartEventStream(
          [this](const ServerRequest& r, EventStreamWriter& w, const Context& ctx) { ServeStream(r, w, ctx); });
    }
    return;
  }
  auto start = SteadyNow();
  bool admin = req.path == "/admin" || HasPrefix(req.path, "/admin/");
  if (admin) {
    std::string want(TrimSpace(o.admin_token));
    std::string got(TrimSpace(req.Header("x-devcp-admin-token")));
    if (!IsLoopback(req.remote_addr)) {
      ReplyError(res, 403, "admin API is for loopback callers only");
    } else if (!want.empty() &&
               (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)) {
      ReplyError(res, 401, "invalid admin token");
    } else {
      Dispatch(admin_routes, req, res);
    }
  } else {
    uint64_t seq = Record(req);
    bool faulted = ApplyFault(req, res);
    if (!faulted) Dispatch(routes, req, res);
    FinishRecord(seq, res.status, faulted);
  }
  if (o.logger != nullptr) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - start).count();
    o.logger->Info("request", {{"method", req.method}, {"path", req.path}, {"status", res.status}, {"dur_ms", ms}});
  }
}

// ---------------------------------------------------------------- auth

std::string DevControlPlane::Impl::KnownToken(const ServerRequest& req, bool* bad) {
  *bad = false;
  std::string header(TrimSpace(req.Header(kRunnerTokenHeader)));
  std::string bearer = BearerToken(req);
  std::lock_guard l(mu);
  // One known token is enough: if the header is unknown but the bearer is known, the bearer is
  // returned and *bad is false. *bad is set only when something was sent and none of it is known.
  for (const auto& t : {header, bearer}) {
    if (!t.empty() && tokens.contains(t)) return t;
  }
  *bad = !header.empty() || !bearer.empty();
  return "";
}

// The caller must hold mu and have found the runner, since at() throws for an unknown id. The
// comparison is with the token used at registration, so a different token is refused even if devcp
// knows it.
bool DevControlPlane::Impl::RunnerAuthorized(const ServerRequest& req, const std::string& runner_id) {
  const auto& r = runners.at(runner_id);
  if (r.token.empty()) return true;
  std::string header(TrimSpace(req.Header(kRunnerTokenHeader)));
  return header == r.token || BearerToken(req) == r.token;
}

// Looks the runner up and checks its token; answers 404/401 itself. mu must not be held.
static bool CheckRunner(DevControlPlane::Impl& m, Call& c, const std::string& runner_id) {
  std::lock_guard l(m.mu);
  auto it = m.runners.find(runner_id);
  // HDeregister only sets a flag and leaves the entry in place, so a deregistered runner has to be
  // turned away here like an unknown one.
  if (it == m.runners.end() || it->second.view.deregistered) {
    ReplyError(c.res, 404, "runner not found");
    return false;
  }
  if (!m.RunnerAuthorized(c.req, runner_id)) {
    ReplyError(c.res, 401, "invalid runner token");
    return false;
  }
  return true;
}

// The attempt must exist and belong to the runner; answers 404/409 itself. mu held.
static AttemptState* OwnAttemptLocked(DevControlPlane::Impl& m, Call& c, const std::string& runner_id,
                                      const std::string& attempt_id) {
  auto it = m.attempts.find(attempt_id);
  if (it == m.attempts.end()) {
    ReplyError(c.res, 404, "attempt not found");
    return nullptr;
  }
  if (it->second.view.runner_id != runner_id) {
    ReplyError(c.res, 409, "attempt is leased to another runner");
    return nullptr;
  }
  // Points into the map, so use it only while mu is held.
  return &it->second;
}

// ---------------------------------------------------------------- stream

bool DevControlPlane::Impl::StreamRefused(const ServerRequest& req, ServerResponse& res, const std::string& runner_id) {
  // Each way out of this function finishes the record, since Serve returns without doing so for
  // streams.
  uint64_t seq = Record(req);
  if (ApplyFault(req, res)) {
    FinishRecord(seq, res.status, true);
    return true;
  }
  Call c{req, res, {}};
  if (!CheckRunner(*this, c, runner_id)) {
    FinishRecord(seq, res.status, false);
    return true;
  }
  // An accepted stream is filed as 200 before it starts, so the record does not wait for the
  // stream to end.
  FinishRecord(seq, 200, false);
  return false;
}

// Runs for the whole life of one stream. Under a single lock it takes a drop rule, queues what the
// runner missed and adds the subscriber; then it sends without the lock until the client, the
// context or the drop rule ends it, and finally removes the subscriber.
void DevControlPlane::Impl::ServeStream(const ServerRequest& req, EventStreamWriter& w, const Context& ctx) {
  std::smatch m;
  if (!std::regex_match(req.path, m, stream_re)) return;
  auto sub = std::make_shared<Subscriber>();
  sub->runner_id = m[1].str();
  // -1 means no drop rule. 0 ends the stream before even the "connected" comment, and 2 ends it
  // after the second event.
  int drop_after = -1;
  {
    std::lock_guard l(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->def.drop_after_events < 0 || !PathMatches(it->def.path, req.path)) continue;
      if (!it->def.method.empty() && it->def.method != "GET") continue;
      drop_after = it->def.drop_after_events;
      if (it->def.times > 0 && --it->remaining <= 0) faults.erase(it);
      break;
    }
    auto r = runners.find(sub->runner_id);
    if (r == runners.end()) return;
    sub->project_id = r->second.view.project_id;
    // Done before the replay so that a lease that has run out is not announced as a cancel and its
    // task counts as pending again.
    ExpireLeasesLocked();
    // What the runner may have missed while it was not connected.
    for (const auto& [id, a] : attempts) {
      if (a.view.runner_id == sub->runner_id && a.view.state == "LEASED" && a.view.cancel_requested) {
        sub->events.TrySend(CancelEvent(id, a.view.cancel_reason));
      }
    }
    for (const auto& [id, t] : tasks) {
      // One event is enough however many tasks wait: it only tells the runner to poll, and the
      // poll picks the task.
      if (t.pending && TaskMatchesLocked(t, r->second)) {
        sub->events.TrySend(WorkEvent(t.def.project_id));
        break;
      }
    }
    // Added under the lock that covered the replay. Released in between, it would let a change
    // slip through that is neither in the replay nor sent to this subscriber. Cancels were queued
    // first, so they reach the runner before the work signal.
    subscribers.push_back(sub);
    ChangedLocked();
  }
  int sent = 0;
  if (drop_after != 0 && w.Comment("connected")) {
    while (true) {
      StreamEvent ev;
      Chan<StreamEvent>::RecvCase rc(&sub->events, &ev);
      // The interval starts afresh on each pass, so a keep-alive goes out only after a full
      // interval without events. A failed write means the client is gone and ends the loop.
      int r = WaitFirst(ctx, {&rc}, o.keepalive_interval);
      if (r == kWaitDone) break;
      if (r == kWaitTimeout) {
        if (!w.Comment("keep-alive")) break;
        continue;
      }
      if (!w.Event(ev.name, ev.data)) break;
      // Only events count towards the limit, not comments. With drop_after = 1 the first event
      // raises sent to 1 and the stream ends.
      if (drop_after >= 0 && ++sent >= drop_after) break;
    }
  }
  std::lock_guard l(mu);
  // Compares pointers, so a second stream of the same runner stays subscribed.
  std::erase(subscribers, sub);
  ChangedLocked();
}

// ---------------------------------------------------------------- join and registration

void DevControlPlane::Impl::HJoin(Call& c) {
  auto body = ObjectBody(c);
  if (!body) return;
  std::string code(TrimSpace(JsonString(*body, "joinCode")));
  if (code.empty()) return ReplyError(c.res, 400, "joinCode is required");
  JoinCodeDef def;
  std::string token = "rt-" + RandomHex(24);
  {
    std::lock_guard l(mu);
    // Looking up the code, removing it and storing the token happen under one lock, so of two
    // joins racing with the same code one gets a token and the other a 401.
    auto it = join_codes.find(code);
    if (it == join_codes.end()) return ReplyError(c.res, 401, "invalid or used join code");
    // Moved out because the erase destroys the entry, while the reply is built from it after the
    // lock is released.
    def = std::move(it->second);
    join_codes.erase(it);  // one use
    // The token takes over the code's project. An empty project leaves it usable for any project
    // in HRegister.
    tokens[token] = TokenInfo{def.project_id};
    ChangedLocked();
  }
  OrderedJson j;
  j["runnerToken"] = token;
  j["projectId"] = def.project_id;
  if (!def.firebase_custom_token.empty()) j["firebaseCustomToken"] = def.firebase_custom_token;
  if (o.send_handshake) j["handshake"] = HandshakeJson();
  j["runnerDefaults"] = RunnerDefaultsJson(def.pool_name, def.execution_mode, def.capabilities, def.labels);
  ReplyJson(c.res, 200, j);
}

OrderedJson RunnerDefaultsJson(const std::string& pool_name, const std::string& execution_mode,
                               const std::vector<std::string>& capabilities,
                               const std::map<std::string, std::string>& labels) {
  OrderedJson d;
  d["poolName"] = pool_name;
  d["executionMode"] = execution_mode;
  d["capabilities"] = capabilities;
  // Starts as an object so that a runner without labels gets {} and not null.
  OrderedJson l = OrderedJson::object();
  for (const auto& [k, v] : labels) l[k] = v;
  d["labels"] = l;
  return d;
}

void DevControlPlane::Impl::HRegister(Call& c) {
  bool bad = false;
  std::string token = KnownToken(c.req, &bad);
  if (bad) return ReplyError(c.res, 401, "invalid runner token");
  if (token.empty() && o.require_runner_token) return ReplyError(c.res, 401, "runner token required");
  auto body = ObjectBody(c);
  if (!body) return;
  RunnerView v;
  auto project = JsonOptString(*body, "projectId");
  auto pool = JsonOptString(*body, "poolName");
  auto capacity = JsonOptInt(*body, "capacity");
  auto accepting = JsonOptBool(*body, "acceptingWork");
  auto version = JsonOptString(*body, "version");
  auto mode = JsonOptString(*body, "executionMode");
  auto caps = StringList(*body, "capabilities");
  auto labels = StringMap(*body, "labels");
  for (const Error* e :
       {project ? nullptr : &project.error(), pool ? nullptr : &pool.error(), capacity ? nullptr : &capacity.error(),
        accepting ? nullptr : &accepting.error(), version ? nullptr : &version.error(), mode ? nullptr : &mode.error(),
        caps ? nullptr : &caps.error(), labels ? nullptr : &labels.error()}) {
    if (e != nullptr) return ReplyError(c.res, 400, e->Text());
  }
  v.project_id = std::string(TrimSpace(project->value_or("")));
  if (v.project_id.empty()) v.project_id = "default";
  // Agents send "*" for "my token's project": it never means every project. Without a
  // token-bound project it is the default one.
  const bool any_project = v.project_id == "*";
  if (any_project) v.project_id = "default";
  v.pool_name = std::string(TrimSpace(pool->value_or("")));
  if (v.pool_name.empty()) v.pool_name = "default";
  v.capacity = static_cast<int>(capacity->value_or(1));
  if (v.capacity < 1) return ReplyError(c.res, 400, "capacity must be at least 1");
  v.accepting_work = accepting->value_or(true);
  v.version = version->value_or("");
  v.execution_mode = mode->value_or("");
  v.capabilities = caps->value_or(std::vector<std::string>{});
  v.labels = labels->value_or(std::map<std::string, std::string>{});
  v.has_token = !token.empty();
  v.registered_at = o.clock->Now();
  {
    std::lock_guard l(mu);
    if (!token.empty()) {
      const auto& bound = tokens.at(token).project_id;
      if (any_project && !bound.empty()) v.project_id = bound;
      if (!bound.empty() && bound != v.project_id) {
        return ReplyError(c.res, 403, fmt::format("runner token is not valid for project {}", Quote(v.project_id)));
      }
    }
    v.runner_id = NewIdLocked("runner");
    RunnerState rs;
    rs.view = v;
    rs.token = token;
    runners[v.runner_id] = std::move(rs);
    runner_order.push_back(v.runner_id);
    ChangedLocked();
  }
  OrderedJson j;
  OrderedJson r;
  r["id"] = v.runner_id;
  r["projectId"] = v.project_id;
  r["poolName"] = v.pool_name;
  j["runner"] = r;
  if (o.send_handshake) j["handshake"] = HandshakeJson();
  ReplyJson(c.res, 200, j);
}

void DevControlPlane::Impl::HHeartbeat(Call& c) {
  const auto& id = c.P("runnerId");
  if (!CheckRunner(*this, c, id)) return;
  // CheckRunner has released mu by now, so it is taken again for the change itself. The mutex is
  // not recursive, so the check cannot move below this line.
  std::lock_guard l(mu);
  runners.at(id).view.heartbeats++;
  ChangedLocked();
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

void DevControlPlane::Impl::HDeregister(Call& c) {
  const auto& id = c.P("runnerId");
  if (!CheckRunner(*this, c, id)) return;
  std::lock_guard l(mu);
  // Leases the runner still holds are not touched here.
  runners.at(id).view.deregistered = true;
  ChangedLocked();
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

// ---------------------------------------------------------------- leases

void DevControlPlane::Impl::HPoll(Call& c) {
  const auto& runner_id = c.P("runnerId");
  if (!CheckRunner(*this, c, runner_id)) return;
  int secs = LeaseSecondsFrom(c.req, o);
  std::string lease;
  {
    std::lock_guard l(mu);
    for (const auto& p : ExpireLeasesLocked()) BroadcastLocked(p, WorkEvent(p));
    RunnerState& r = runners.at(runner_id);
    const SteadyTime now = SteadyNow();
    if (o.min_poll_interval > Duration::zero() && r.last_poll != SteadyTime{} &&
        now - r.last_poll < o.min_poll_interval) {
      auto wait = std::chrono::ceil<std::chrono::seconds>(o.min_poll_interval - (now - r.last_poll));
      c.res.SetHeader("Retry-After", std::to_string(std::max<int64_t>(1, wait.count())));
      return ReplyError(c.res, 429, "polling too often");
    }
    r.last_poll = now;
    if (r.view.accepting_work && ActiveLeasesLocked(runner_id) < r.view.capacity) {
      for (const auto& run_id : run_order) {
        TaskState& t = tasks.at(run_id);
        if (!t.pending || !TaskMatchesLocked(t, r)) continue;
        AttemptState a;
        a.view.attempt_id = NewIdLocked("attempt");
        a.view.run_id = run_id;
        a.view.node_id = t.run.node_id;
        a.view.runner_id = runner_id;
        a.view.state = "LEASED";
        a.view.lease_seconds = secs;
        a.view.leased_at = o.clock->Now();
        a.view.leased_until = a.view.leased_at + std::chrono::seconds(secs);
        a.view.lease_json = LeaseJsonLocked(a, t);
        lease = a.view.lease_json;
        t.pending = false;
        t.run.attempt_ids.push_back(a.view.attempt_id);
        attempt_order.push_back(a.view.attempt_id);
        attempts[a.view.attempt_id] = std::move(a);
        UpdateRunStatusLocked(t);
        break;
      }
    }
    ChangedLocked();
  }
  c.res.status = 200;
  c.res.SetContent(lease.empty() ? std::string("{\"lease\":null}") : "{\"lease\":" + lease + "}", "application/json");
}

void DevControlPlane::Impl::HRenew(Call& c) {
  const auto& runner_id = c.P("runnerId");
  if (!CheckRunner(*this, c, runner_id)) return;
  int secs = LeaseSecondsFrom(c.req, o);
  std::lock_guard l(mu);
  // Run first so that a renewal arriving after the deadline finds the attempt expired and gets a
  // 409, since its task may already be with another runner.
  for (const auto& p : ExpireLeasesLocked()) BroadcastLocked(p, WorkEvent(p));
  AttemptState* a = OwnAttemptLocked(*this, c, runner_id, c.P("attemptId"));
  if (a == nullptr) return;
  if (a->view.state == "EXPIRED") return ReplyError(c.res, 409, "lease expired");
  if (a->view.state != "LEASED") return ReplyError(c.res, 409, "attempt already reported");
  a->view.lease_seconds = secs;
  // Counted from now and not added to the old deadline. A lease with 80 seconds left that is
  // renewed for 30 therefore ends sooner than before.
  a->view.leased_until = o.clock->Now() + std::chrono::seconds(secs);
  a->view.renewals++;
  ChangedLocked();
  ReplyJson(c.res, 200, OrderedJson{{"leasedUntil", FormatRFC3339Nano(a->view.leased_until)}});
}

void DevControlPlane::Impl::HAttemptStatus(Call& c) {
  const auto& runner_id = c.P("runnerId");
  if (!CheckRunner(*this, c, runner_id)) return;
  std::lock_guard l(mu);
  ExpireLeasesLocked();
  AttemptState* a = OwnAttemptLocked(*this, c, runner_id, c.P("attemptId"));
  if (a == nullptr) return;
  OrderedJson j;
  j["attemptId"] = a->view.attempt_id;
  // CANCELING is worked out here and not stored. It shows while a cancelled attempt is still
  // leased; after the report the reported state appears.
  j["status"] = a->view.cancel_requested && a->view.state == "LEASED" ? "CANCELING" : a->view.state;
  j["cancelRequested"] = a->view.cancel_requested;
  j["leasedUntil"] = FormatRFC3339Nano(a->view.leased_until);
  ReplyJson(c.res, 200, j);
}

void DevControlPlane::Impl::HReport(Call& c) {
  const auto& runner_id = c.P("runnerId");
  if (!CheckRunner(*this, c, runner_id)) return;
  auto body = ObjectBody(c);
  if (!body) return;
  auto attempt_id = JsonOptString(*body, "attemptId");
  auto status = JsonOptString(*body, "status");
  if (!attempt_id || !status) return ReplyError(c.res, 400, (!attempt_id ? attempt_id.error() : status.error()).Text());
  std::string id(TrimSpace(attempt_id->value_or("")));
  if (id.empty()) return ReplyError(c.res, 400, "attemptId is required");
  const std::string st = status->value_or("");
  if (st != "SUCCEEDED" && st != "FAILED" && st != "CANCELED") {
    return ReplyError(c.res, 400, "status must be SUCCEEDED, FAILED or CANCELED");
  }
  std::lock_guard l(mu);
  for (const auto& p : ExpireLeasesLocked()) BroadcastLocked(p, WorkEvent(p));
  AttemptState* a = OwnAttemptLocked(*this, c, runner_id, id);
  if (a == nullptr) return;
  // The task of an expired attempt has been offered again, so a late result must not count.
  if (a->view.state == "EXPIRED") return ReplyError(c.res, 409, "lease expired");
  // A repeated report is accepted and replaces the earlier state and body; report_count shows how
  // many came in.
  a->view.state = st;
  a->view.report = std::move(*body);
  a->view.report_count++;
  TaskState& t = tasks.at(a->view.run_id);
  // Only the newest attempt decides the run's status, so another report for an older one leaves it
  // alone. The list cannot be empty, because HPoll adds each attempt to its run.
  if (t.run.attempt_ids.back() == id) UpdateRunStatusLocked(t);
  ChangedLocked();
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

// ---------------------------------------------------------------- logs and artifacts

void DevControlPlane::Impl::HLogPush(Call& c) {
  const auto& runner_id = c.P("runnerId");
  if (!CheckRunner(*this, c, runner_id)) return;
  auto body = ObjectBody(c);
  if (!body) return;
  // Lines are collected here first and appended only when the whole body has passed, so one bad
  // line rejects the push and leaves the stored log unchanged.
  std::vector<LogLineView> lines;
  auto it = body->find("lines");
  if (it == body->end() || !it->is_array()) return ReplyError(c.res, 400, "field \"lines\" must be an array");
  for (const auto& ln : *it) {
    if (!ln.is_object()) return ReplyError(c.res, 400, "every line must be an object");
    auto tm = JsonOptString(ln, "time");
    auto stream = JsonOptString(ln, "stream");
    auto text = JsonOptString(ln, "text");
    if (!tm || !stream || !text) return ReplyError(c.res, 400, "line fields time, stream and text must be strings");
    lines.push_back(LogLineView{tm->value_or(""), stream->value_or(""), text->value_or("")});
  }
  auto done = JsonOptBool(*body, "done");
  if (!done) return ReplyError(c.res, 400, done.error().Text());
  std::lock_guard l(mu);
  // Only ownership is checked, not the state, so lines that arrive after the final report are
  // still kept.
  AttemptState* a = OwnAttemptLocked(*this, c, runner_id, c.P("attemptId"));
  if (a == nullptr) return;
  for (auto& ln : lines) a->view.log_lines.push_back(std::move(ln));
  a->view.log_pushes++;
  // Once set it stays set; a later push without "done" does not reopen the log.
  if (done->value_or(false)) a->view.log_done = true;
  ChangedLocked();
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

void DevControlPlane::Impl::HLogFlush(Call& c) {
  const auto& runner_id = c.P("runnerId");
  if (!CheckRunner(*this, c, runner_id)) return;
  std::lock_guard l(mu);
  AttemptState* a = OwnAttemptLocked(*this, c, runner_id, c.P("attemptId"));
  if (a == nullptr) return;
  // Replaces the previous flush instead of adding to it, and is kept apart from the pushed lines.
  a->view.flushed_log = c.req.body;
  ChangedLocked();
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

void DevControlPlane::Impl::HPresign(Call& c) {
  const auto& runner_id = c.P("runnerId");
  if (!CheckRunner(*this, c, runner_id)) return;
  auto body = ObjectBody(c);
  if (!body) return;
  struct Want {
    std::string path, content_type;
  };
  // As in HLogPush, all entries are checked before the attempt is changed. A missing or null
  // "artifacts" is no error and yields an empty list of uploads.
  std::vector<Want> wants;
  auto it = body->find("artifacts");
  if (it != body->end() && !it->is_null()) {
    if (!it->is_array()) return ReplyError(c.res, 400, "field \"artifacts\" must be an array");
    for (const auto& a : *it) {
      if (!a.is_object()) return ReplyError(c.res, 400, "every artifact must be an object");
      auto path = JsonOptString(a, "path");
      auto ct = JsonOptString(a, "contentType");
      if (!path || !ct) return ReplyError(c.res, 400, "artifact path and contentType must be strings");
      if (TrimSpace(path->value_or("")).empty()) return ReplyError(c.res, 400, "artifact path is required");
      wants.push_back(Want{path->value_or(""), ct->value_or("")});
    }
  }
  OrderedJson uploads = OrderedJson::array();
  std::lock_guard l(mu);
  AttemptState* a = OwnAttemptLocked(*this, c, runner_id, c.P("attemptId"));
  if (a == nullptr) return;
  for (const auto& w : wants) {
    ArtifactView av;
    av.path = w.path;
    av.content_type = w.content_type;
    av.bucket = "devcp-artifacts";
    // For run R, attempt A and path out/a.txt the key is R/A/out/a.txt, so attempts of one run do
    // not overwrite each other's objects.
    av.object_key = fmt::format("{}/{}/{}", a->view.run_id, a->view.attempt_id, w.path);
    std::string upload_id = RandomHex(16);
    av.upload_url = base_url + "/uploads/" + upload_id;
    // HUpload compares these headers with the request, so knowing the URL alone is not enough to
    // upload.
    av.headers["X-Devcp-Upload-Token"] = RandomHex(16);
    if (!TrimSpace(w.content_type).empty()) av.headers["Content-Type"] = std::string(TrimSpace(w.content_type));
    OrderedJson u;
    u["path"] = av.path;
    u["bucket"] = av.bucket;
    u["objectKey"] = av.object_key;
    u["uploadUrl"] = av.upload_url;
    OrderedJson h = OrderedJson::object();
    for (const auto& [k, v] : av.headers) h[k] = v;
    u["headers"] = h;
    uploads.push_back(u);
    auto& list = a->view.artifacts;
    // Presigning a path again reuses its slot. Entries are not removed or reordered here, so the
    // indexes kept by earlier uploads still point to the right artifact.
    auto same = std::find_if(list.begin(), list.end(), [&](const ArtifactView& x) { return x.path == w.path; });
    // Taken before the append, when end() gives the index the new element will have: with 2
    // artifacts it is 2. After push_back the iterator may be invalid, so the code below uses only
    // the index.
    size_t index = static_cast<size_t>(same - list.begin());
    if (same == list.end()) {
      list.push_back(std::move(av));
    } else {
      *same = std::move(av);  // earlier URLs for this path stop matching its headers
    }
    // The local JSON array has the same name as the member, hence this->.
    this->uploads[upload_id] = UploadState{a->view.attempt_id, index};
    objects[list[index].object_key] = upload_id;
  }
  ChangedLocked();
  ReplyJson(c.res, 200, OrderedJson{{"uploads", uploads}});
}

// There is no runner check here; the upload id and the presigned headers decide who may write.
void DevControlPlane::Impl::HUpload(Call& c) {
  std::lock_guard l(mu);
  auto it = uploads.find(c.P("uploadId"));
  if (it == uploads.end()) return ReplyError(c.res, 404, "unknown upload");
  ArtifactView& av = attempts.at(it->second.attempt_id).view.artifacts.at(it->second.index);
  for (const auto& [name, value] : av.headers) {
    // A missing header counts as a mismatch. Since a new presign for the path puts a new token in
    // the slot, the header issued with an older URL no longer fits.
    if (TrimSpace(c.req.Header(name.c_str())) != value) {
      return ReplyError(c.res, 403, fmt::format("header {} does not match the presigned upload", name));
    }
  }
  av.data = c.req.body;
  // Computed from the stored bytes, so data and hash agree after a repeated upload as well.
  av.sha256 = Sha256Hex(av.data);
  av.uploaded = true;
  ChangedLocked();
  c.res.status = 200;
}

// ---------------------------------------------------------------- metrics

void DevControlPlane::Impl::HMetrics(Call& c) {
  const auto& runner_id = c.P("runnerId");
  if (!CheckRunner(*this, c, runner_id)) return;
  auto body = ObjectBody(c);
  if (!body) return;
  auto it = body->find("metrics");
  if (it == body->end() || !it->is_array()) return ReplyError(c.res, 400, "field \"metrics\" must be an array");
  std::lock_guard l(mu);
  // Keeps the body exactly as received; beyond the "metrics" array check above, its contents are
  // not examined.
  runners.at(runner_id).view.metrics.push_back(MetricsReport{o.clock->Now(), "json", c.req.body});
  ChangedLocked();
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

void DevControlPlane::Impl::HMetricsOTLP(Call& c) {
  std::string runner_id =
      c.params.contains("runnerId") ? c.P("runnerId") : std::string(TrimSpace(c.req.Header("x-tarv-runner-id")));
  if (!CheckRunner(*this, c, runner_id)) return;
  if (ToLower(TrimSpace(c.req.Header("Content-Type"))) != "application/x-protobuf") {
    return ReplyError(c.res, 415, "content type must be application/x-protobuf");
  }
  std::lock_guard l(mu);
  runners.at(runner_id).view.metrics.push_back(MetricsReport{o.clock->Now(), "otlp", c.req.body});
  ChangedLocked();
  // An empty ExportMetricsServiceResponse.
  c.res.status = 200;
  c.res.SetContent("", "application/x-protobuf");
}

// ---------------------------------------------------------------- health, runs, console

void DevControlPlane::Impl::HHealth(Call& c) { ReplyJson(c.res, 200, OrderedJson{{"ok", true}}); }

// The project a runs query may see: "" for all; nullopt after answering 401.
static std::optional<std::string> RunsScope(DevControlPlane::Impl& m, Call& c) {
  bool bad = false;
  std::string token = m.KnownToken(c.req, &bad);
  if (bad || (token.empty() && m.o.require_runner_token)) {
    ReplyError(c.res, 401, "invalid runner token");
    return std::nullopt;
  }
  // Without a token there is no restriction. The same holds for a token bound to no project, whose
  // empty project id is returned below.
  if (token.empty()) return std::string();
  std::lock_guard l(m.mu);
  return m.tokens.at(token).project_id;
}

static OrderedJson RunPayload(const RunView& r) {
  OrderedJson j;
  j["id"] = r.run_id;
  j["projectId"] = r.project_id;
  j["workflowYAML"] = r.workflow_yaml;
  j["status"] = r.status;
  j["createdAt"] = FormatRFC3339Nano(r.created_at);
  j["updatedAt"] = FormatRFC3339Nano(r.updated_at);
  return j;
}

void DevControlPlane::Impl::HRuns(Call& c) {
  auto scope = RunsScope(*this, c);
  if (!scope) return;
  int64_t limit = 20;
  if (c.req.HasParam("limit")) {
    auto v = PositiveInt(c.req.Param("limit"));
    if (!v) return ReplyError(c.res, 400, "limit must be a positive integer");
    // A larger limit is lowered quietly, so 5000 gives 1000, while zero or text is refused above.
    limit = std::min<int64_t>(*v, 1000);
  }
  OrderedJson runs = OrderedJson::array();
  std::lock_guard l(mu);
  ExpireLeasesLocked();
  // Walks from the newest run backwards. The limit counts the runs added, so those skipped for
  // their project do not use it up.
  for (auto it = run_order.rbegin(); it != run_order.rend() && static_cast<int64_t>(runs.size()) < limit; ++it) {
    const auto& r = tasks.at(*it).run;
    // A run without a project is visible in each scope.
    if (!scope->empty() && !r.project_id.empty() && r.project_id != *scope) continue;
    runs.push_back(RunPayload(r));
  }
  ReplyJson(c.res, 200, OrderedJson{{"runs", runs}});
}

void DevControlPlane::Impl::HRun(Call& c) {
  auto scope = RunsScope(*this, c);
  if (!scope) return;
  std::lock_guard l(mu);
  ExpireLeasesLocked();
  auto it = tasks.find(c.P("runId"));
  if (it == tasks.end() ||
      (!scope->empty() && !it->second.run.project_id.empty() && it->second.run.project_id != *scope)) {
    return ReplyError(c.res, 404, "run not found");
  }
  const TaskState& t = it->second;
  OrderedJson ti;
  ti["id"] = t.run.run_id + "/" + t.run.node_id;
  ti["nodeId"] = t.run.node_id;
  ti["image"] = t.def.image;
  ti["status"] = t.run.status == "RUN_PENDING" ? "PENDING" : t.run.status;
  ti["attempts"] = static_cast<int64_t>(t.run.attempt_ids.size());
  OrderedJson j;
  j["run"] = RunPayload(t.run);
  j["taskInstances"] = OrderedJson::array({ti});
  ReplyJson(c.res, 200, j);
}

void DevControlPlane::Impl::HRunAttempts(Call& c) {
  auto scope = RunsScope(*this, c);
  if (!scope) return;
  std::lock_guard l(mu);
  ExpireLeasesLocked();
  auto it = tasks.find(c.P("runId"));
  if (it == tasks.end() ||
      (!scope->empty() && !it->second.run.project_id.empty() && it->second.run.project_id != *scope)) {
    return ReplyError(c.res, 404, "run not found");
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& id : it->second.run.attempt_ids) {
    const auto& a = attempts.at(id).view;
    OrderedJson j;
    j["id"] = a.attempt_id;
    j["runId"] = a.run_id;
    j["nodeId"] = a.node_id;
    j["runnerId"] = a.runner_id;
    j["status"] = a.state;
    j["leasedAt"] = FormatRFC3339Nano(a.leased_at);
    j["leasedUntil"] = FormatRFC3339Nano(a.leased_until);
    if (a.report) {
      std::string err = JsonString(*a.report, "error");
      if (!err.empty()) j["error"] = err;
    }
    list.push_back(j);
  }
  ReplyJson(c.res, 200, OrderedJson{{"attempts", list}});
}

// The console calls carry only the bearer token, and it must be one devcp issued or accepts.
static std::optional<TokenInfo> ConsoleToken(DevControlPlane::Impl& m, Call& c) {
  std::string token = BearerToken(c.req);
  std::lock_guard l(m.mu);
  auto it = m.tokens.find(token);
  if (token.empty() || it == m.tokens.end()) {
    ReplyError(c.res, 401, "invalid bearer token");
    return std::nullopt;
  }
  // Returned as a copy, because the lock ends here and the callers go on to use it.
  return it->second;
}

void DevControlPlane::Impl::HTrayLink(Call& c) {
  // Only whether the token is known matters here; its project does not affect the link.
  if (!ConsoleToken(*this, c)) return;
  auto body = ObjectBody(c);
  if (!body) return;
  auto redirect = JsonOptString(*body, "redirectPath");
  if (!redirect) return ReplyError(c.res, 400, redirect.error().Text());
  std::string path(TrimSpace(redirect->value_or("")));
  if (path.empty()) path = "/runs";
  // The path is appended directly to base_url, so without the slash it would run into the host and
  // port.
  if (!HasPrefix(path, "/")) return ReplyError(c.res, 400, "redirectPath must begin with /");
  ReplyJson(c.res, 200, OrderedJson{{"url", base_url + path}});
}

void DevControlPlane::Impl::HMe(Call& c) {
  auto info = ConsoleToken(*this, c);
  if (!info) return;
  OrderedJson j;
  // Empty for a token that is not bound to a project.
  j["projectId"] = info->project_id;
  j["defaultProjectId"] = "default";
  ReplyJson(c.res, 200, j);
}

// Replaces in a single pass, so the ampersands it inserts are not escaped again: "<a&b>" becomes
// "&lt;a&amp;b&gt;". Quotes are covered too, so the result also fits inside an attribute value.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

// Stand-ins for the console pages the desktop opens: the runs devcp holds, as plain HTML.
void DevControlPlane::Impl::HConsole(Call& c) {
  std::string rows;
  {
    std::lock_guard l(mu);
    ExpireLeasesLocked();
    for (auto it = run_order.rbegin(); it != run_order.rend(); ++it) {
      const auto& r = tasks.at(*it).run;
      if (c.params.contains("runId") && r.run_id != c.P("runId")) continue;
      rows += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", HtmlEscape(r.run_id),
                          HtmlEscape(r.status), HtmlEscape(r.project_id), FormatRFC3339Nano(r.updated_at));
    }
  }
  c.res.status = 200;
  c.res.SetContent(
      fmt::format("<!doctype html><title>pellora-devcp</title><h1>pellora-devcp {}</h1>\n"
                  "<p>A development control plane; it has no sign-in.</p>\n"
                  "<table><tr><th>run</th><th>status</th><th>project</th><th>updated</th></tr>\n{}</table>\n",
                  HtmlEscape(c.req.path), rows),
      "text/html; charset=utf-8");
}

}  // namespace pellora::devcp
